/*
 * Runs small scripts and compares the resulting text to check routes, middleware, components and
 * interpreter snapshots. A typical test registers routes with Script::run and then calls dispatch,
 * which turns a returned value or a thrown error into one string, so a single comparison covers
 * both outcomes. The tables build a fresh Script per row, because registered routes stay in their
 * interpreter and could clash with a later row. Request state has to be set before the dispatch
 * that reads it, and printed output builds up until takeOutput collects it.
 */
#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvix {
namespace {

using test::errorOf;
using test::Script;

// errorOf gives "no error" when the lambda finishes, and only then does result hold the route's
// value. A route that is not found is reported at "1:1" because of the empty span passed here;
// failures inside a script keep their own position.
std::string dispatch(Script& script, const std::string& method, const std::string& path) {
    std::string result;
    const std::string error = errorOf([&] {
        result = script.interpreter().dispatchRoute(method, path, SourceSpan{}).toString();
    });
    return error == "no error" ? result : error;
}

// Duplicates are judged by the method plus the pattern as written. "GET /x" twice fails at the
// second declaration, while /u/:id and /u/:name register side by side although they match the same
// paths. A route without a method counts as GET.
TEST(Routes, RegistrationChecks) {
    struct Case {
        std::string_view source;
        // The position shows which part is blamed: 1:1 is the route statement, 1:7 the path
        // expression after it.
        std::string_view error;
    };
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

// Empty segments count for nothing, so //users//42 matches /users/:id, but a missing or extra
// segment does not. A lone ':' is a literal segment, not a parameter. Literal segments compare
// undecoded and by case, and a repeated parameter name keeps its last value: /p/1/2 on /p/:x/:x
// gives {x: 2}.
TEST(Routes, PathMatching) {
    struct Case {
        std::string_view pattern;
        std::string_view path;
        std::string_view result; // params as text, or "none"
    };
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
        const bool matches = c.result != "none";
        // hasRoute has to agree with dispatch, also for bad escapes: %zz, the cut-off %4 and %00
        // mean that the route does not match, not that an error of another kind appears.
        EXPECT_EQ(script.interpreter().hasRoute("GET", std::string(c.path)), matches);
        const std::string result = dispatch(script, "GET", std::string(c.path));
        EXPECT_EQ(result, matches ? std::string(c.result)
                                  : "1:1 No route matched 'GET " + std::string(c.path) + "'.");
    }
}

TEST(Routes, DispatchRules) {
    Script script;
    script.run("route \"/u/:id\" { return \"first \" + params.id }\n"
               "route \"/u/:name\" { return \"second\" }\n"
               "route \"/form\" method post { return \"posted\" }\n"
               "route \"/none\" { }\n"
               "route \"/p\" { print(params) }\n");
    // Both /u patterns fit this path; the one registered first answers.
    EXPECT_EQ(dispatch(script, "GET", "/u/7"), "first 7");
    EXPECT_EQ(dispatch(script, "POST", "/form"), "posted");
    // A declared `post` is stored as POST, but dispatch takes the method as given, so lower-case
    // "post" finds nothing.
    EXPECT_EQ(dispatch(script, "post", "/form"), "1:1 No route matched 'post /form'.");
    EXPECT_FALSE(script.interpreter().hasRoute("post", "/form"));
    EXPECT_EQ(dispatch(script, "GET", "/none"), "nil");
    EXPECT_EQ(dispatch(script, "GET", "/p"), "nil");
    EXPECT_EQ(script.takeOutput(), "{}\n");
    // Params last only as long as a dispatch: inside /p they were an empty object, and afterwards
    // they are nil, even though /u/7 had set an id.
    EXPECT_TRUE(script.interpreter().currentParams().isNil());
    // Keys come back sorted as text, not in order of registration: /u/:id was declared first and
    // is listed third.
    EXPECT_EQ(script.interpreter().routeKeys(),
              (std::vector<std::string>{"GET /none", "GET /p", "GET /u/:id", "GET /u/:name",
                                        "POST /form"}));
}

// Middleware runs before the body, in the order listed. A result of nil or true lets the request
// go on; another value, even false or 0, becomes the response and the body is skipped.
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
        // log is listed before mw, so it has printed even in the rows where mw stops the request
        // or fails.
        EXPECT_EQ(script.takeOutput(), "log\n");
    }
}

TEST(Routes, BodyErrorsBecomeTheRouteReport) {
    Script script;
    script.run("\n\nroute \"/boom/:id\" {\n  let a = 1\n  return a / 0\n}\n"
               "route \"/jump\" { break }\n"
               "route \"/call\" { return helper() }\nfunc helper() { continue }\n",
               "app/main.hvx");
    EXPECT_EQ(dispatch(script, "GET", "/boom/1"),
              "[ERROR] Route: /boom/:id\nFile: app/main.hvx:5:12\nMessage: Division by zero.");
    EXPECT_EQ(dispatch(script, "GET", "/jump"),
              "[ERROR] Route: /jump\nFile: app/main.hvx:7:17\nMessage: break may only be used "
              "inside a loop.");
    EXPECT_EQ(dispatch(script, "GET", "/call"),
              "[ERROR] Route: /call\nFile: app/main.hvx:9:17\nMessage: continue may only be used "
              "inside a loop.");
}

// The request values share the scope of the route body, so `let params` clashes instead of
// shadowing. They are bound at dispatch, which is why setting them after registration is enough.
TEST(Routes, RequestValuesAreConstantsInTheBody) {
    Script script;
    script.run("route \"/a/:id\" { let params = 1 }\nroute \"/b\" { request = 2 }\n"
               "route \"/c\" { return request.name + \" \" + session.user }");
    script.interpreter().setRequest(Value(Object{{"name", Value("req")}}));
    script.interpreter().setSession(Value(Object{{"user", Value("ada")}}));
    EXPECT_EQ(dispatch(script, "GET", "/a/1"),
              "[ERROR] Route: /a/:id\nFile: app/main.hvx:1:22\nMessage: Variable 'params' is "
              "already defined in this scope.");
    EXPECT_EQ(
        dispatch(script, "GET", "/b"),
        "[ERROR] Route: /b\nFile: app/main.hvx:2:14\nMessage: Cannot reassign constant 'request'.");
    EXPECT_EQ(dispatch(script, "GET", "/c"), "req ada");
}

// The path expression is evaluated when the declaration runs, so two calls of register give /a/x
// and /b/x, and each body keeps the prefix of its own call.
TEST(Routes, RoutesCaptureTheirScopeAndSourcePath) {
    Script script;
    script.run("func register(prefix) { route prefix + \"/x\" { return prefix } }\n"
               "register(\"/a\")\nregister(\"/b\")",
               "app/routes.hvx");
    EXPECT_EQ(dispatch(script, "GET", "/b/x"), "/b");
    EXPECT_EQ(script.interpreter().routes().ordered.front()->sourcePath, "app/routes.hvx");
}

// Components are not scoped: the one declared inside a block, with a quoted name, replaces the
// outer Card and is still there after the block ends.
TEST(Components, LaterDeclarationReplacesEarlier) {
    Script script;
    script.run("component Card { html { <p>one</p> } }\n"
               "{ component \"Card\" { html {<p>two</p>} } }");
    EXPECT_TRUE(script.interpreter().hasComponent("Card"));
    EXPECT_EQ(script.interpreter().componentSource("Card", {}), "<p>two</p>");
    EXPECT_EQ(errorOf([&] { (void)script.interpreter().componentSource("Nav", SourceSpan{}); }),
              "1:1 Unknown component 'Nav'.");
}

TEST(Snapshot, CopyIsIsolatedFromTheSource) {
    Script source;
    source.run("let counter = 1\nconst shared = [1, 2]\nconst alias = shared\n"
               "func read() { return counter }\n"
               "route \"/r\" { return read() }\ncomponent C { html {<i></i>} }");
    Script copy;
    source.interpreter().copySnapshotTo(copy.interpreter());

    copy.run("counter = 2\nlet added = 3\nroute \"/new\" { }");
    // read must close over the copied globals; if it still pointed at the source's scope, it would
    // return 1 here.
    EXPECT_EQ(copy.eval("read()").toString(), "2");
    EXPECT_EQ(source.eval("read()").toString(), "1");
    EXPECT_FALSE(source.interpreter().globals()->isDefined("added"));
    EXPECT_FALSE(source.interpreter().hasRoute("GET", "/new"));
    EXPECT_EQ(dispatch(copy, "GET", "/r"), "2");
    EXPECT_TRUE(copy.interpreter().hasComponent("C"));

    // Sharing survives inside the copy, but nothing is shared with the source.
    const Value copiedShared = copy.eval("shared");
    EXPECT_EQ(copiedShared.asArray(), copy.eval("alias").asArray());
    EXPECT_NE(copiedShared.asArray(), source.eval("shared").asArray());
    // The copy's built-ins and functions are its own.
    EXPECT_NE(copy.eval("print").asCallable(), source.eval("print").asCallable());
}

// The source has ticked once, so n is 1 at the time of the copy. From there the two counters
// advance apart: the copy reaches 3 while the source's next tick gives 2.
TEST(Snapshot, ClosuresPointAtCopiedScopes) {
    Script source;
    source.run("func counter() { let n = 0\n func next() { n = n + 1\n return n }\n return next }\n"
               "const tick = counter()\ntick()\n"
               "const nested = {list: [tick]}");
    Script copy;
    source.interpreter().copySnapshotTo(copy.interpreter());
    EXPECT_EQ(copy.eval("tick()").toString(), "2");
    EXPECT_EQ(copy.eval("tick()").toString(), "3");
    EXPECT_EQ(source.eval("tick()").toString(), "2");
    // The same function reached through an object is the same copy.
    EXPECT_EQ(copy.eval("nested.list[0]").asCallable(), copy.eval("tick").asCallable());
}

// The copy starts with request state of its own, which the snapshot has to clear. The source's
// token is not carried over, but its current source path is.
TEST(Snapshot, ResetsRequestState) {
    Script source;
    source.interpreter().setCsrfToken("token");
    source.interpreter().setCurrentSourcePath("app/main.hvx");
    Script copy;
    copy.interpreter().setRequest(Value(1));
    copy.interpreter().addResponseHeader("X", "1");
    source.interpreter().copySnapshotTo(copy.interpreter());
    EXPECT_TRUE(copy.interpreter().currentRequest().isNil());
    EXPECT_TRUE(copy.interpreter().takeResponseHeaders().empty());
    EXPECT_EQ(copy.interpreter().csrfToken(), "");
    EXPECT_EQ(copy.interpreter().currentSourcePath(), "app/main.hvx");
}

} // namespace
} // namespace halvix
