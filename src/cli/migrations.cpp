#include "cli/migrations.hpp"

#include "base/fail.hpp"

#include "platform/files.hpp"
#include "project/deployed_config.hpp"
#include "project/environment.hpp"
#include "project/layout.hpp"
#include "project/settings.hpp"
#include "runtime/crypto.hpp"
#include "runtime/json.hpp"
#include "runtime/postgres_connection.hpp"
#include "runtime/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace fs = std::filesystem;

namespace {

std::string formatLocal(std::time_t when, const char* format) {
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
}

std::string localTime(const char* format) { return formatLocal(std::time(nullptr), format); }

constexpr std::size_t kStampDigits = 14; // %Y%m%d%H%M%S

// The moment a "<14 digits>_..." file name stands for, in local time.
std::optional<std::time_t> stampOf(const std::string& name) {
    if (name.size() <= kStampDigits || name[kStampDigits] != '_' ||
        !std::all_of(name.begin(), name.begin() + kStampDigits,
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::size_t at = 0;
    const auto field = [&](std::size_t width) {
        const int value = std::stoi(name.substr(at, width));
        at += width;
        return value;
    };
    std::tm parts{};
    parts.tm_year = field(4) - 1900;
    parts.tm_mon = field(2) - 1;
    parts.tm_mday = field(2);
    parts.tm_hour = field(2);
    parts.tm_min = field(2);
    parts.tm_sec = field(2);
    parts.tm_isdst = -1;
    const std::time_t when = std::mktime(&parts);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return when;
}

std::vector<fs::path> migrationFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code error;
    fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        // An entry's own error is kept apart from `error`, which would end the loop; an entry that
        // cannot be examined is left out instead.
        std::error_code entryError;
        if (entries->is_regular_file(entryError) && entries->path().extension() == ".sql") {
            files.push_back(entries->path());
        }
    }
    if (error) fail("Unable to inspect migrations directory: " + folder.string());
    // Directory order is unspecified. Names from createMigration begin with a fixed-width
    // timestamp, so sorting by name also sorts them by creation time.
    std::sort(files.begin(), files.end());
    return files;
}

std::string checksumOf(std::string_view bytes) { return digestHex(Sha256().digest(bytes)); }

// A SQLite file; each file's SQL runs as it is written (the template
// wraps it in a transaction).
class SqliteTarget final : public MigrationTarget {
public:
    SqliteTarget(const fs::path& path, MigrationAccess access)
        : database_(access == MigrationAccess::Apply ? sqlite::open(path)
                                                     : sqlite::openReadOnly(path)) {
        if (access == MigrationAccess::Apply) {
            prepareTable("CREATE TABLE IF NOT EXISTS halvix_migrations (name TEXT PRIMARY "
                         "KEY,executed_at TEXT NOT NULL);");
        }
    }

    void apply(const std::string& name, const std::string& sql, const std::string& executedAt,
               const std::string& checksum) override {
        char* message = nullptr;
        if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            const std::string reported =
                message != nullptr ? message : sqlite3_errmsg(database_.get());
            sqlite3_free(message);
            fail("Migration '" + name + "' failed: " + reported);
        }
        record(name, executedAt, checksum);
    }

private:
    void execute(const std::string& sql, const std::string& failure) override {
        if (sqlite3_exec(database_.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            sqlite::fail(database_.get(), failure);
    }

    MigrationRecords readRecords(const std::string& sql) override {
        constexpr std::string_view kContext = "Unable to read executed migrations: ";
        const sqlite::StatementPtr select = sqlite::prepare(database_.get(), sql.c_str(), kContext);
        MigrationRecords records;
        while (sqlite::step(select.get(), kContext)) {
            records[sqlite::columnText(select.get(), 0)] = {sqlite::columnText(select.get(), 1),
                                                            sqlite::columnText(select.get(), 2)};
        }
        return records;
    }

    std::set<std::string> columns() override {
        constexpr std::string_view kContext = "Unable to read executed migrations: ";
        const sqlite::StatementPtr select = sqlite::prepare(
            database_.get(), "SELECT name FROM pragma_table_info('halvix_migrations');", kContext);
        std::set<std::string> names;
        while (sqlite::step(select.get(), kContext))
            names.insert(sqlite::columnText(select.get(), 0));
        return names;
    }

    void record(const std::string& name, const std::string& executedAt,
                const std::string& checksum) {
        sqlite3* database = database_.get();
        constexpr std::string_view kRecord = "Unable to record executed migration: ";
        const sqlite::StatementPtr insert = sqlite::prepare(
            database,
            "INSERT INTO halvix_migrations (name, executed_at, checksum) VALUES (?, ?, ?);",
            kRecord);
        bindText(insert.get(), 1, name, "Unable to bind migration name: ");
        bindText(insert.get(), 2, executedAt, "Unable to bind migration timestamp: ");
        bindText(insert.get(), 3, checksum, "Unable to bind migration checksum: ");
        (void)sqlite::step(insert.get(), kRecord);
    }

    static void bindText(sqlite3_stmt* statement, int index, const std::string& text,
                         std::string_view context) {
        // The length -1 makes SQLite read up to the terminating zero, and SQLITE_TRANSIENT makes
        // it take its own copy of the text.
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

// The configured database, opened for `access`; no target when inspecting
// a SQLite file that does not exist yet.
struct OpenedTarget {
    fs::path databasePath;
    std::string databaseUrl;
    std::optional<std::string> warning;
    std::unique_ptr<MigrationTarget> target;
};

OpenedTarget openTarget(const fs::path& root, MigrationAccess access) {
    ConfiguredDatabase configured = configuredDatabase(root);
    OpenedTarget opened;
    opened.warning = std::move(configured.warning);
    if (const std::optional<std::string>& url = configured.database.url) {
        opened.databaseUrl = redactPassword(*url);
        opened.target = openPostgresMigrationTarget(*url, access);
        return opened;
    }
    opened.databasePath = root / configured.database.path;
    std::error_code error;
    if (access == MigrationAccess::Apply || fs::exists(opened.databasePath, error))
        opened.target = std::make_unique<SqliteTarget>(opened.databasePath, access);
    return opened;
}

// A file without a recorded checksum is never called unchanged: nothing
// tells what it held when it ran.
MigrationState stateOf(const MigrationRecord& record, const std::string& checksum) {
    if (record.checksum.empty()) return MigrationState::Unchecked;
    return record.checksum == checksum ? MigrationState::Applied : MigrationState::Changed;
}

std::string readMigration(const fs::path& file) {
    return platform::readWholeFileOr(file, "Unable to read migration file: ");
}

// After every timestamped file there, so files made within one second (or
// after the clock went back) still sort in the order they were made, and
// none replaces another.
std::string nextStamp(const fs::path& folder) {
    std::time_t stamp = std::time(nullptr);
    for (const fs::path& file : migrationFiles(folder)) {
        if (const std::optional<std::time_t> made = stampOf(file.filename().string()))
            stamp = std::max(stamp, *made + 1);
    }
    return formatLocal(stamp, "%Y%m%d%H%M%S");
}

// Runs the files of `folder` that `target` has not recorded, in name order,
// and notes the applied ones whose file changed since.
void applyPending(MigrationTarget& target, const fs::path& folder, MigrationResult& result) {
    const MigrationRecords recorded = target.recorded();
    const std::string executedAt = localTime("%Y-%m-%d %H:%M:%S");
    for (const fs::path& file : migrationFiles(folder)) {
        const std::string name = file.filename().string();
        const std::string sql = readMigration(file);
        const std::string checksum = checksumOf(sql);
        if (const auto found = recorded.find(name); found != recorded.end()) {
            if (stateOf(found->second, checksum) == MigrationState::Changed)
                result.changed.push_back(name);
            result.skipped.push_back(name);
            continue;
        }
        target.apply(name, sql, executedAt, checksum);
        result.applied.push_back(name);
    }
}

} // namespace

// "Add Users--Table!" first becomes "add_users_table_" and then, trimmed, "add_users_table". Only
// ASCII letters and digits are kept, so the bytes of an accented letter act as a separator: "Café
// Menu" gives "caf_menu".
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
    // Nothing but separators, or an empty name, gives an empty slug, which createMigration
    // refuses.
    if (first == std::string::npos) return {};
    return slug.substr(first, slug.find_last_not_of('_') - first + 1);
}

fs::path createMigration(const std::string& name) {
    const std::string slug = migrationSlug(name);
    if (slug.empty()) fail("Migration name must contain letters or digits.");
    const fs::path folder = fs::current_path() / "migrations";
    ensureDirectory(folder);
    const fs::path path = folder / (nextStamp(folder) + "_" + slug + ".sql");
    writeTextFile(path, "-- Migration: " + slug +
                            "\n-- Created by Halvix\n\nBEGIN TRANSACTION;\n\n-- Write your SQL "
                            "here.\n\nCOMMIT;\n");
    return path;
}

fs::path migrationDatabasePath() {
    const fs::path root = fs::current_path();
    return root / configuredDatabase(root).database.path;
}

MigrationRecords MigrationTarget::recorded() {
    const std::set<std::string> present = columns();
    if (present.empty()) return {};
    // A table from before checksums gives NULL, read as "none recorded".
    return readRecords(std::string("SELECT name, executed_at, ") +
                       (present.contains("checksum") ? "checksum" : "NULL") +
                       " FROM halvix_migrations ORDER BY name");
}

void MigrationTarget::prepareTable(const std::string& createTable) {
    execute(createTable, "Unable to initialize migration metadata: ");
    if (!columns().contains("checksum")) {
        execute("ALTER TABLE halvix_migrations ADD COLUMN checksum TEXT",
                "Unable to add the migration checksum column: ");
    }
}

std::vector<std::string> migrationsIn(const MigrationStatus& status, MigrationState state) {
    std::vector<std::string> names;
    for (const MigrationEntry& entry : status.entries) {
        if (entry.state == state) names.push_back(entry.name);
    }
    return names;
}

std::string changedMigrationWarning(const std::string& name) {
    return "Migration " + name +
           " has changed since it was applied; the change will never run (write a new "
           "migration instead)";
}

MigrationResult runMigrations() {
    const fs::path root = fs::current_path();
    ensureDirectory(root / "migrations");
    ensureDirectory(root / "storage");
    OpenedTarget opened = openTarget(root, MigrationAccess::Apply);
    MigrationResult result{
        opened.databasePath, opened.databaseUrl, std::move(opened.warning), {}, {}, {}};
    applyPending(*opened.target, root / "migrations", result);
    return result;
}

MigrationResult migrateSqliteFile(const fs::path& database, const fs::path& folder) {
    MigrationResult result;
    result.databasePath = database;
    SqliteTarget target(database, MigrationAccess::Apply);
    if (platform::isDirectory(folder)) applyPending(target, folder, result);
    return result;
}

MigrationStatus migrationStatus() {
    const fs::path root = fs::current_path();
    OpenedTarget opened = openTarget(root, MigrationAccess::Inspect);
    MigrationStatus status{opened.databasePath, opened.databaseUrl, std::move(opened.warning), {}};
    MigrationRecords records = opened.target ? opened.target->recorded() : MigrationRecords{};
    const fs::path folder = root / "migrations";
    const std::vector<fs::path> files =
        platform::isDirectory(folder) ? migrationFiles(folder) : std::vector<fs::path>{};
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        const auto found = records.find(name);
        if (found == records.end()) {
            status.entries.push_back({name, MigrationState::Pending, {}});
            continue;
        }
        status.entries.push_back({name, stateOf(found->second, checksumOf(readMigration(file))),
                                  found->second.executedAt});
        records.erase(found);
    }
    for (const auto& [name, record] : records)
        status.entries.push_back({name, MigrationState::Missing, record.executedAt});
    std::sort(status.entries.begin(), status.entries.end(),
              [](const MigrationEntry& a, const MigrationEntry& b) { return a.name < b.name; });
    return status;
}

} // namespace halvix
