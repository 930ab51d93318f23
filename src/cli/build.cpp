#include "cli/build.hpp"

#include "cli/config.hpp"
#include "cli/layout.hpp"
#include "platform/files.hpp"
#include "runtime/identity.hpp"
#include "runtime/json.hpp"
#include "server/web_application.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

bool isWithin(const fs::path& inner, const fs::path& outer) {
    const auto [innerEnd, outerEnd] =
        std::mismatch(inner.begin(), inner.end(), outer.begin(), outer.end());
    return outerEnd == outer.end();
}

// Removing the output folder first must never delete or copy the sources.
void refuseOverlappingOutput(const fs::path& output, const ProjectLayout& layout) {
    const fs::path canonicalOutput = fs::weakly_canonical(output);
    const fs::path root = fs::weakly_canonical(layout.root);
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
                    {"Unable to copy build input directory: ",
                     "Unable to resolve build input path: ", "Unable to read build input file: "});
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
    std::sort(assets.begin(), assets.end());
    return assets;
}

BuildResult buildProject(const BuildOptions& options, std::istream& in, std::ostream& out) {
    const ProjectLayout layout =
        makeProjectLayout(fs::current_path(), options.appDir, options.viewsDir, options.publicDir);
    const fs::path output = layout.root / options.outputDir;
    refuseOverlappingOutput(output, layout);
    std::error_code error;
    fs::remove_all(output, error);
    if (error) fail("Unable to clear build output: " + output.string());
    for (const char* folder : {"", "app", "views", "public"}) ensureDirectory(output / folder);
    copyBuildInput(layout.appPath, output / "app");
    copyBuildInput(layout.viewsPath, output / "views");
    copyBuildInput(layout.publicPath, output / "public");

    Value config = loadJsonObjectFile(layout.configFile);
    setEnvironment(config, "production");
    writeTextFile(output / "halvix.config.json", toJson(config));

    server::WebApplication application((output / "app").string(), (output / "views").string(),
                                       (output / "public").string(), in, out, false, config);
    application.load();
    application.precompileViews();

    BuildResult result{fs::absolute(output), application.routeDescriptions(),
                       application.viewNames(), listBuiltAssets(output / "public")};
    writeTextFile(output / "halvix.build.json", toJson(buildManifest(result)));
    writeTextFile(output / "halvix.templates.json",
                  toJson(application.describeCompiledTemplates()));
    writeTextFile(output / "halvix.snapshot.json", toJson(application.statistics()));
    return result;
}

} // namespace halvix
