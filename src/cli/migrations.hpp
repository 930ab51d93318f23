#pragma once

#include <filesystem>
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
};

// `halvix make:migration <name>`: migrations/<timestamp>_<slug>.sql.
[[nodiscard]] std::filesystem::path createMigration(const std::string& name);
// `halvix migrate`: runs every .sql file of migrations/ not yet recorded in
// the halvix_migrations table, in file-name order: into the PostgreSQL
// database of "database": {"url": ...}, or else the SQLite file.
[[nodiscard]] MigrationResult runMigrations();
// Every migration of `folder` not yet recorded in the SQLite file
// `database` (made when missing), as `migrate` applies them; a missing
// folder has none.
[[nodiscard]] MigrationResult migrateSqliteFile(const std::filesystem::path& database,
                                                const std::filesystem::path& folder);
// The project's SQLite database, from "database" in the configuration.
[[nodiscard]] std::filesystem::path migrationDatabasePath();
// Lower-case letters and digits, other runs as one "_", none at the ends.
[[nodiscard]] std::string migrationSlug(std::string_view name);

// A database that takes migrations.
class MigrationTarget {
public:
    virtual ~MigrationTarget() = default;
    // The names recorded as applied.
    [[nodiscard]] virtual std::set<std::string> recorded() = 0;
    // Runs `sql` and records `name`; a std::runtime_error "Migration
    // '<name>' failed: <the engine's message>" when the SQL fails.
    virtual void apply(const std::string& name, const std::string& sql,
                       const std::string& executedAt) = 0;
};

// One transaction per file: the file and its record land together or not
// at all. Throws std::runtime_error when the server cannot be reached.
[[nodiscard]] std::unique_ptr<MigrationTarget> openPostgresMigrationTarget(const std::string& url);

} // namespace halvix
