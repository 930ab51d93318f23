#include "cli/build.hpp"

#include "base/fail.hpp"

#include "lang/errors.hpp"
#include "platform/files.hpp"
#include "project/config.hpp"
#include "project/layout.hpp"
#include "runtime/identity.hpp"
#include "runtime/json.hpp"
#include "server/web_application.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

// Removing the output folder first must never delete or copy the sources.
void refuseOverlappingOutput(const fs::path& output, const ProjectLayout& layout) {
    // weakly_canonical accepts a path that does not exist yet, as the output on a first build, and
    // resolves links and ".." in the part that does. Both sides go through it so that two
    // spellings of one folder compare equal.
    const fs::path canonicalOutput = fs::weakly_canonical(output);
    const fs::path root = fs::weakly_canonical(layout.root);
    // The root is tested in one direction only: an output inside the project, such as root/build,
    // is the normal case. The source folders below are tested both ways.
    bool overlaps = isWithin(root, canonicalOutput);
    for (const fs::path& source : {layout.appPath, layout.viewsPath, layout.publicPath}) {
        const fs::path canonicalSource = fs::weakly_canonical(source);
        overlaps = overlaps || isWithin(canonicalOutput, canonicalSource) ||
                   isWithin(canonicalSource, canonicalOutput);
    }
    if (overlaps) {
        fail("Build output folder must not be the project folder, contain it, or overlap the "
             "app, views or public folder: " +
             output.string());
    }
}

Value stringArray(const std::vector<std::string>& texts) {
    Array values;
    for (const std::string& text : texts) values.emplace_back(text);
    return Value(std::move(values));
}

Value buildManifest(const BuildResult& result) {
    Object manifest;
    manifest.emplace("runtime", Value(kRuntimeName));
    manifest.emplace("version", Value(kRuntimeVersion));
    manifest.emplace("mode", Value("production"));
    // Just the folder's own name is recorded, so the manifest carries no absolute path.
    manifest.emplace("output", Value(result.outputPath.filename().string()));
    manifest.emplace("routes", stringArray(result.routes));
    manifest.emplace("views", stringArray(result.views));
    manifest.emplace("assets", stringArray(result.assets));
    return Value(std::move(manifest));
}

} // namespace

void copyBuildInput(const fs::path& source, const fs::path& destination) {
    if (!platform::isDirectory(source)) return;
    copyFolderFiles(source, destination,
                    {"Unable to copy build input directory: ", "Unable to read build input file: ",
                     "Broken link in build input: ", "Link loop in build input: "});
}

std::vector<std::string> listBuiltAssets(const fs::path& folder) {
    std::vector<std::string> assets;
    if (!platform::isDirectory(folder)) return assets;
    const bool walked = platform::forEachRegularFile(folder, [&](const fs::path& file) {
        std::error_code relativeError;
        const fs::path relative = fs::relative(file, folder, relativeError);
        if (!relativeError && !relative.empty()) assets.push_back("/" + relative.generic_string());
    });
    if (!walked) fail("Unable to enumerate built assets in: " + folder.string());
    // Directory walks have no fixed order; sorting keeps the manifest the same for the same files.
    std::sort(assets.begin(), assets.end());
    return assets;
}

namespace {

// Every string of `value` that starts with `from` starts with `to` instead.
Value relocated(const Value& value, const std::string& from, const std::string& to) {
    if (value.isString()) {
        const std::string& text = value.asString();
        // With `from` "/p/.build.partial" and `to` "/p/build", "/p/.build.partial/views/a" becomes
        // "/p/build/views/a". A string that holds `from` further in is left alone.
        return text.starts_with(from) ? Value(to + text.substr(from.size())) : value;
    }
    if (value.isArray()) {
        Array items;
        for (const Value& item : *value.asArray()) items.push_back(relocated(item, from, to));
        return Value(std::move(items));
    }
    if (value.isObject()) {
        Object members;
        for (const auto& [name, member] : *value.asObject()) {
            // Member names stay as they are; only the values below them are rewritten.
            members.insert_or_assign(name, relocated(member, from, to));
        }
        return Value(std::move(members));
    }
    return value;
}

// Builds into `folder`, writing manifests that name `output`, where the
// folder will be moved.
BuildResult writeBuild(const fs::path& folder, const fs::path& output, const ProjectLayout& layout,
                       std::istream& in, std::ostream& out) {
    for (const char* part : {"", "app", "views", "public"}) ensureDirectory(folder / part);
    copyBuildInput(layout.appPath, folder / "app");
    copyBuildInput(layout.viewsPath, folder / "views");
    copyBuildInput(layout.publicPath, folder / "public");

    Value config = loadJsonObjectFile(layout.configFile);
    setEnvironment(config, "production");
    writeTextFile(folder / "halvix.config.json", toJson(config), permissionsOf(layout.configFile));

    server::WebApplication application((folder / "app").string(), (folder / "views").string(),
                                       (folder / "public").string(), in, out, DebugDumps{}, config);
    application.load();
    application.precompileViews();

    BuildResult result{fs::absolute(output), application.routeDescriptions(),
                       application.viewNames(), listBuiltAssets(folder / "public")};
    writeTextFile(folder / "halvix.build.json", toJson(buildManifest(result)));
    writeTextFile(folder / "halvix.templates.json",
                  toJson(relocated(application.describeCompiledTemplates(),
                                   fs::weakly_canonical(folder).string(),
                                   fs::weakly_canonical(output).string())));
    writeTextFile(folder / "halvix.snapshot.json", toJson(application.statistics()));
    return result;
}

// The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
// again without end. `from` must not be empty, as an empty string matches at every position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// An error in the copy names the project file it came from.
std::string namingSources(std::string message, const fs::path& folder,
                          const ProjectLayout& layout) {
    const std::pair<fs::path, fs::path> places[] = {{folder / "app", layout.appPath},
                                                    {folder / "views", layout.viewsPath},
                                                    {folder / "public", layout.publicPath}};
    for (const auto& [copy, source] : places) {
        // A message may hold a path in either spelling, as the path's own string or as displayPath
        // gives it, so both are replaced.
        replaceAll(message, copy.string(), source.string());
        replaceAll(message, platform::displayPath(copy), platform::displayPath(source));
    }
    return message;
}

void removeFolder(const fs::path& folder, std::string_view failure) {
    std::error_code error;
    // remove_all counts a missing folder as success, so a first build passes here.
    fs::remove_all(folder, error);
    if (error) fail(std::string(failure) + folder.string());
}

} // namespace

// The build is written beside the output and takes its place only once it
// is whole: a build that fails leaves the last good one serving.
BuildResult buildProject(const BuildOptions& options, std::istream& in, std::ostream& out) {
    const ProjectLayout layout =
        makeProjectLayout(fs::current_path(), options.appDir, options.viewsDir, options.publicDir);
    // "build/" names the folder build: the staging folder goes beside it.
    fs::path output = (layout.root / options.outputDir).lexically_normal();
    // "/p/build/" keeps its slash when normalised and has no filename; its parent is "/p/build".
    // Without this step staging would be "/p/build/..partial", inside the folder it is to replace.
    if (!output.has_filename()) output = output.parent_path();
    refuseOverlappingOutput(output, layout);
    const fs::path staging = output.parent_path() / ("." + output.filename().string() + ".partial");
    // For "/p/build" staging is "/p/.build.partial". Leftovers of an interrupted build are cleared
    // first, or their stale files would end up in the new one.
    removeFolder(staging, "Unable to clear build output: ");
    BuildResult result;
    try {
        result = writeBuild(staging, output, layout, in, out);
    } catch (const std::exception& error) {
        // A failed clean-up is ignored so that the build's own error is the one reported.
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        throw std::runtime_error(namingSources(describeError(error), staging, layout));
    }
    if (!platform::swapInFolder(staging, output)) {
        fail("Unable to replace build output: " + output.string());
    }
    // After the swap the staging path holds the previous build, if there was one.
    removeFolder(staging, "Unable to remove the previous build: ");
    return result;
}

} // namespace halvix
