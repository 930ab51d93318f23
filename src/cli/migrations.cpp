#include "cli/migrations.hpp"

#include "base/fail.hpp"

#include "platform/files.hpp"
#include "project/deployed_config.hpp"
#include "project/environment.hpp"
#include "project/layout.hpp"
#include "project/settings.hpp"
#include "runtime/json.hpp"
#include "runtime/postgres_connection.hpp"
#include "runtime/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

std::string localTime(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    localtime_r(&now, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

std::vector<fs::path> migrationFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        std::error_code entryError;
        if (entries->is_regular_file(entryError) && entries->path().extension() == ".sql") {
            files.push_back(entries->path());
        }
    }
    if (error) fail("Unable to inspect migrations directory: " + folder.string());
    std::sort(files.begin(), files.end());
    return files;
}

// A SQLite file; each file's SQL runs as it is written (the template
// wraps it in a transaction).
class SqliteTarget final : public MigrationTarget {
public:
    explicit SqliteTarget(const fs::path& path) : database_(sqlite::open(path)) {
        if (sqlite3_exec(database_.get(),
                         "CREATE TABLE IF NOT EXISTS halvix_migrations (name TEXT PRIMARY "
                         "KEY,executed_at TEXT NOT NULL);",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            sqlite::fail(database_.get(), "Unable to initialize migration metadata: ");
        }
    }

    std::set<std::string> recorded() override {
        constexpr std::string_view kContext = "Unable to read executed migrations: ";
        const sqlite::StatementPtr select = sqlite::prepare(
            database_.get(), "SELECT name FROM halvix_migrations ORDER BY name;", kContext);
        std::set<std::string> names;
        while (sqlite::step(select.get(), kContext))
            names.insert(sqlite::columnText(select.get(), 0));
        return names;
    }

    void apply(const std::string& name, const std::string& sql,
               const std::string& executedAt) override {
        char* message = nullptr;
        if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string reported =
                message != nullptr ? message : sqlite3_errmsg(database_.get());
            sqlite3_free(message);
            fail("Migration '" + name + "' failed: " + reported);
        }
        record(name, executedAt);
    }

private:
    void record(const std::string& name, const std::string& executedAt) {
        sqlite3* database = database_.get();
        constexpr std::string_view kRecord = "Unable to record executed migration: ";
        const sqlite::StatementPtr insert = sqlite::prepare(
            database, "INSERT INTO halvix_migrations (name, executed_at) VALUES (?, ?);", kRecord);
        bindText(insert.get(), 1, name, "Unable to bind migration name: ");
        bindText(insert.get(), 2, executedAt, "Unable to bind migration timestamp: ");
        (void)sqlite::step(insert.get(), kRecord);
    }

    static void bindText(sqlite3_stmt* statement, int index, const std::string& text,
                         std::string_view context) {
        if (sqlite3_bind_text(statement, index, text.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK)
            sqlite::fail(sqlite3_db_handle(statement), context);
    }

    sqlite::DatabasePtr database_;
};

// The database `serve` uses too: the same file (the build's copy when
// there is one) and the same environment.
struct ConfiguredDatabase {
    DatabaseSettings database;
    std::optional<std::string> warning;
};

ConfiguredDatabase configuredDatabase(const fs::path& root) {
    DeployedConfiguration deployed = loadDeployedConfiguration(
        root / "halvix.config.json", root / "build" / "halvix.config.json");
    return {loadProjectSettings(deployed.config, processEnvironment()).database,
            std::move(deployed.warning)};
}

// Runs the files of `folder` that `target` has not recorded, in name order.
void applyPending(MigrationTarget& target, const fs::path& folder, MigrationResult& result) {
    const std::set<std::string> recorded = target.recorded();
    const std::string executedAt = localTime("%Y-%m-%d %H:%M:%S");
    for (const fs::path& file : migrationFiles(folder)) {
        const std::string name = file.filename().string();
        if (recorded.contains(name)) {
            result.skipped.push_back(name);
            continue;
        }
        target.apply(name, platform::readWholeFileOr(file, "Unable to read migration file: "),
                     executedAt);
        result.applied.push_back(name);
    }
}

} // namespace

std::string migrationSlug(std::string_view name) {
    std::string slug;
    bool separated = false;
    for (const char c : name) {
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter) {
            slug += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
            separated = false;
        } else if (!separated) {
            slug += '_';
            separated = true;
        }
    }
    const std::size_t first = slug.find_first_not_of('_');
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('_') - first + 1);
}

fs::path createMigration(const std::string& name) {
    const std::string slug = migrationSlug(name);
    if (slug.empty()) fail("Migration name must contain letters or digits.");
    const fs::path folder = fs::current_path() / "migrations";
    ensureDirectory(folder);
    const fs::path path = folder / (localTime("%Y%m%d%H%M%S") + "_" + slug + ".sql");
    writeTextFile(path, "-- Migration: " + slug +
                            "\n-- Created by Halvix\n\nBEGIN TRANSACTION;\n\n-- Write your SQL "
                            "here.\n\nCOMMIT;\n");
    return path;
}

fs::path migrationDatabasePath() {
    const fs::path root = fs::current_path();
    return root / configuredDatabase(root).database.path;
}

MigrationResult runMigrations() {
    const fs::path root = fs::current_path();
    ensureDirectory(root / "migrations");
    ensureDirectory(root / "storage");
    ConfiguredDatabase configured = configuredDatabase(root);
    const DatabaseSettings& database = configured.database;
    MigrationResult result;
    result.configurationWarning = std::move(configured.warning);
    std::unique_ptr<MigrationTarget> target;
    if (const std::optional<std::string>& url = database.url) {
        result.databaseUrl = redactPassword(*url);
        target = openPostgresMigrationTarget(*url);
    } else {
        result.databasePath = root / database.path;
        target = std::make_unique<SqliteTarget>(result.databasePath);
    }
    applyPending(*target, root / "migrations", result);
    return result;
}

MigrationResult migrateSqliteFile(const fs::path& database, const fs::path& folder) {
    MigrationResult result;
    result.databasePath = database;
    SqliteTarget target(database);
    if (platform::isDirectory(folder)) applyPending(target, folder, result);
    return result;
}

} // namespace halvix
