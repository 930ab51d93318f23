/*
 * Runs scripts that declare routes, middleware and components, then checks which handler a method
 * and path select and what the handler gives back. dispatch() turns a result or an error into one
 * string, so a table of cases can hold both. Matching is also checked against a plain walk over
 * the routes in registration order. The ProgramImage tests load a script, freeze its interpreter
 * and then build contexts from it, in that order, to show that contexts share the image without
 * changing it or each other.
 */
#include "support/script.hpp"

#include "server/url_path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvix::server {
namespace {

using test::errorOf;
using test::Script;

// errorOf yields "no error" when the call throws nothing, and only then is result returned. The
// empty span is reported as 1:1, which is why lookup errors start with that position.
std::string dispatch(Script& script, const std::string& method, const std::string& path) {
    std::string result;
    const std::string error = errorOf([&] {
        result =
            script.routes().dispatch(script.interpreter(), method, path, SourceSpan{}).toString();
    });
    return error == "no error" ? result : error;
}

// Each case runs in a new Script, so routes of one case cannot clash with those of another. Errors
// begin with line and column.
TEST(Routes, RegistrationChecks) {
    struct Case {
        std::string_view source;
        std::string_view error;
    };
    // Two routes clash when method and written path are equal. "/u/:id" and "/u/:name" match the
    // same requests but differ as text, so both register; without a method clause the method is
    // GET.
    const Case cases[] = {
        {"route \"users\" { }", "1:1 Route paths must start with '/'."},
        {"route \"\" { }", "1:1 Route paths must start with '/'."},
        {"route \"/x\" method \"\" { }", "1:1 Route method must not be empty."},
        {"route 5 { }", "1:7 Route path must evaluate to a string."},
        {"route \"/x\" { }\n\nroute \"/x\" { }", "3:1 Route 'GET /x' is already defined."},
        {"route \"/x\" { }\nroute \"/x\" method post { }", "no error"},
        {"route \"/u/:id\" { }\nroute \"/u/:name\" { }", "no error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Script script;
        EXPECT_EQ(errorOf([&] { script.run(c.source); }), c.error);
    }
}

TEST(Routes, PathMatching) {
    struct Case {
        std::string_view pattern;
        std::string_view path;
        std::string_view result; // params as text, or "none"
    };
    // Empty segments do not count, so "//users//42" is the same as "/users/42". A lone ":" is
    // literal text, and a repeated name keeps its last value. Because the split comes before the
    // decoding, "%2F" yields a slash inside one parameter, while a malformed escape or a "%00"
    // makes the route not match. Literal segments are compared undecoded.
    const Case cases[] = {
        {"/users/:id", "/users/42", "{id: 42}"},
        {"/users/:id", "/users/42/", "{id: 42}"},
        {"/users/:id", "//users//42", "{id: 42}"},
        {"/users/:id", "/users", "none"},
        {"/users/:id", "/users/42/x", "none"},
        {"/", "/", "{}"},
        {"/", "", "{}"},
        {"/a/:/b", "/a/:/b", "{}"},
        {"/a/:/c", "/a/x/c", "none"},
        {"/Users", "/users", "none"},
        {"/p/:x/:x", "/p/1/2", "{x: 2}"},
        // Parameters are percent-decoded after the path is split.
        {"/files/:name", "/files/a%20b", "{name: a b}"},
        {"/files/:name", "/files/caf%C3%A9", "{name: caf\xc3\xa9}"},
        {"/files/:name", "/files/a+b", "{name: a+b}"},
        {"/files/:name", "/files/a%2Fb", "{name: a/b}"},
        {"/files/:name", "/files/%zz", "none"},
        {"/files/:name", "/files/a%4", "none"},
        {"/files/:name", "/files/a%00", "none"},
        {"/a%20b", "/a%20b", "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + std::string(c.path));
        Script script;
        script.run("route \"" + std::string(c.pattern) + "\" { return params }");
        // match() and dispatch() are checked against the same expectation, so the two cannot
        // disagree on whether a path has a route.
        const bool matches = c.result != "none";
        EXPECT_EQ(script.routes().match("GET", std::string(c.path)).has_value(), matches);
        const std::string result = dispatch(script, "GET", std::string(c.path));
        EXPECT_EQ(result, matches ? std::string(c.result)
                                  : "1:1 No route matched 'GET " + std::string(c.path) + "'.");
    }
}

// The first route in registration order whose pattern matches, found by
// walking every route: what the indexed table must agree with.
std::string firstMatchByWalking(const std::vector<RouteHandlerPtr>& routes,
                                const std::string& method, const std::string& path) {
    for (const RouteHandlerPtr& route : routes) {
        if (route->method != method) continue;
        // A path equal to the pattern's own text matches without parameters: "/u/:id" requested
        // literally gives {} and not an id of ":id".
        if (route->path == path) return route->path + " {}";
        const auto expected = splitPathSegments(route->path);
        const auto actual = splitPathSegments(path);
        if (expected.size() != actual.size()) continue;
        Object params;
        bool matches = true;
        for (std::size_t i = 0; i < expected.size() && matches; ++i) {
            // The size check keeps a lone ":" out of the parameter branch; it is compared as plain
            // text below.
            if (expected[i].size() > 1 && expected[i].front() == ':') {
                // A value that cannot be decoded rules out this route only, and the walk goes on
                // to the next one.
                const std::optional<std::string> value = decodeUrlPath(actual[i]);
                matches = value.has_value();
                // A later segment with the same name overwrites the earlier one: "/b/a/c" against
                // "/:p/:p/c" gives {p: a}.
                if (matches) params.insert_or_assign(std::string(expected[i].substr(1)), *value);
            } else {
                matches = expected[i] == actual[i];
            }
        }
        // The pattern is part of the result, so two routes that yield equal parameters can still
        // be told apart.
        if (matches) return route->path + " " + Value(std::move(params)).toString();
    }
    return "none";
}

// Builds the 405 paths made of 6 special ones and all sequences of one to three segments (7 + 49 +
// 343), and looks each up under three methods. "get" matches no route, as methods are compared
// with case.
TEST(Routes, IndexedMatchingAgreesWithWalkingEveryRoute) {
    // Literals and parameters overlap at the same positions, so order decides. "/b/%41" goes to
    // the earlier "/:x/:y" as {x: b, y: A}, although a route with exactly that text is registered
    // later.
    const char* const patterns[][2] = {
        {"GET", "/"},         {"GET", "/a"},     {"GET", "/:x"},       {"GET", "/a/b"},
        {"GET", "/a/:y"},     {"GET", "/:x/b"},  {"GET", "/:x/:y"},    {"POST", "/a/:y"},
        {"GET", "/a/:/b"},    {"GET", "/a/b/c"}, {"GET", "/:p/:p/c"},  {"GET", "/b/%41"},
        {"GET", "/a//b/:z/"}, {"POST", "/"},     {"GET", "/c/:q/:r/d"}};
    RouteTable table;
    for (const auto& [method, path] : patterns) {
        // The handlers are only looked up here and never run, so null pointers will do for them.
        table.add(std::make_shared<RouteHandler>(RouteHandler{method, path, nullptr, nullptr, ""}),
                  SourceSpan{});
    }
    // "%41" decodes to "A" and "%zz" does not decode; together with a plain "A" they show where
    // decoding applies and where text is compared as it stands.
    const char* const segments[] = {"a", "b", "c", ":", "%41", "%zz", "A"};
    std::vector<std::string> paths = {"", "/", "//", "/a/", "//a//b//", "/a/:/b"};
    for (const char* first : segments) {
        paths.push_back(std::string("/") + first);
        for (const char* second : segments) {
            paths.push_back(std::string("/") + first + "/" + second);
            for (const char* third : segments) {
                paths.push_back(std::string("/") + first + "/" + second + "/" + third);
            }
        }
    }
    for (const std::string& path : paths) {
        for (const std::string method : {"GET", "POST", "get"}) {
            SCOPED_TRACE(method + " " + path);
            const std::optional<RouteTable::Match> match = table.match(method, path);
            const std::string found =
                match ? match->handler->path + " " + Value(match->params).toString() : "none";
            // The walk uses ordered() as its registration order, so the comparison rests on that
            // order being right.
            EXPECT_EQ(found, firstMatchByWalking(table.ordered(), method, path));
        }
    }
}

TEST(Routes, DispatchRules) {
    Script script;
    script.run("route \"/u/:id\" { return \"first \" + params.id }\n"
               "route \"/u/:name\" { return \"second\" }\n"
               "route \"/form\" method post { return \"posted\" }\n"
               "route \"/none\" { }\n"
               "route \"/p\" { print(params) }\n");
    // Both "/u" patterns match this path; the one registered first answers.
    EXPECT_EQ(dispatch(script, "GET", "/u/7"), "first 7");
    EXPECT_EQ(dispatch(script, "POST", "/form"), "posted");
    // The declared method is stored in upper case, but the requested one is compared as given, so
    // "post" finds nothing.
    EXPECT_EQ(dispatch(script, "post", "/form"), "1:1 No route matched 'post /form'.");
    EXPECT_FALSE(script.routes().match("post", "/form").has_value());
    EXPECT_EQ(dispatch(script, "GET", "/none"), "nil");
    EXPECT_EQ(dispatch(script, "GET", "/p"), "nil");
    // The "/p" route has no parameters, and params is then an empty object, not nil.
    EXPECT_EQ(script.takeOutput(), "{}\n");
    // After a dispatch the value is gone again, although "/u/7" had set an id earlier.
    EXPECT_TRUE(script.interpreter().callValue("params").isNil());
    // keys() is sorted by text: "/none" comes before "/u/:id", which was registered first.
    EXPECT_EQ(script.routes().keys(), (std::vector<std::string>{"GET /none", "GET /p", "GET /u/:id",
                                                                "GET /u/:name", "POST /form"}));
}

// Middleware is called without arguments, in the order listed. Returning nothing or true lets the
// request go on; another value, even false or 0, becomes the answer and the body does not run.
TEST(Routes, Middleware) {
    struct Case {
        std::string_view declarations;
        std::string_view expected;
    };
    const Case cases[] = {
        {"func mw() { }", "body"},
        {"func mw() { return true }", "body"},
        {"func mw() { return false }", "false"},
        {"func mw() { return \"stop\" }", "stop"},
        {"func mw() { return {status_code: 302} }", "{status_code: 302}"},
        {"func mw() { return 0 }", "0"},
        {"func mw(x) { }", "3:28 Expected 1 argument(s) but got 0."},
        {"let mw = 5", "3:28 Middleware 'mw' must be a callable value."},
        {"func other() { }", "3:28 Undefined variable 'mw'."},
        {"func mw() { return missing }", "1:20 Undefined variable 'missing'."},
        {"func mw() { break }", "1:13 break may only be used inside a loop."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declarations);
        Script script;
        script.run(std::string(c.declarations) +
                   "\nfunc log() { print(\"log\") }\n"
                   "route \"/x\" middleware log, mw { return \"body\" }");
        EXPECT_EQ(dispatch(script, "GET", "/x"), c.expected);
        // log has printed in every case, so even an undefined "mw" is noticed only when its turn
        // comes at dispatch.
        EXPECT_EQ(script.takeOutput(), "log\n");
    }
}

TEST(Routes, BodyErrorsBecomeTheRouteReport) {
    Script script;
    script.run("\n\nroute \"/boom/:id\" {\n  let a = 1\n  return a / 0\n}\n"
               "route \"/jump\" { break }\n"
               "route \"/call\" { return helper() }\nfunc helper() { continue }\n",
               "app/main.hvx");
    // The report names the declared pattern, "/boom/:id", not the requested "/boom/1".
    EXPECT_EQ(dispatch(script, "GET", "/boom/1"),
              "[ERROR] Route: /boom/:id\nFile: app/main.hvx:5:12\nMessage: Division by zero.");
    EXPECT_EQ(dispatch(script, "GET", "/jump"),
              "[ERROR] Route: /jump\nFile: app/main.hvx:7:17\nMessage: break may only be used "
              "inside a loop.");
    // The position is that of the statement inside helper, while the route named is the one being
    // served.
    EXPECT_EQ(dispatch(script, "GET", "/call"),
              "[ERROR] Route: /call\nFile: app/main.hvx:9:17\nMessage: continue may only be used "
              "inside a loop.");
}

TEST(Routes, RequestValuesAreConstantsInTheBody) {
    Script script;
    // A let of params fails as a second definition in the same scope, and an assignment to request
    // fails as a change to a constant.
    script.run("route \"/a/:id\" { let params = 1 }\nroute \"/b\" { request = 2 }\n"
               "route \"/c\" { return request.name + \" \" + session.user }");
    // Set once on the interpreter, these values are still there for the third dispatch below.
    script.interpreter().setCallValue("request", Value(Object{{"name", Value("req")}}));
    script.interpreter().setCallValue("session", Value(Object{{"user", Value("ada")}}));
    EXPECT_EQ(dispatch(script, "GET", "/a/1"),
              "[ERROR] Route: /a/:id\nFile: app/main.hvx:1:22\nMessage: Variable 'params' is "
              "already defined in this scope.");
    EXPECT_EQ(
        dispatch(script, "GET", "/b"),
        "[ERROR] Route: /b\nFile: app/main.hvx:2:14\nMessage: Cannot reassign constant 'request'.");
    EXPECT_EQ(dispatch(script, "GET", "/c"), "req ada");
}

TEST(Routes, RoutesCaptureTheirScopeAndSourcePath) {
    Script script;
    // Each call of register gives its route a scope of its own, so "/b/x" returns "/b" and not the
    // prefix of the other call.
    script.run("func register(prefix) { route prefix + \"/x\" { return prefix } }\n"
               "register(\"/a\")\nregister(\"/b\")",
               "app/routes.hvx");
    EXPECT_EQ(dispatch(script, "GET", "/b/x"), "/b");
    EXPECT_EQ(script.routes().handlers().front()->sourcePath, "app/routes.hvx");
}

TEST(Components, LaterDeclarationReplacesEarlier) {
    Script script;
    // The second declaration is inside a block, yet it replaces the outer one: components are not
    // scoped to blocks. The name may be an identifier or a string.
    script.run("component Card { html { <p>one</p> } }\n"
               "{ component \"Card\" { html {<p>two</p>} } }");
    EXPECT_EQ(script.interpreter().findComponent("Card")->source, "<p>two</p>");
    EXPECT_EQ(script.interpreter().findComponent("Nav"), nullptr);
}

// A context runs on the frozen image without changing it: what it assigns,
// defines or declares is its own, and the image's values are shared, not
// copied.
TEST(ProgramImage, ContextsAreIsolatedFromTheImage) {
    Script image;
    image.run("let counter = 1\nconst shared = [1, 2]\n"
              "func read() { return counter }\n"
              "route \"/r\" { return read() }\ncomponent C { html {<i></i>} }");
    // The contexts below are built on the image after this call.
    image.interpreter().freeze();
    Script context(image);
    context.run("counter = 2\nlet added = 3\nroute \"/new\" { }\ncomponent D { html {<b></b>} }");
    // read() was defined in the image but sees the context's counter: 2 + 3 gives 5.
    EXPECT_EQ(context.eval("read() + added").toString(), "5");
    EXPECT_EQ(dispatch(context, "GET", "/r"), "2");
    EXPECT_TRUE(context.routes().match("GET", "/new").has_value());
    EXPECT_NE(context.interpreter().findComponent("C"), nullptr);
    EXPECT_NE(context.interpreter().findComponent("D"), nullptr);
    // The image's names and routes still count as defined in a context, so a second let or route
    // with the same key is refused.
    EXPECT_EQ(errorOf([&] { context.run("let counter = 4"); }),
              "1:5 Variable 'counter' is already defined in this scope.");
    EXPECT_EQ(errorOf([&] { context.run("route \"/r\" { }"); }),
              "1:1 Route 'GET /r' is already defined.");

    // Created after the first context made its changes, and still starts from the image's values.
    Script other(image);
    EXPECT_EQ(other.eval("read()").toString(), "1");
    EXPECT_EQ(errorOf([&] { other.eval("added"); }), "1:1 Undefined variable 'added'.");
    EXPECT_FALSE(other.routes().match("GET", "/new").has_value());
    EXPECT_EQ(other.interpreter().findComponent("D"), nullptr);
    EXPECT_EQ(image.eval("counter").toString(), "1");
    // Compares what the two asArray() calls point to, not the elements, so equality means that
    // both hold the same array.
    EXPECT_EQ(other.eval("shared").asArray(), image.eval("shared").asArray());
}

TEST(ProgramImage, ScopesCapturedAtLoadAreIsolatedToo) {
    Script image;
    // The tick() at load leaves the captured n at 1. Each context counts on from there with its
    // own n, so each gets 2 first.
    image.run("func counter() { let n = 0\n func next() { n = n + 1\n return n }\n return next }\n"
              "const tick = counter()\ntick()");
    image.interpreter().freeze();
    Script first(image);
    Script second(image);
    EXPECT_EQ(first.eval("tick()").toString(), "2");
    EXPECT_EQ(first.eval("tick()").toString(), "3");
    EXPECT_EQ(second.eval("tick()").toString(), "2");
}

TEST(ProgramImage, ContextsStartWithoutRequestState) {
    Script image;
    // The source path is carried over into a context; call values and host state start out empty.
    image.interpreter().setCurrentSourcePath("app/main.hvx");
    image.interpreter().freeze();
    Script context(image);
    EXPECT_TRUE(context.interpreter().callValue("request").isNil());
    EXPECT_EQ(context.interpreter().hostState(), nullptr);
    EXPECT_EQ(context.interpreter().currentSourcePath(), "app/main.hvx");
}

// Threads running contexts of one image at once each see only what they
// assigned themselves.
TEST(ProgramImage, ConcurrentContextsSeeOnlyTheirOwnAssignments) {
    Script image;
    // The loop puts time between writing value and reading it back, during which the other threads
    // write theirs.
    image.run("let value = 0\nfunc keep(v) { value = v\n let i = 0\n"
              " while (i < 200) { i = i + 1 }\n return value }");
    image.interpreter().freeze();
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    // One counter per thread, so no lock is needed; they are read only after the joins.
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                Script context(image);
                // Runs from 1 to 400 without repeats (t = 3, round = 99 gives 400), so a value
                // from another thread shows up, and so does the image's 0.
                const std::string mine = std::to_string(t * kRounds + round + 1);
                if (context.eval("keep(" + mine + ")").toString() != mine) ++mismatches[t];
                if (context.eval("value").toString() != mine) ++mismatches[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    EXPECT_EQ(image.eval("value").toString(), "0");
}

} // namespace
} // namespace halvix::server
