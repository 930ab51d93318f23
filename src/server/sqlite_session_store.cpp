#include "server/sqlite_session_store.hpp"

#include "runtime/json.hpp"
#include "runtime/sqlite.hpp"

#include <sqlite3.h>

#include <chrono>

namespace halvix::server {
namespace {

constexpr std::string_view kFailure = "Session database failed: ";

// One prepared statement, bound in order and finalized on every path out.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : statement_(sqlite::prepare(db, sql, kFailure)) {}

    // Each call fills the next placeholder, so calls must follow the order of the question marks
    // in the SQL. SQLite numbers parameters from 1, hence the increment before use.
    Statement& bind(const std::string& text) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary, such as the JSON text save
        // passes, may be gone by the time step runs.
        sqlite3_bind_text(statement_.get(), ++bound_, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(std::int64_t number) {
        sqlite3_bind_int64(statement_.get(), ++bound_, number);
        return *this;
    }
    // Whether a row came; done statements report false.
    bool step() { return sqlite::step(statement_.get(), kFailure); }
    // Columns count from 0, unlike parameters, and hold a value only after step() has returned
    // true.
    [[nodiscard]] std::string text(int column) const {
        return sqlite::columnText(statement_.get(), column);
    }
    [[nodiscard]] std::int64_t integer(int column) const {
        return sqlite3_column_int64(statement_.get(), column);
    }

private:
    sqlite::StatementPtr statement_;
    int bound_ = 0;
};

void execute(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    (void)statement.step();
}

sqlite::DatabasePtr openSessionDatabase(const std::filesystem::path& path) {
    sqlite::DatabasePtr database = sqlite::open(path);
    // Set before the first statement, so that even the set-up below can wait up to five seconds
    // for a lock another connection holds.
    sqlite3_busy_timeout(database.get(), 5000);
    execute(database.get(), "PRAGMA journal_mode = WAL");
    execute(database.get(), "CREATE TABLE IF NOT EXISTS halvix_sessions (id TEXT PRIMARY KEY, "
                            "data TEXT NOT NULL, expires_at INTEGER NOT NULL)");
    return database;
}

} // namespace

SqliteSessionStore::SqliteSessionStore(const std::filesystem::path& path, SessionClock clock)
    : clock_(std::move(clock)), database_(openSessionDatabase(path)),
      cleanup_(std::chrono::seconds(kDefaultCleanupSeconds), [this] {
          // Runs on the cleanup thread, so it takes the lock that purgeExpired expects its caller
          // to hold.
          const std::lock_guard lock(mutex_);
          purgeExpired();
      }) {}

void SqliteSessionStore::setTtl(std::int64_t seconds) {
    const std::lock_guard lock(mutex_);
    // Applies to expiry times written from now on; a stored row keeps its old one until it is next
    // touched or saved.
    ttlSeconds_ = seconds > 0 ? seconds : kDefaultTtlSeconds;
}

void SqliteSessionStore::setCleanupInterval(std::int64_t seconds) {
    cleanup_.setInterval(std::chrono::seconds(seconds > 0 ? seconds : kDefaultCleanupSeconds));
}

// The clock counts milliseconds and the time to live seconds: at 1,000,000 with the default 3600,
// the expiry is 4,600,000.
std::int64_t SqliteSessionStore::expiry() const { return clock_() + ttlSeconds_ * 1000; }

// The strict comparison matches the "<=" in purgeExpired: a row that expires exactly now is dead
// to both.
std::optional<Value> SqliteSessionStore::read(const std::string& id) {
    Statement select(database_.get(),
                     "SELECT data FROM halvix_sessions WHERE id = ? AND expires_at > ?");
    select.bind(id).bind(clock_());
    if (!select.step()) return std::nullopt;
    return parseJson(select.text(0), JsonStrings::Bytes);
}

// Does not check whether the session has expired, so callers first confirm with read that it is
// alive. An unknown id changes no row.
void SqliteSessionStore::touch(const std::string& id) {
    Statement update(database_.get(), "UPDATE halvix_sessions SET expires_at = ? WHERE id = ?");
    update.bind(expiry()).bind(id);
    (void)update.step();
}

// Inserts or overwrites the row and renews its expiry in the same statement, so callers need no
// touch after it.
void SqliteSessionStore::save(const std::string& id, const Value& data) {
    Statement write(database_.get(),
                    "INSERT OR REPLACE INTO halvix_sessions (id, data, expires_at) "
                    "VALUES (?, ?, ?)");
    write.bind(id).bind(toJson(data, JsonStrings::Bytes)).bind(expiry());
    (void)write.step();
}

void SqliteSessionStore::erase(const std::string& id) {
    Statement remove(database_.get(), "DELETE FROM halvix_sessions WHERE id = ?");
    remove.bind(id);
    (void)remove.step();
}

void SqliteSessionStore::purgeExpired() {
    Statement purge(database_.get(), "DELETE FROM halvix_sessions WHERE expires_at <= ?");
    purge.bind(clock_());
    (void)purge.step();
}

std::optional<SessionStore::Values> SqliteSessionStore::load(const std::string& id) {
    const std::lock_guard lock(mutex_);
    const std::optional<Value> data = read(id);
    if (!data) return std::nullopt;
    touch(id);
    Values values;
    // Every save in this file writes a JSON object, which is what lets asObject() be dereferenced
    // here and in the methods below.
    for (const auto& [key, value] : *data->asObject()) values.emplace(key, value);
    return values;
}

std::string SqliteSessionStore::create() {
    const std::lock_guard lock(mutex_);
    std::string id = newSessionId();
    save(id, Value(Object()));
    return id;
}

std::string SqliteSessionStore::regenerate(const std::string& id) {
    const std::lock_guard lock(mutex_);
    std::optional<Value> data = read(id);
    // Must follow the read, which needs the old row. It runs even when read found nothing, so an
    // expired row still in the table goes as well.
    erase(id);
    std::string renewed = newSessionId();
    save(renewed, data ? *data : Value(Object()));
    return renewed;
}

void SqliteSessionStore::destroy(const std::string& id) {
    const std::lock_guard lock(mutex_);
    erase(id);
}

Value SqliteSessionStore::get(const std::string& id, const std::string& key) {
    const std::lock_guard lock(mutex_);
    const std::optional<Value> data = read(id);
    if (!data) return Value();
    // The visit counts as use of the session even when the key turns out to be missing.
    touch(id);
    const Object& members = *data->asObject();
    const auto found = members.find(key);
    return found == members.end() ? Value() : found->second;
}

void SqliteSessionStore::set(const std::string& id, const std::string& key, Value value) {
    const std::lock_guard lock(mutex_);
    std::optional<Value> data = read(id);
    // Without a live session this starts from an empty object, and save then creates the row under
    // the given id. Values of an expired row are replaced, not revived.
    Object members = data ? *data->asObject() : Object();
    members.insert_or_assign(key, std::move(value));
    save(id, Value(std::move(members)));
}

bool SqliteSessionStore::remove(const std::string& id, const std::string& key) {
    const std::lock_guard lock(mutex_);
    std::optional<Value> data = read(id);
    if (!data) return false;
    Object members = *data->asObject();
    if (members.erase(key) == 0) {
        // Nothing changed, so only the expiry is written and the JSON is left alone.
        touch(id);
        return false;
    }
    save(id, Value(std::move(members)));
    return true;
}

std::size_t SqliteSessionStore::size() {
    const std::lock_guard lock(mutex_);
    // Leaves out rows that have expired but are not yet purged. A count yields exactly one row, so
    // its column can be read whatever the number.
    Statement count(database_.get(), "SELECT count(*) FROM halvix_sessions WHERE expires_at > ?");
    count.bind(clock_());
    (void)count.step();
    return static_cast<std::size_t>(count.integer(0));
}

void SqliteSessionStore::ping() {
    const std::lock_guard lock(mutex_);
    Statement probe(database_.get(), "SELECT 1 FROM halvix_sessions LIMIT 1");
    (void)probe.step();
}

} // namespace halvix::server
