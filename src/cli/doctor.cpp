#include "cli/doctor.hpp"

#include "cli/migrations.hpp"
#include "lang/ast.hpp"
#include "platform/files.hpp"
#include "project/layout.hpp"
#include "runtime/json.hpp"
#include "server/web_application.hpp"

#include <sstream>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

using platform::isDirectory;

bool somethingAt(const fs::path& path) {
    std::error_code error;
    // The error-code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    return fs::exists(path, error);
}

ProjectLayout layoutFor(const ProjectOptions& options) {
    return makeProjectLayout(fs::current_path(), options.appDir, options.viewsDir,
                             options.publicDir);
}

// Loads the application quietly: what scripts print while loading is
// collected, not shown.
std::unique_ptr<server::WebApplication> loadQuietly(const ProjectLayout& layout, std::istream& in,
                                                    std::ostream& out) {
    auto application = std::make_unique<server::WebApplication>(
        layout.appPath.string(), layout.viewsPath.string(), layout.publicPath.string(), in, out,
        DebugDumps{}, loadJsonObjectFile(layout.configFile));
    application->load();
    return application;
}

// "Found ..." when the folder exists, a warning otherwise; counts its files.
void checkCountedFolder(const fs::path& folder, std::string_view extension,
                        std::string_view detected, std::string_view missing, DoctorReport& report) {
    if (isDirectory(folder)) {
        report.findings.push_back(std::string(detected) +
                                  std::to_string(countFiles(folder, extension)));
    } else {
        // A missing folder is only a warning here, and the checks after it still run.
        report.warnings.push_back(std::string(missing) + folder.string());
    }
}

// Pending migrations as one warning; a database that cannot be read is a
// warning too, since the project itself may be fine.
void checkPendingMigrations(DoctorReport& report) {
    std::vector<std::string> pending;
    try {
        pending = migrationsIn(migrationStatus(), MigrationState::Pending);
    } catch (const std::runtime_error& error) {
        report.warnings.push_back(std::string("Migrations could not be checked: ") + error.what());
        return;
    }
    if (pending.empty()) return;
    std::string names;
    for (const std::string& name : pending) names += (names.empty() ? "" : ", ") + name;
    report.warnings.push_back("Migrations pending: " + std::to_string(pending.size()) + " (" +
                              names + "); run halvix migrate");
}

} // namespace

std::size_t countFiles(const fs::path& folder, std::string_view extension) {
    if (!isDirectory(folder)) return 0;
    std::size_t count = 0;
    const bool walked = platform::forEachRegularFile(folder, [&](const fs::path& file) {
        // The comparison is exact and includes the dot, so callers pass ".hvx", not "hvx". A file
        // named just ".hvx" has no extension by the library's rules and is not counted.
        if (extension.empty() || file.extension() == extension) ++count;
    });
    // A walk that broke off would give too low a number, so it is an error and not a partial
    // count.
    if (!walked) throw std::runtime_error("Unable to inspect directory: " + folder.string());
    return count;
}

DoctorReport runDoctor(const ProjectOptions& options) {
    const ProjectLayout layout = layoutFor(options);
    DoctorReport report;
    report.findings.push_back("Found app directory: " + layout.appPath.string());
    report.findings.push_back("Found views directory: " + layout.viewsPath.string());
    if (somethingAt(layout.publicPath)) {
        report.findings.push_back("Found public directory: " + layout.publicPath.string());
    } else {
        report.warnings.push_back("Public directory is missing: " + layout.publicPath.string());
    }
    if (somethingAt(layout.configFile)) {
        report.findings.push_back("Found config file: " + layout.configFile.string());
        (void)loadJsonObjectFile(layout.configFile);
        report.findings.push_back("Config file parsed successfully");
    } else {
        report.warnings.push_back("Config file is missing; defaults will be used.");
    }
    checkCountedFolder(layout.root / "packages", ".hvx",
                       "Packages detected: ", "Packages directory is missing: ", report);
    checkCountedFolder(layout.root / "migrations", ".sql",
                       "Migrations detected: ", "Migrations directory is missing: ", report);
    checkPendingMigrations(report);
    std::istringstream in;
    std::ostringstream out;
    const auto application = loadQuietly(layout, in, out);
    report.findings.push_back("Routes validated: " +
                              std::to_string(application->routeDescriptions().size()));
    report.findings.push_back("Templates validated: " +
                              std::to_string(application->viewNames().size()));
    report.healthy = true;
    return report;
}

ProjectInfo gatherInfo(const ProjectOptions& options) {
    const ProjectLayout layout = layoutFor(options);
    ProjectInfo info{layout.root, layout.configFile, layout.appPath, layout.viewsPath,
                     layout.publicPath};
    const Value config = loadJsonObjectFile(layout.configFile);
    // Relies on loadJsonObjectFile giving an object, since the pointer is followed without a
    // check.
    const Object& members = *config.asObject();
    if (const auto env = members.find("env"); env != members.end() && env->second.isString()) {
        info.environment = env->second.asString();
    }
    // The number is shown as configured, without the range check of readConfiguredPort. When it is
    // absent or not an integer, hasPort stays false, which keeps a port of 0 from being taken for
    // a setting.
    if (const auto port = members.find("port"); port != members.end() && port->second.isInteger()) {
        info.port = port->second.asInteger();
        info.hasPort = true;
    }
    // These are counts of files by extension, unlike doctor's template count, which comes from the
    // loaded application.
    info.viewCount = countFiles(layout.viewsPath, ".hvx");
    info.assetCount = countFiles(layout.publicPath, "");
    info.packageCount = countFiles(layout.root / "packages", ".hvx");
    info.migrationCount = countFiles(layout.root / "migrations", ".sql");
    std::istringstream in;
    std::ostringstream out;
    // The application lives only to the end of this statement; the count is copied out before it
    // is destroyed.
    info.routeCount = loadQuietly(layout, in, out)->routeDescriptions().size();
    return info;
}

std::vector<RouteLine> listRoutes(const ProjectOptions& options) {
    std::istringstream in;
    std::ostringstream out;
    const auto application = loadQuietly(layoutFor(options), in, out);
    std::vector<RouteLine> lines;
    for (const RouteHandlerPtr& handler : application->routes().handlers()) {
        // This refers into the handler's syntax tree, so `application` has to stay alive through
        // the loop; the lines keep their own strings.
        const RouteDeclStmt& declaration = *handler->declaration;
        RouteLine line{handler->method, handler->path, {}, {}};
        for (const Token& name : declaration.middleware) line.middleware.push_back(name.lexeme);
        const SourceSpan& place = declaration.keyword.span;
        // The span's own file is preferred when it has one; otherwise the handler's source path
        // stands in for it.
        line.location = (place.file != nullptr ? *place.file : handler->sourcePath) + ":" +
                        std::to_string(place.startLine);
        lines.push_back(std::move(line));
    }
    return lines;
}

} // namespace halvix
