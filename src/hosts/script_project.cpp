#include "hosts/script_project.hpp"

#include "project/config.hpp"
#include "project/environment.hpp"
#include "project/layout.hpp"
#include "runtime/json.hpp"

namespace halvix::server {
namespace fs = std::filesystem;

std::unique_ptr<WebApplication> makeScriptProject(std::istream& in, std::ostream& out) {
    const ProjectLayout layout = makeProjectLayout(fs::current_path(), "app", "views", "public");
    const Value config = loadJsonObjectFile(layout.configFile);
    setEnvironment(config, "dev");
    ProjectSettings settings = loadProjectSettings(config, processEnvironment());
    return std::make_unique<WebApplication>(layout.appPath.string(), layout.viewsPath.string(),
                                            layout.publicPath.string(), in, out, DebugDumps{},
                                            config, std::move(settings), nullptr);
}

std::unique_ptr<WebApplication> loadScriptProject(std::istream& in, std::ostream& out) {
    std::unique_ptr<WebApplication> application = makeScriptProject(in, out);
    application->load();
    return application;
}

} // namespace halvix::server
