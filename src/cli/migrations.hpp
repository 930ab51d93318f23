#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

struct MigrationResult {
    std::filesystem::path databasePath; // the SQLite file; empty for PostgreSQL
    std::string databaseUrl;            // PostgreSQL's, its password as "***"

    // The build's configuration, used, differs from the project's.
    std::optional<std::string> configurationWarning;

    std::vector<std::string> applied;
    std::vector<std::string> skipped;
    // Applied files whose bytes differ from the checksum recorded for them.
    std::vector<std::string> changed;
};

enum class MigrationState {
    Pending,
    Applied,
    Changed,   // applied, and its file differs from what was recorded
    Unchecked, // applied before checksums were recorded
    Missing,   // recorded, its file gone
};

struct MigrationEntry {
    std::string name;
    MigrationState state = MigrationState::Pending;
    std::string executedAt; // empty when pending
};

// What `halvix migrate --status` shows: every file and every record, by name.
struct MigrationStatus {
    std::filesystem::path databasePath;
    std::string databaseUrl;
    std::optional<std::string> configurationWarning;
    std::vector<MigrationEntry> entries;
};

// `halvix make:migration <name>`: migrations/<timestamp>_<slug>.sql.
[[nodiscard]] std::filesystem::path createMigration(const std::string& name);
// `halvix migrate`: runs every .sql file of migrations/ not yet recorded in
// the halvix_migrations table, in file-name order: into the PostgreSQL
// database of "database": {"url": ...}, or else the SQLite file.
[[nodiscard]] MigrationResult runMigrations();
// `halvix migrate --status`: reads only; a database or table that does not
// exist yet is not created and counts as nothing applied.
[[nodiscard]] MigrationStatus migrationStatus();
// The names of the status's entries in `state`, in order.
[[nodiscard]] std::vector<std::string> migrationsIn(const MigrationStatus& status,
                                                    MigrationState state);
// The warning for an applied file that has changed since.
[[nodiscard]] std::string changedMigrationWarning(const std::string& name);
// Every migration of `folder` not yet recorded in the SQLite file
// `database` (made when missing), as `migrate` applies them; a missing
// folder has none.
[[nodiscard]] MigrationResult migrateSqliteFile(const std::filesystem::path& database,
                                                const std::filesystem::path& folder);
// The project's SQLite database, from "database" in the configuration.
[[nodiscard]] std::filesystem::path migrationDatabasePath();
// Lower-case letters and digits, other runs as one "_", none at the ends.
[[nodiscard]] std::string migrationSlug(std::string_view name);

// One row of halvix_migrations.
struct MigrationRecord {
    std::string executedAt;
    std::string checksum; // SHA-256 hex of the file; empty when applied before checksums
};
using MigrationRecords = std::map<std::string, MigrationRecord>;

// Reading leaves the database as it is; applying creates the table, and
// adds the checksum column to a table made before it existed.
enum class MigrationAccess { Inspect, Apply };

// A database that takes migrations. The table's protocol lives here; each
// engine gives the few statements it is made of.
class MigrationTarget {
public:
    virtual ~MigrationTarget() = default;
    // The rows recorded as applied; none when the table does not exist.
    [[nodiscard]] MigrationRecords recorded();
    // Runs `sql` and records `name`; a std::runtime_error "Migration
    // '<name>' failed: <the engine's message>" when the SQL fails.
    virtual void apply(const std::string& name, const std::string& sql,
                       const std::string& executedAt, const std::string& checksum) = 0;

protected:
    // Runs `createTable`, then adds the checksum column to a table made
    // before it existed.
    void prepareTable(const std::string& createTable);
    // The table's column names; none when there is no table.
    [[nodiscard]] virtual std::set<std::string> columns() = 0;
    // A std::runtime_error `failure` + the engine's message when `sql` fails.
    virtual void execute(const std::string& sql, const std::string& failure) = 0;
    // The rows `sql` gives, as (name, executed_at, checksum).
    [[nodiscard]] virtual MigrationRecords readRecords(const std::string& sql) = 0;
};

// One transaction per file: the file and its record land together or not
// at all. Throws std::runtime_error when the server cannot be reached.
[[nodiscard]] std::unique_ptr<MigrationTarget> openPostgresMigrationTarget(const std::string& url,
                                                                          MigrationAccess access);

} // namespace halvix
