// `halvix migrate --status`, checksums of applied files, the order of
// `make:migration` files and doctor's pending line, through the real binary,
// against SQLite and PostgreSQL.
#include "runtime/crypto.hpp"
#include "support/database.hpp"
#include "support/process.hpp"
#include "support/services.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

constexpr std::string_view kChangedWarning =
    "[WARN] Migration 001_users.sql has changed since it was applied; the change will never run "
    "(write a new migration instead)\n";

// The output with each "YYYY-MM-DD HH:MM:SS" as "<when>".
std::string withoutTimes(const std::string& text) {
    static const std::regex kTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
    return std::regex_replace(text, kTime, "<when>");
}

class MigrateCommand : public test::ProjectFolderTest {
protected:
    // Runs halvix in the project; its output, after checking it succeeded.
    std::string halvix(const std::vector<std::string>& args) {
        const test::ProcessResult result = test::runHalvix(args, root_);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return withoutTimes(result.out);
    }

    std::string database_ = (root_ / "storage/app.sqlite").string();
};

// What --status shows of one project as it moves through applying, changing
// and deleting files; the same on either engine, but for the Database line.
void expectStatusLifecycle(const fs::path& root, const std::string& shown,
                           const std::function<std::string(std::vector<std::string>)>& halvix) {
    writeFile(root / "migrations/001_users.sql", "CREATE TABLE users (id INTEGER);\n");
    writeFile(root / "migrations/002_posts.sql", "CREATE TABLE posts (id INTEGER);\n");
    const std::string database = "[INFO] Database: " + shown + "\n";
    EXPECT_EQ(halvix({"migrate", "--status"}),
              database + "[INFO] No migrations applied yet\n[INFO] Pending 001_users.sql\n"
                         "[INFO] Pending 002_posts.sql\n[INFO] Applied: 0, pending: 2\n");
    (void)halvix({"migrate"});
    EXPECT_EQ(halvix({"migrate", "--status"}),
              database + "[OK] Applied <when> 001_users.sql\n[OK] Applied <when> 002_posts.sql\n"
                         "[INFO] Applied: 2, pending: 0\n");

    // A change to an applied file is warned of by both; the pending file
    // still runs.
    writeFile(root / "migrations/001_users.sql", "CREATE TABLE users (id INTEGER, name TEXT);\n");
    writeFile(root / "migrations/003_tags.sql", "CREATE TABLE tags (id INTEGER);\n");
    EXPECT_EQ(halvix({"migrate"}), std::string(kChangedWarning) +
                                       "[OK] MIGRATIONS COMPLETE\n" + database +
                                       "[BUILD] Applied: 1\n[BUILD] Applied 003_tags.sql\n"
                                       "[INFO] Skipped: 2\n");
    fs::remove(root / "migrations/002_posts.sql");
    EXPECT_EQ(halvix({"migrate", "--status"}),
              std::string(kChangedWarning) + database +
                  "[WATCH] Applied <when> 001_users.sql (changed since)\n"
                  "[WATCH] Applied <when> 002_posts.sql (its file is gone)\n"
                  "[OK] Applied <when> 003_tags.sql\n[INFO] Applied: 3, pending: 0\n");
}

TEST_F(MigrateCommand, StatusFollowsTheFilesOnSqlite) {
    expectStatusLifecycle(root_, database_,
                          [this](std::vector<std::string> args) { return halvix(args); });
}

TEST_F(MigrateCommand, StatusCreatesNothing) {
    EXPECT_EQ(halvix({"migrate", "--status"}),
              "[INFO] Database: " + database_ +
                  "\n[INFO] No migrations applied yet\n[INFO] Applied: 0, pending: 0\n");
    EXPECT_FALSE(fs::exists(root_ / "storage"));
    EXPECT_FALSE(fs::exists(root_ / "migrations"));

    // A database of its own, without the table, stays without it.
    (void)test::queryText(database_, "CREATE TABLE other (id INTEGER)");
    EXPECT_NE(halvix({"migrate", "--status"}).find("[INFO] No migrations applied yet\n"),
              std::string::npos);
    EXPECT_EQ(test::queryText(database_, "SELECT count(*) FROM sqlite_master WHERE name = "
                                         "'halvix_migrations'"),
              "0");
}

// A table from before checksums: --status leaves it alone, migrate adds
// the column, and the rows applied before stay without a checksum.
TEST_F(MigrateCommand, OldTableGainsTheChecksumColumn) {
    const std::string posts = "CREATE TABLE posts (id INTEGER);\n";
    writeFile(root_ / "migrations/001_users.sql", "CREATE TABLE users (id INTEGER);\n");
    writeFile(root_ / "migrations/002_posts.sql", posts);
    (void)test::queryText(database_, "CREATE TABLE halvix_migrations (name TEXT PRIMARY "
                                     "KEY,executed_at TEXT NOT NULL)");
    (void)test::queryText(database_, "INSERT INTO halvix_migrations VALUES ('001_users.sql', "
                                     "'2024-01-31 09:30:00')");
    const std::string checksumColumns = "SELECT count(*) FROM pragma_table_info("
                                        "'halvix_migrations') WHERE name = 'checksum'";
    const std::string unchecked =
        "[OK] Applied <when> 001_users.sql (applied before checksums were kept; changes not "
        "detected)\n";
    EXPECT_EQ(halvix({"migrate", "--status"}),
              "[INFO] Database: " + database_ + "\n" + unchecked +
                  "[INFO] Pending 002_posts.sql\n[INFO] Applied: 1, pending: 1\n");
    EXPECT_EQ(test::queryText(database_, checksumColumns), "0");

    EXPECT_NE(halvix({"migrate"}).find("[BUILD] Applied 002_posts.sql\n"), std::string::npos);
    EXPECT_EQ(test::queryText(database_, checksumColumns), "1");
    EXPECT_EQ(test::queryText(database_, "SELECT checksum FROM halvix_migrations WHERE name = "
                                         "'001_users.sql'"),
              "");
    EXPECT_EQ(test::queryText(database_, "SELECT checksum FROM halvix_migrations WHERE name = "
                                         "'002_posts.sql'"),
              digestHex(Sha256().digest(posts)));
    EXPECT_NE(halvix({"migrate", "--status"}).find(unchecked), std::string::npos);
}

TEST_F(MigrateCommand, StatusFollowsTheFilesOnPostgres) {
    const test::PostgresServer postgres(root_);
    const fs::path project = root_ / "project";
    writeFile(project / "halvix.config.json",
              "{\"database\": {\"url\": \"" + postgres.url() + "\"}}");
    const auto halvixThere = [&](std::vector<std::string> args) {
        const test::ProcessResult result = test::runHalvix(args, project);
        EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
        return withoutTimes(result.out);
    };
    expectStatusLifecycle(project, "postgresql://halvix:***@127.0.0.1:" +
                                              std::to_string(postgres.port()) + "/halvix",
                          halvixThere);
}

// A table from before checksums on PostgreSQL: --status reads it without
// changing it; migrate adds the column.
TEST_F(MigrateCommand, OldPostgresTableGainsTheChecksumColumn) {
    const test::PostgresServer postgres(root_);
    writeFile(root_ / "halvix.config.json",
              "{\"database\": {\"url\": \"" + postgres.url() + "\"}}");
    writeFile(root_ / "migrations/001_users.sql", "CREATE TABLE users (id INTEGER);\n");
    (void)test::queryPostgresText(postgres.url(), "CREATE TABLE halvix_migrations (name TEXT "
                                                  "PRIMARY KEY, executed_at TEXT NOT NULL)");
    (void)test::queryPostgresText(postgres.url(), "INSERT INTO halvix_migrations VALUES "
                                                  "('001_users.sql', '2024-01-31 09:30:00')");
    const std::string checksumColumns =
        "SELECT count(*) FROM information_schema.columns WHERE table_name = "
        "'halvix_migrations' AND column_name = 'checksum'";
    EXPECT_NE(halvix({"migrate", "--status"})
                  .find("[OK] Applied <when> 001_users.sql (applied before checksums were kept"),
              std::string::npos);
    EXPECT_EQ(test::queryPostgresText(postgres.url(), checksumColumns), "0");
    writeFile(root_ / "migrations/002_posts.sql", "CREATE TABLE posts (id INTEGER);\n");
    EXPECT_NE(halvix({"migrate"}).find("[BUILD] Applied 002_posts.sql\n"), std::string::npos);
    EXPECT_EQ(test::queryPostgresText(postgres.url(), checksumColumns), "1");
    EXPECT_EQ(test::queryPostgresText(postgres.url(), "SELECT length(checksum) FROM "
                                                      "halvix_migrations WHERE name = "
                                                      "'002_posts.sql'"),
              "64");
}

// The files' names, in the order `migrate` runs them.
std::vector<std::string> migrationNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Made one after another (mostly within one second), with a name made
// twice: each is kept, and they sort in the order they were made.
TEST_F(MigrateCommand, MakeMigrationKeepsCreationOrder) {
    std::vector<std::string> made;
    for (const std::string name : {"create users", "create orders", "create users"}) {
        const std::string out = halvix({"make:migration", name});
        const std::size_t path = out.find("[INFO] ");
        ASSERT_NE(path, std::string::npos) << out;
        made.push_back(fs::path(out.substr(path + 7, out.size() - path - 8)).filename().string());
    }
    EXPECT_EQ(migrationNames(root_ / "migrations"), made);
    EXPECT_TRUE(std::regex_match(made[2], std::regex(R"(\d{14}_create_users\.sql)"))) << made[2];

    // A stamp later than the clock still comes first.
    writeFile(root_ / "migrations/20991231235959_later.sql", "");
    EXPECT_NE(halvix({"make:migration", "after"}).find("/migrations/21000101000000_after.sql\n"),
              std::string::npos);
}

TEST_F(MigrateCommand, DoctorReportsPendingMigrations) {
    ASSERT_EQ(test::runHalvix({"create", "site"}, root_).exitCode, 0);
    root_ /= "site";
    writeFile(root_ / "migrations/001_users.sql", "CREATE TABLE users (id INTEGER);\n");
    writeFile(root_ / "migrations/002_posts.sql", "CREATE TABLE posts (id INTEGER);\n");
    EXPECT_NE(halvix({"doctor"}).find("[WATCH] Migrations pending: 2 (001_users.sql, "
                                      "002_posts.sql); run halvix migrate\n"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "storage/app.sqlite"));
    (void)halvix({"migrate"});
    EXPECT_EQ(halvix({"doctor"}).find("Migrations pending"), std::string::npos);
}

} // namespace
} // namespace halvix
