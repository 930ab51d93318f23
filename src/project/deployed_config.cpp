#include "project/deployed_config.hpp"

#include "platform/files.hpp"
#include "runtime/json.hpp"

namespace halvix {
namespace {

std::string jsonWithoutEnvironment(const Value& config) {
    Object members;
    for (const auto& [name, member] : *config.asObject()) {
        if (name != "env") members.insert_or_assign(name, member);
    }
    return toJson(Value(std::move(members)));
}

std::string staleCopyWarning(const std::filesystem::path& projectFile,
                             const std::filesystem::path& buildFile) {
    const std::string copy = platform::displayPath(buildFile);
    return copy + " differs from " + platform::displayPath(projectFile) + "; using " + copy +
           " (run halvix build to bring the change in)";
}

} // namespace

DeployedConfiguration loadDeployedConfiguration(const std::filesystem::path& projectFile,
                                                const std::filesystem::path& buildFile) {
    if (!platform::isRegularFile(buildFile))
        return {projectFile, loadJsonObjectFile(projectFile), std::nullopt};
    Value config = loadJsonObjectFile(buildFile);
    const bool differs =
        platform::isRegularFile(projectFile) &&
        jsonWithoutEnvironment(loadJsonObjectFile(projectFile)) != jsonWithoutEnvironment(config);
    return {buildFile, std::move(config),
            differs ? std::optional(staleCopyWarning(projectFile, buildFile)) : std::nullopt};
}

} // namespace halvix
