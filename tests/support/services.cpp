#include "support/services.hpp"

#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

#include <hiredis/hiredis.h>
#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

namespace halvix::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;
// A port taken by another test between choosing and binding is retried.
constexpr int kStartAttempts = 3;

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void execService(char* const* argv, const char* logFile, bool dropPrivileges) {
    const int input = ::open("/dev/null", O_RDONLY);
    const int log = ::open(logFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (input < 0 || log < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(log, STDOUT_FILENO) < 0 ||
        ::dup2(log, STDERR_FILENO) < 0) {
        ::_exit(126);
    }
    if (dropPrivileges &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)) {
        ::_exit(126);
    }
    ::execv(argv[0], argv);
    ::_exit(127);
}

bool runsAsRoot() { return ::geteuid() == 0; }

// Hands `path` to the user services run as.
void giveToServiceUser(const fs::path& path) {
    if (runsAsRoot() && ::chown(path.c_str(), kNobody, kNoGroup) != 0) {
        throw std::system_error(errno, std::generic_category(), "chown " + path.string());
    }
}

// Runs a command to its end; throws with its log when it fails.
void runToEnd(std::vector<std::string> command, const fs::path& logFile, bool unprivileged) {
    ServiceProcess process(std::move(command), logFile, unprivileged);
    const bool finished = eventually([&] { return !process.running(); }, 120s);
    if (!finished || process.stop() != 0) {
        throw std::runtime_error("Command failed:\n" + fileText(logFile));
    }
}

// The newest PostgreSQL server programs Debian installed.
fs::path postgresPrograms() {
    fs::path newest;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const fs::path bin = entry.path() / "bin";
        if (fs::exists(bin / "postgres") && bin > newest) newest = bin;
    }
    if (newest.empty())
        throw std::runtime_error("PostgreSQL is not installed (scripts/install-deps.sh).");
    return newest;
}

// The process id of the Redis server on `port`, once it answers: two
// tests can be handed the same free port, and the one whose server could
// not bind it must not take the other's for its own.
std::optional<long long> redisProcessId(std::uint16_t port, const std::string& password) {
    redisContext* connection = redisConnectWithTimeout("127.0.0.1", port, {1, 0});
    std::optional<long long> pid;
    if (connection != nullptr && connection->err == 0) {
        if (!password.empty()) {
            freeReplyObject(redisCommand(connection, "AUTH %s", password.c_str()));
        }
        auto* reply = static_cast<redisReply*>(redisCommand(connection, "INFO server"));
        if (reply != nullptr && reply->type == REDIS_REPLY_STRING) {
            const std::string_view info(reply->str, reply->len);
            constexpr std::string_view kField = "process_id:";
            if (const std::size_t at = info.find(kField); at != std::string_view::npos) {
                pid = std::atoll(info.data() + at + kField.size());
            }
        }
        if (reply != nullptr) freeReplyObject(reply);
    }
    if (connection != nullptr) redisFree(connection);
    return pid;
}

void runSql(const std::string& url, const std::string& sql) {
    PGconn* connection = PQconnectdb(url.c_str());
    PGresult* result = PQexec(connection, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const std::string message = PQerrorMessage(connection);
    PQclear(result);
    PQfinish(connection);
    if (!ok) throw std::runtime_error("PostgreSQL setup failed: " + message);
}

} // namespace

ServiceProcess::ServiceProcess(std::vector<std::string> command, const fs::path& logFile,
                               bool unprivileged, int stopSignal)
    : stopSignal_(stopSignal) {
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    const std::string log = logFile.string();
    const bool dropPrivileges = unprivileged && runsAsRoot();
    pid_ = ::fork();
    if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) execService(argv.data(), log.c_str(), dropPrivileges);
}

ServiceProcess::~ServiceProcess() { (void)stop(); }

bool ServiceProcess::running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    exited_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
}

int ServiceProcess::stop() {
    if (!running()) return exitCode_;
    ::kill(pid_, stopSignal_);
    resume(); // a paused process would keep the signal pending
    if (!eventually([&] { return !running(); }, 30s)) {
        ::kill(pid_, SIGKILL);
        (void)eventually([&] { return !running(); }, 10s);
        exitCode_ = -1;
    }
    return exitCode_;
}

void ServiceProcess::pause() {
    if (!stopChild(pid_)) throw std::runtime_error("The service ended instead of pausing.");
}

void ServiceProcess::resume() { ::kill(pid_, SIGCONT); }

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

RedisServer::RedisServer(const fs::path& folder, const std::string& password)
    : folder_(folder), password_(password) {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freePort();
        if (launch()) return;
    }
    throw std::runtime_error("redis-server did not start:\n" + fileText(folder_ / "redis.log"));
}

void RedisServer::restart() {
    process_->stop();
    if (!launch()) {
        throw std::runtime_error("redis-server did not start again:\n" +
                                 fileText(folder_ / "redis.log"));
    }
}

bool RedisServer::launch() {
    std::vector<std::string> command{"/usr/bin/redis-server",
                                     "--port",
                                     std::to_string(port_),
                                     "--bind",
                                     "127.0.0.1",
                                     "--save",
                                     "",
                                     "--appendonly",
                                     "no",
                                     "--dir",
                                     folder_.string()};
    if (!password_.empty()) command.insert(command.end(), {"--requirepass", password_});
    process_ = std::make_unique<ServiceProcess>(std::move(command), folder_ / "redis.log");
    return eventually([&] {
               return !process_->running() || redisProcessId(port_, password_) == process_->pid();
           }) &&
           process_->running();
}

void RedisServer::shortenEveryTtl(std::chrono::milliseconds span) const {
    redisContext* connection = redisConnect("127.0.0.1", port_);
    auto* keys = static_cast<redisReply*>(redisCommand(connection, "KEYS *"));
    for (std::size_t i = 0; keys != nullptr && i < keys->elements; ++i) {
        const std::string key(keys->element[i]->str, keys->element[i]->len);
        auto* left =
            static_cast<redisReply*>(redisCommand(connection, "PTTL %b", key.data(), key.size()));
        if (left != nullptr && left->integer > 0) {
            // PEXPIRE with no time left deletes the key at once.
            freeReplyObject(redisCommand(connection, "PEXPIRE %b %lld", key.data(), key.size(),
                                         static_cast<long long>(left->integer - span.count())));
        }
        if (left != nullptr) freeReplyObject(left);
    }
    if (keys != nullptr) freeReplyObject(keys);
    redisFree(connection);
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

PostgresServer::PostgresServer(const fs::path& folder) : folder_(folder / "postgres") {
    const fs::path bin = postgresPrograms();
    fs::create_directories(folder_);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    giveToServiceUser(folder_);
    const fs::path passwordFile = folder_ / "password";
    std::ofstream(passwordFile) << "halvix-test\n";
    giveToServiceUser(passwordFile);
    const fs::path log = folder_ / "server.log";
    runToEnd({(bin / "initdb").string(), "-D", (folder_ / "data").string(), "-U", "halvix",
              "--pwfile", passwordFile.string(), "--auth-host=scram-sha-256", "--auth-local=trust",
              "-E", "UTF8", "--no-sync", "--no-instructions"},
             folder_ / "initdb.log", true);
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = freePort();
        process_ = std::make_unique<ServiceProcess>(
            std::vector<std::string>{(bin / "postgres").string(), "-D", (folder_ / "data").string(),
                                     "-p", std::to_string(port_), "-k", folder_.string(), "-c",
                                     "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c",
                                     "max_connections=200"},
            log, true, SIGINT); // SIGINT: the fast shutdown
        const std::string probe = "postgresql://halvix@/postgres?host=" + folder_.string() +
                                  "&port=" + std::to_string(port_);
        if (eventually([&] { return !process_->running() || PQping(probe.c_str()) == PQPING_OK; },
                       30s) &&
            process_->running()) {
            runSql(probe, "CREATE DATABASE halvix");
            return;
        }
    }
    throw std::runtime_error("postgres did not start:\n" + fileText(log));
}

std::string PostgresServer::url() const {
    return "postgresql://halvix:halvix-test@127.0.0.1:" + std::to_string(port_) + "/halvix";
}

std::string PostgresServer::socketUrl() const {
    return "postgresql://halvix@/halvix?host=" + folder_.string() +
           "&port=" + std::to_string(port_);
}

} // namespace halvix::test
