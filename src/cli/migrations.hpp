#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

struct MigrationResult {
    std::filesystem::path databasePath;
    std::vector<std::string> applied;
    std::vector<std::string> skipped;
};

// `halvix make:migration <name>`: migrations/<timestamp>_<slug>.sql.
[[nodiscard]] std::filesystem::path createMigration(const std::string& name);
// `halvix migrate`: runs every .sql file of migrations/ not yet recorded in
// the halvix_migrations table, in file-name order.
[[nodiscard]] MigrationResult runMigrations();
// The project database, from "database" in the configuration.
[[nodiscard]] std::filesystem::path migrationDatabasePath();
// Lower-case letters and digits, other runs as one "_", none at the ends.
[[nodiscard]] std::string migrationSlug(std::string_view name);

} // namespace halvix
