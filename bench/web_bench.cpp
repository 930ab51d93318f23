#include "runtime/json.hpp"
#include "server/csrf_exemption.hpp"
#include "server/http_response.hpp"
#include "server/http_server.hpp"
#include "server/web_application.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using halvix::server::HttpRequest;
using halvix::server::WebApplication;

constexpr const char* kHelloRoute =
    "route \"/hello/:name\" { return \"<h1>Hello \" + params.name + \"</h1>\" }\n";

// The hello route alone, or with 200 more routes, 200 functions and 50
// components around it.
std::string projectSource(bool large) {
    std::string source = kHelloRoute;
    if (!large) return source;
    for (int i = 0; i < 200; ++i) {
        const std::string n = std::to_string(i);
        source += "func helper" + n + "(a, b) { return a + b + " + n + " }\n";
        source += "route \"/page/" + n + "/:id\" { return helper" + n + "(params.id, \"x\") }\n";
    }
    for (int i = 0; i < 50; ++i) {
        source += "component Card" + std::to_string(i) +
                  " { html {<div class=\"card\">{{ title }}</div>} }\n";
    }
    return source;
}

// A project in a temporary folder whose app/main.hvx is `source` (with
// $ROOT standing for the folder), loaded; the folder goes with it.
class BenchProject {
public:
    explicit BenchProject(const std::string& source)
        : root_(makeFolder()), application_(appFolder(root_, source), (root_ / "views").string(),
                                            (root_ / "public").string(), in_, out_,
                                            halvix::DebugDumps{}, halvix::parseJson("{}")) {
        application_.load();
    }
    ~BenchProject() { fs::remove_all(root_); }
    BenchProject(const BenchProject&) = delete;
    BenchProject& operator=(const BenchProject&) = delete;

    WebApplication& application() { return application_; }

private:
    static fs::path makeFolder() {
        std::string folderTemplate = fs::temp_directory_path() / "halvix-bench-XXXXXX";
        return ::mkdtemp(folderTemplate.data());
    }
    static std::string appFolder(const fs::path& root, const std::string& source) {
        fs::create_directories(root / "app");
        fs::create_directories(root / "views");
        std::string program = source;
        for (std::size_t at = program.find("$ROOT"); at != std::string::npos;
             at = program.find("$ROOT", at)) {
            program.replace(at, 5, root.string());
        }
        std::ofstream(root / "app/main.hvx") << program;
        return (root / "app").string();
    }

    fs::path root_;
    std::istringstream in_;
    std::ostringstream out_;
    WebApplication application_;
};

// Answers `target` again and again from a project of `source`; with
// `user`, as a visitor whose session holds it.
void handle(benchmark::State& state, const std::string& source, const std::string& target,
            const std::string& user = "") {
    BenchProject project(source);
    WebApplication& application = project.application();
    // Without a user, a page that does not touch the session: none is made,
    // no cookie set.
    std::string cookie;
    if (!user.empty()) {
        const std::string id = application.sessionStore().create();
        application.sessionStore().set(id, "user", halvix::Value(user));
        cookie = "Cookie: HALVIX_SESSION=" + id + "\r\n";
    }
    const HttpRequest request = halvix::server::parseHttpRequest(
        "GET " + target + " HTTP/1.1\r\nHost: bench\r\n" + cookie + "\r\n");
    for (auto _ : state) benchmark::DoNotOptimize(application.routeRequest(request));
}

// Routes a request with a 64 KiB body as the server does (HEAD as GET, a
// static file looked for first): what the request's size costs on the way.
void route(benchmark::State& state, const std::string& source, const std::string& method) {
    BenchProject project(source);
    const std::string body(64 * 1024, 'b');
    HttpRequest request = halvix::server::parseHttpRequest(
        method + " /echo HTTP/1.1\r\nHost: bench\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    for (auto _ : state) {
        benchmark::DoNotOptimize(routeRequest(project.application(), request));
    }
}

void BM_HandleHelloSmallProject(benchmark::State& state) {
    handle(state, projectSource(false), "/hello/ann");
}
BENCHMARK(BM_HandleHelloSmallProject)->Unit(benchmark::kMicrosecond);

void BM_HandleHelloLargeProject(benchmark::State& state) {
    handle(state, projectSource(true), "/hello/ann");
}
BENCHMARK(BM_HandleHelloLargeProject)->Unit(benchmark::kMicrosecond);

// A route that reads one value of the visitor's session (memory driver).
void BM_HandleSessionRead(benchmark::State& state) {
    handle(state, "route \"/whoami\" { return session.get(\"user\") }\n", "/whoami", "ada");
}
BENCHMARK(BM_HandleSessionRead)->Unit(benchmark::kMicrosecond);

// A route that reads one value from a SQLite file: what a request that
// uses a database pays, its connection kept by the thread.
void BM_HandleDatabaseRead(benchmark::State& state) {
    handle(state,
           "const db = sqlite.open(\"$ROOT/storage/app.sqlite\")\n"
           "route \"/count\" { return db.scalar(\"SELECT 1\") }\n",
           "/count");
}
BENCHMARK(BM_HandleDatabaseRead)->Unit(benchmark::kMicrosecond);

// fib(25) as a route runs it: in a request's context over the frozen
// image, against BM_Fib25's plain interpreter.
void BM_HandleFibRoute(benchmark::State& state) {
    handle(state,
           "func fib(n) {\n    if (n < 2) { return n }\n    return fib(n - 1) + fib(n - 2)\n}\n"
           "route \"/fib\" { return fib(25) }\n",
           "/fib");
}
BENCHMARK(BM_HandleFibRoute)->Unit(benchmark::kMillisecond);

void BM_RouteHeadWithBody(benchmark::State& state) {
    route(state, "route \"/echo\" { return \"ok\" }\n", "HEAD");
}
BENCHMARK(BM_RouteHeadWithBody)->Unit(benchmark::kMicrosecond);

void BM_RouteReadingBody(benchmark::State& state) {
    route(state, "route \"/echo\" { return request.body }\n", "GET");
}
BENCHMARK(BM_RouteReadingBody)->Unit(benchmark::kMicrosecond);

// What the CSRF check adds to a POST outside the exempt prefixes: nothing
// for the default empty list, a walk of a few segments for a short one.
void BM_CsrfExemptionMiss(benchmark::State& state) {
    std::vector<std::string> prefixes;
    if (state.range(0) != 0) prefixes = {"/api/", "/webhooks/"};
    const halvix::server::CsrfExemption exemption(prefixes);
    const std::string path = "/notes/42/edit";
    for (auto _ : state) benchmark::DoNotOptimize(exemption.covers(path));
}
BENCHMARK(BM_CsrfExemptionMiss)->Arg(0)->Arg(1);

// The head and body of a typical page answer on a kept connection, as
// every response is written.
void BM_SerializeResponse(benchmark::State& state) {
    halvix::server::HttpResponse response;
    response.body = "<h1>Hello ann</h1>";
    response.headers = {{"Set-Cookie", "HALVIX_SESSION=0123456789abcdef; Path=/; HttpOnly"}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(serializeResponse(response, {.keepAlive = true}));
    }
}
BENCHMARK(BM_SerializeResponse);

} // namespace
