// Request handling end to end: a project on disk, the web application,
// the HTTP server on a loopback port and raw requests.
#include "server/web_application.hpp"

#include "base/text.hpp"
#include "runtime/json.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/server_thread.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace halvix::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::writeFile;

// A response split into its parts. Headers stay a list in the order they arrived, duplicates
// included, because tests count the Set-Cookie lines and look one header up by its position; a map
// would lose both.
struct Reply {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Compares names with their case, so a caller has to spell a header as the server sends it. A
    // header that is absent gives an empty list, which is how tests check that something was not
    // sent.
    [[nodiscard]] std::vector<std::string> all(std::string_view name) const {
        std::vector<std::string> values;
        for (const auto& [headerName, value] : headers) {
            if (headerName == name) values.push_back(value);
        }
        return values;
    }
    // The value the Set-Cookie header of `name` gives, or "".
    [[nodiscard]] std::string cookie(std::string_view name = "HALVIX_SESSION") const {
        // The "=" belongs to the prefix so that a longer name with the same start does not match.
        // In "HALVIX_SESSION=abc; Path=/" the prefix has 15 characters and the semicolon is at 18,
        // so the value is the 3 characters from 15. Without a semicolon the length is huge and
        // substr stops at the end of the line. A cookie being cleared gives "" just as a missing
        // one does.
        const std::string prefix = std::string(name) + "=";
        for (const std::string& line : all("Set-Cookie")) {
            if (line.starts_with(prefix)) {
                return line.substr(prefix.size(), line.find(';') - prefix.size());
            }
        }
        return "";
    }
    [[nodiscard]] std::string csrfCookie() const { return cookie("HALVIX_CSRF"); }
};

// Cuts the text at the first blank line, reads the status line and then the headers from the part
// before it, and takes the rest as the body without comparing it to Content-Length. Text with no
// blank line is all head and leaves the body empty.
Reply parseReply(const std::string& text) {
    Reply reply;
    const std::size_t headEnd = text.find("\r\n\r\n");
    std::istringstream head(text.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream status(line);
    std::string version;
    status >> version >> reply.status;
    // The phrase may hold spaces, as "Internal Server Error" does, so the rest of the line is read
    // rather than one word. A status line without a phrase leaves reason empty, hence the check
    // before back().
    std::getline(status >> std::ws, reply.reason);
    if (!reply.reason.empty() && reply.reason.back() == '\r') reply.reason.pop_back();
    while (std::getline(head, line)) {
        // getline splits at the line feed alone, so the carriage return of the line end is still
        // there and would become part of the header's value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(": ");
        // The value starts after the colon and its space: "Location: /x" has its colon at 8, so
        // the name is the first 8 characters and the value begins at 10.
        reply.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    if (headEnd != std::string::npos) reply.body = text.substr(headEnd + 4);
    return reply;
}

const char* kRoutes = R"(
route "/hello/:name" { return "<h1>Hello " + params.name + "</h1>" }
route "/token" { return request.csrf_token }
route "/submit" method post { return "posted " + request.form("name") }
route "/submit" method delete { return "deleted" }
route "/json" method post { return request.json() }
route "/status" { return status(201, {a: 1}) }
route "/custom" { return {__halvix_response: true, status_code: 299, body: [1]} }
route "/custom-reason" { return {__halvix_response: true, status_code: 299, reason_phrase: "Odd"} }
route "/redirect" { session.set("n", 1)
  return redirect("/x") }
route "/nothing" { }
route "/number" { return 42 }
route "/query" { return request.query("a") + "|" + request.query("missing") + "|" + len(request.query_data) }
route "/bad-query" { return request.query(1) }
route "/json-info" method post { return [request.json_valid, request.json_error, request.json_data] }
route "/json-array" method post { return request.json() }
route "/set" { return [session.set("n", 1), session.set("n", 2)] }
route "/get" { return session.get("n") }
route "/delete" { return [session.delete("n"), session.delete("n")] }
route "/store-function" { session.set("f", len) }
route "/store-list" { let list = [1, [2]]
  session.set("list", list)
  return session.get("list") }
route "/upload" method post { let f = request.file("doc")
  return [f.name, f.size, request.file("nothing"), len(request.files_data)] }
route "/fails" { return 1 / 0 }
route "/colours" { const colours = {red: 1}
  return colours[request.query("name")] }
route "/method" { return request.method() + " " + request.path + " " + request.target }
route "/method-argument" { return request.method(1) }
route "/marked" { return {__halvix_request: true, method: "PUT"}.method() }
route "/marked-without-method" { return {__halvix_request: true, method: 1}.method() }
route "/verify" { return [verify_csrf(request.query("t")), verify_csrf(""), verify_csrf(request.csrf_token)] }
route "/verify-number" { return verify_csrf(1) }
route "/login" { session.set("user", request.query("user"))
  session.regenerate()
  return session.id }
route "/user" { return session.get("user") }
route "/logout" { session.destroy()
  return session.get("user") }
route "/id" { return session.id }
route "/form" { return view("form.hvx", {csrf: request.csrf()}) }
route "/same-token" { return request["csrf_token"] == request.csrf() }
route "/upload-path" method post { return request.file("doc").path }
route "/framing" { return {__halvix_response: true, body: "four", headers: {"Content-Length": "999", "transfer-encoding": "chunked", "Connection": "keep-alive", "X-Kept": "yes"}} }
route "/no-content" { return status(204, "HELLO") }
route "/not-modified" { return status(304, "HELLO") }
route "/reset" { return status(205, "HELLO") }
route "/switch" { return status(101, "") }
route "/code" { return {__halvix_response: true, status_code: int(request.query("c"))} }
route "/header" { return {__halvix_response: true, headers: json_parse(request.query("h"))} }
func refuse() { return status(403, "admins only") }
route "/guarded-upload" method post middleware refuse { return request.file("doc").path }
route "/ignores-body" method post { return "ignored" }
route "/body" method post { return [len(request.body), request.form("note"), request.file("doc").size] }
route "/upload-fails" method post { let f = request.file("doc")
  return 1 / 0 }
route "/delete" method post { return delete_file(request.form("path")) }
route "/keep-one" method post { let files = request.files_data
  delete_file(files[1].path)
  return files[0].path }
route "/signin" method post { session.regenerate()
  session.set("user", request.form("user"))
  return request.csrf() }
route "/header-number" { return request.header(1) }
route "/cookie-nil" { return request.cookie(nil) }
route "/accepts-word" { return request.accepts("json") }
route "/accepts-parameters" { return request.accepts("text/html; q=1") }
)";

class Handling : public test::ProjectFolderTest {
protected:
    // The script and the view have to be on disk before serve() loads the application. Every test
    // starts with the default configuration and calls serve() again if it needs another.
    Handling() {
        writeFile(root_ / "app/main.hvx", kRoutes);
        writeFile(root_ / "views/form.hvx", "<input name=\"_csrf\" value=\"{{ csrf }}\">");
        serve("{}");
    }

    // Serves the project with this configuration (its limits too),
    // replacing what served.
    void serve(const std::string& configuration) {
        thread_.reset();
        server_.reset();
        application_ = std::make_unique<WebApplication>(
            (root_ / "app").string(), (root_ / "views").string(), (root_ / "public").string(), in_,
            out_, DebugDumps{}, parseJson(configuration));
        application_->load();
        server_ = std::make_unique<HttpServer>(
            *application_, 0,
            [this](const HttpRequest&, const HttpResponse& response) {
                const std::lock_guard lock(mutex_);
                errors_.push_back(response.error);
            },
            4, 0, test::loopbackSettings(application_->serverSettings()));
        thread_ = std::make_unique<test::ServerThread>(*server_);
    }

    // Writes the request by hand, so a test decides on every header but Host and Content-Length.
    // The cookie argument is the session id alone; the CSRF cookie, or several cookies in one
    // line, go into extraHeaders, where each line has to end with its own line break. An empty
    // body sends no Content-Length.
    Reply send(const std::string& method, const std::string& target, const std::string& cookie = "",
               const std::string& extraHeaders = "", const std::string& body = "") {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
        if (!cookie.empty()) request += "Cookie: HALVIX_SESSION=" + cookie + "\r\n";
        request += extraHeaders;
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        return parseReply(test::exchange(server_->listeningPort(), request));
    }

    // A fresh session and its CSRF token.
    std::pair<std::string, std::string> session() {
        // The first request starts the session, and the second has to send its id: asked without
        // one, /token would answer with a token signed for a CSRF cookie, 64 characters long, and
        // not with the session's 32.
        const std::string id = send("GET", "/id").cookie();
        return {id, send("GET", "/token", id).body};
    }

    // Returns a copy made under the lock, so the caller can use it while workers go on adding.
    // Before the first report it is "".
    std::string lastError() {
        const std::lock_guard lock(mutex_);
        return errors_.empty() ? "" : errors_.back();
    }

    // Streams cannot be copied, so the application works on these two; declared before it, they
    // are destroyed after it.
    std::istringstream in_;
    std::ostringstream out_;
    // Before the server, so they outlive its workers, which write them.
    std::mutex mutex_;
    std::vector<std::string> errors_;
    // Members are destroyed from the last to the first: the thread, then the server it runs, then
    // the application the server calls. Moving one of these three lines would leave a running part
    // with a destroyed one.
    std::unique_ptr<WebApplication> application_;
    std::unique_ptr<HttpServer> server_;
    std::unique_ptr<test::ServerThread> thread_;
};

// Sessions start when a request needs one, and a response carries at
// most one session cookie. Viewing a form needs none: its token is signed
// for a CSRF cookie of its own.
TEST_F(Handling, SessionCookies) {
    // The route reads its parameter and nothing else, so there is no cookie of either kind and the
    // store stays empty.
    const Reply anonymous = send("GET", "/hello/ann");
    EXPECT_EQ(anonymous.body, "<h1>Hello ann</h1>");
    EXPECT_TRUE(anonymous.all("Set-Cookie").empty());
    EXPECT_EQ(application_->sessionStore().size(), 0U);

    const Reply form = send("GET", "/form");
    const std::string csrf = form.csrfCookie();
    EXPECT_EQ(csrf.size(), 32U);
    EXPECT_EQ(form.all("Set-Cookie"),
              std::vector<std::string>{"HALVIX_CSRF=" + csrf + "; Path=/; HttpOnly; SameSite=Lax"});
    // No closing quote is looked for because the token goes on after the cookie's value: it is
    // that value followed by a signature.
    EXPECT_NE(form.body.find("value=\"" + csrf), std::string::npos);
    EXPECT_EQ(send("GET", "/same-token").body, "true");
    EXPECT_EQ(application_->sessionStore().size(), 0U);

    const Reply started = send("GET", "/id");
    const std::string id = started.cookie();
    EXPECT_EQ(id.size(), 32U);
    EXPECT_EQ(
        started.all("Set-Cookie"),
        std::vector<std::string>{"HALVIX_SESSION=" + id + "; Path=/; HttpOnly; SameSite=Lax"});
    EXPECT_EQ(application_->sessionStore().size(), 1U);

    // Known sessions get no cookie again; the token is the session's.
    const Reply again = send("GET", "/token", id);
    EXPECT_TRUE(again.all("Set-Cookie").empty());
    EXPECT_EQ(again.body.size(), 32U);
    // With a session the form shows the session's token in place of a signed one, and both ways to
    // ask for it within a request agree.
    EXPECT_NE(send("GET", "/form", id).body.find(again.body), std::string::npos);
    EXPECT_EQ(send("GET", "/same-token", id).body, "true");

    // An unknown id is ignored until the request needs a session.
    const std::string unknown(32, 'z');
    EXPECT_TRUE(send("GET", "/hello/bob", unknown).all("Set-Cookie").empty());
    const Reply renewed = send("GET", "/id", unknown);
    EXPECT_EQ(renewed.cookie().size(), 32U);
    EXPECT_NE(renewed.cookie(), unknown);

    // The first HALVIX_SESSION piece wins; the others are ignored.
    const Reply pieces = send("GET", "/token", "",
                              "Cookie: a=1; HALVIX_SESSION=" + id + " ; HALVIX_SESSION=def\r\n");
    EXPECT_TRUE(pieces.all("Set-Cookie").empty());
    EXPECT_EQ(pieces.body, again.body);
}

TEST_F(Handling, SessionsRegenerateAndEnd) {
    const auto [before, token] = session();
    // The route stores the user first and moves the session afterwards, so reading "ada" under the
    // new id shows that the data went along, and the empty answer under the old id shows that
    // nothing stayed behind.
    const Reply login = send("GET", "/login?user=ada", before);
    EXPECT_EQ(login.all("Set-Cookie").size(), 1U);
    const std::string after = login.cookie();
    EXPECT_EQ(login.body, after);
    EXPECT_NE(after, before);
    EXPECT_EQ(send("GET", "/user", after).body, "ada");
    EXPECT_EQ(send("GET", "/user", before).body, "");
    // The token did not move with the data: whoever planted the session
    // knew it.
    EXPECT_EQ(send("DELETE", "/submit", after, "X-CSRF-Token: " + token + "\r\n").status, 403);
    // Asking for a token gives the moved session a new one, and the same DELETE that was refused
    // with the old token now runs.
    const std::string renewed = send("GET", "/token", after).body;
    EXPECT_EQ(renewed.size(), 32U);
    EXPECT_NE(renewed, token);
    EXPECT_EQ(send("DELETE", "/submit", after, "X-CSRF-Token: " + renewed + "\r\n").body,
              "deleted");

    // Within the request that destroys it the session already reads as empty. The answer clears
    // the cookie with an empty value and Max-Age=0, and the last two requests show that the old id
    // and its token are of no more use, even from a client that kept them.
    const Reply logout = send("GET", "/logout", after);
    EXPECT_EQ(logout.body, "");
    EXPECT_EQ(
        logout.all("Set-Cookie"),
        std::vector<std::string>{"HALVIX_SESSION=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0"});
    EXPECT_EQ(send("GET", "/user", after).body, "");
    EXPECT_EQ(send("DELETE", "/submit", after, "X-CSRF-Token: " + renewed + "\r\n").status, 403);
}

// A visitor without a session logs in with the token of the form it was
// shown; the page the log-in renders carries the session's new token, the
// CSRF cookie gets a new value, and the form's token stops working.
TEST_F(Handling, ALogInReplacesTheTokenOfTheFormBeforeIt) {
    const Reply form = send("GET", "/token");
    const std::string planted = form.csrfCookie();
    const std::string form_ =
        "Content-Type: application/x-www-form-urlencoded\r\nCookie: HALVIX_CSRF=" + planted +
        "\r\n";
    // The route moves the session before it calls request.csrf(), so its answer is the token of
    // the new session. In the other order the page would show a token that stops working with this
    // very answer.
    const Reply login = send("POST", "/signin", "", form_, "_csrf=" + form.body + "&user=ada");
    ASSERT_EQ(login.status, 200);
    const std::string id = login.cookie();
    const std::string cookie = login.csrfCookie();
    EXPECT_EQ(cookie.size(), 32U);
    EXPECT_NE(cookie, planted);
    EXPECT_EQ(login.body, send("GET", "/token", id).body); // the session's token
    EXPECT_NE(login.body, form.body);

    // Puts the cookies into one header as given, so a test can send the session, the CSRF cookie
    // or both, and returns just the status.
    const auto post = [&](const std::string& cookies, const std::string& token) {
        return send("POST", "/submit", "",
                    "Cookie: " + cookies + "\r\nX-CSRF-Token: " + token + "\r\n")
            .status;
    };
    const std::string session = "HALVIX_SESSION=" + id;
    // The form's old token is refused with the new CSRF cookie and also without one, while the
    // session's token needs no CSRF cookie at all.
    EXPECT_EQ(post(session + "; HALVIX_CSRF=" + cookie, form.body), 403);
    EXPECT_EQ(post(session, form.body), 403);
    EXPECT_EQ(post(session, login.body), 200);
    EXPECT_EQ(send("GET", "/user", id).body, "ada");
}

TEST_F(Handling, CsrfProtectsStateChanges) {
    const auto [id, token] = session();
    EXPECT_EQ(token.size(), 32U);
    const Reply missing = send("POST", "/submit", id);
    EXPECT_EQ(missing.status, 403);
    EXPECT_EQ(missing.body, "<h1>403 Forbidden</h1><p>Invalid or missing CSRF token.</p>");
    // Without a session nothing is created, and an empty token matches no
    // session that has none.
    const Reply anonymous = send("POST", "/submit");
    EXPECT_EQ(anonymous.status, 403);
    EXPECT_TRUE(anonymous.all("Set-Cookie").empty());
    // This session was started by /id and has not been asked for a token. If the empty header were
    // simply compared with what the session holds, two empty strings would match and the DELETE
    // would run.
    const std::string tokenless = send("GET", "/id").cookie();
    EXPECT_EQ(send("DELETE", "/submit", tokenless, "X-CSRF-Token: \r\n").status, 403);

    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    // The token may come in the header, in a form's _csrf field or in a JSON body's _csrf member.
    // An empty header does not hide a good field, as the second request shows.
    EXPECT_EQ(send("POST", "/submit", id, "X-CSRF-Token: " + token + "\r\n" + form, "name=A").body,
              "posted A");
    EXPECT_EQ(
        send("POST", "/submit", id, "X-CSRF-Token: \r\n" + form, "_csrf=" + token + "&name=B").body,
        "posted B");
    EXPECT_EQ(send("POST", "/submit", id, form, "_csrf=wrong&name=C").status, 403);
    const std::string json = "Content-Type: application/json\r\n";
    EXPECT_EQ(send("POST", "/json", id, json, "{\"_csrf\": \"" + token + "\"}").status, 200);
    // A _csrf member that is not a string counts as a wrong token, so the answer is 403 and not a
    // failure of the server.
    EXPECT_EQ(send("POST", "/json", id, json, "{\"_csrf\": 5}").status, 403);
    EXPECT_EQ(send("DELETE", "/submit", id).status, 403);
    EXPECT_EQ(send("DELETE", "/submit", id, "X-CSRF-Token: " + token + "\r\n").body, "deleted");
    // Another session's token does not work.
    const auto [otherId, otherToken] = session();
    EXPECT_EQ(send("DELETE", "/submit", id, "X-CSRF-Token: " + otherToken + "\r\n").status, 403);

    // verify_csrf() compares with the session's token, also one the
    // request has just created.
    EXPECT_EQ(send("GET", "/verify?t=" + token, id).body, "[true, false, true]");
    EXPECT_EQ(send("GET", "/verify?t=" + otherToken, id).body, "[false, false, true]");
    EXPECT_EQ(send("GET", "/verify?t=x").body, "[false, false, true]");
}

// A token signed for the visitor's CSRF cookie needs no session: the POST
// runs its route and the store stays empty. Only the token for the cookie
// the request sends passes.
TEST_F(Handling, SignedTokensPassOnlyWithTheirCookie) {
    const Reply visitor = send("GET", "/token");
    const Reply other = send("GET", "/token");
    const std::string cookie = visitor.csrfCookie();
    const std::string token = visitor.body;
    // The first 32 characters repeat the cookie's value and the other 32 are the signature, so the
    // server can check a token without having stored it.
    ASSERT_EQ(token.size(), 64U);
    EXPECT_EQ(token.substr(0, 32), cookie);
    std::string wrongMac = token;
    // Changes the last character into another one whatever it was: '0' becomes '1', anything else
    // becomes '0'. The length stays 64, so the case fails for its signature and not for its form.
    wrongMac.back() = wrongMac.back() == '0' ? '1' : '0';
    // Each case but the first breaks one thing. The last one changes cookie and token alike, so
    // the token still begins with the cookie's value and comparing those two would not be enough
    // to refuse it.
    const struct Case {
        const char* name;
        std::string cookie;
        std::string token;
        int status;
    } cases[] = {
        {"its own cookie", cookie, token, 200},
        {"no cookie", "", token, 403},
        {"another visitor's cookie", other.csrfCookie(), token, 403},
        {"another visitor's token", cookie, other.body, 403},
        {"a wrong MAC", cookie, wrongMac, 403},
        {"truncated", cookie, token.substr(0, 63), 403},
        {"the cookie's value alone", cookie, cookie, 403},
        {"extended", cookie, token + "0", 403},
        {"empty", cookie, "", 403},
        {"a cookie it did not issue", "Z" + cookie.substr(1), "Z" + token.substr(1), 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cookieLine =
            c.cookie.empty() ? "" : "Cookie: HALVIX_CSRF=" + c.cookie + "\r\n";
        const Reply reply =
            send("POST", "/submit", "", cookieLine + "X-CSRF-Token: " + c.token + "\r\n");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.cookie().empty());
    }
    EXPECT_EQ(application_->sessionStore().size(), 0U);

    // A cookie this program could not have issued is replaced when a page
    // needs a token.
    const Reply replaced = send("GET", "/token", "", "Cookie: HALVIX_CSRF=forged\r\n");
    EXPECT_EQ(replaced.csrfCookie().size(), 32U);
    EXPECT_TRUE(send("GET", "/token", "", "Cookie: HALVIX_CSRF=" + cookie + "\r\n")
                    .all("Set-Cookie")
                    .empty());
}

// The signing key is "secret_key" when configured, so tokens outlive a
// restart and are shared by instances with the same key; otherwise the
// process's own.
TEST_F(Handling, TheConfiguredSecretSignsTheTokens) {
    const std::string secret = R"({"secret_key": "0123456789abcdef0123456789abcdef"})";
    serve(secret);
    const Reply visitor = send("GET", "/token");
    // Made once under the first key and sent unchanged to each of the servers below, so just the
    // key can make the difference. The first case starts a new application with the same key, as a
    // restart would, and the last has no configured key at all.
    const std::string headers = "Cookie: HALVIX_CSRF=" + visitor.csrfCookie() +
                                "\r\nX-CSRF-Token: " + visitor.body + "\r\n";
    const struct Case {
        const char* configuration;
        int status;
    } cases[] = {
        {secret.c_str(), 200},
        {R"({"secret_key": "another secret, just as long as the first"})", 403},
        {"{}", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configuration);
        serve(c.configuration);
        EXPECT_EQ(send("POST", "/submit", "", headers).status, c.status);
    }

    const struct Refusal {
        const char* configuration;
        const char* message;
    } refusals[] = {
        {R"({"secret_key": "short"})", "Config field 'secret_key' must be at least 32 characters."},
        {R"({"secret_key": 12345})", "Config field 'secret_key' must be a string."},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.configuration);
        // serve() has to throw while it builds or loads the application. ADD_FAILURE marks the
        // test as failed if it returns, and the loop still tries the other configuration; a
        // std::runtime_error is then compared by its whole message.
        try {
            serve(refusal.configuration);
            ADD_FAILURE() << "served";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), refusal.message);
        }
    }
}

// 5,000 anonymous views of a form page leave nothing in the store, so the
// form an earlier visitor holds still posts, and so does the form of a
// visitor whose session holds a cart.
TEST_F(Handling, AFloodOfFormViewsLeavesEarlierFormsValid) {
    constexpr int kViews = 5000;
    const Reply early = send("GET", "/form");
    // The search finds the start of the attribute and its 7 characters are skipped, so at is the
    // token's first character and the next quote ends it.
    const std::size_t at = early.body.find("value=\"") + 7;
    const std::string token = early.body.substr(at, early.body.find('"', at) - at);
    const auto [cart, cartToken] = session();
    // /set writes into the session, so this visitor has data to lose, unlike the early one, who
    // holds nothing but a form and its cookie.
    ASSERT_EQ(send("GET", "/set", cart).status, 200);
    for (int i = 0; i < kViews; ++i) ASSERT_EQ(send("GET", "/form").status, 200) << i;
    // The one session is the cart's. Neither the early view nor the 5,000 after it left anything
    // that could push it out.
    EXPECT_EQ(application_->sessionStore().size(), 1U);
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    EXPECT_EQ(send("POST", "/submit", "",
                   form + "Cookie: HALVIX_CSRF=" + early.csrfCookie() + "\r\n",
                   "_csrf=" + token + "&name=early")
                  .body,
              "posted early");
    EXPECT_EQ(send("POST", "/submit", cart, form, "_csrf=" + cartToken + "&name=cart").body,
              "posted cart");
}

// A logged-in user (a session regenerate() moved and the application wrote
// to) stays logged in while more anonymous carts than the store holds push
// each other out.
TEST_F(Handling, AFloodOfAnonymousCartsLogsNoOneOut) {
    constexpr int kCarts = 4400;
    // The log-in starts from an existing session, so regenerate() really moves one, and the write
    // on the next line comes after the move. Both steps mark this session off from the carts.
    const std::string user = send("GET", "/login?user=ada", session().first).cookie();
    ASSERT_EQ(send("GET", "/set", user).status, 200);
    // The first cart is made apart to keep its id, and the loop starts at 1, so there are 4,400
    // carts in all. The store then stands exactly at its limit, which shows that it was full and
    // had to make room.
    const std::string firstCart = send("GET", "/set").cookie();
    for (int i = 1; i < kCarts; ++i) ASSERT_EQ(send("GET", "/set").status, 200) << i;
    EXPECT_EQ(application_->sessionStore().size(), SessionStore::kDefaultMaxSessions);
    EXPECT_EQ(send("GET", "/user", user).body, "ada");
    EXPECT_EQ(send("GET", "/get", firstCart).body, ""); // the oldest cart made room
}

TEST_F(Handling, ConvertsRouteResults) {
    const Reply created = send("GET", "/status");
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.reason, "Created");
    EXPECT_EQ(created.body, "{a: 1}");
    const Reply custom = send("GET", "/custom");
    EXPECT_EQ(custom.status, 299);
    EXPECT_EQ(custom.reason, ""); // no registered phrase
    EXPECT_EQ(custom.body, "[1]");
    EXPECT_EQ(send("GET", "/custom-reason").reason, "Odd");
    const Reply nothing = send("GET", "/nothing");
    EXPECT_EQ(nothing.status, 200);
    EXPECT_EQ(nothing.body, "");
    EXPECT_EQ(send("GET", "/number").body, "42");
    // The server frames every response itself, whatever a script says.
    const Reply framed = send("GET", "/framing");
    EXPECT_EQ(framed.body, "four");
    EXPECT_EQ(framed.all("Content-Length"), std::vector<std::string>{"4"});
    EXPECT_EQ(framed.all("Connection").size(), 1U);
    EXPECT_TRUE(framed.all("transfer-encoding").empty());
    EXPECT_EQ(framed.all("X-Kept"), std::vector<std::string>{"yes"});

    const Reply redirect = send("GET", "/redirect");
    EXPECT_EQ(redirect.status, 302);
    ASSERT_GE(redirect.headers.size(), 8U);
    EXPECT_EQ(redirect.headers[6], (std::pair<std::string, std::string>{"Location", "/x"}));
    EXPECT_EQ(redirect.all("Set-Cookie").size(), 1U); // one for the new session and its data
}

// On a kept connection the next response is read right after the head of
// an answer without content, so a body the route gave it is not sent.
TEST_F(Handling, AnswersWithoutContentKeepTheConnectionInStep) {
    // Keeps the connection open between requests, without which the replies after the first would
    // not come.
    serve(R"({"keep_alive_timeout": 10})");
    test::Client client(server_->listeningPort());
    const std::string get = " HTTP/1.1\r\nHost: test\r\n\r\n";
    // All six requests go out in one write and are answered in their order on the same connection.
    // Had the 204 sent its "HELLO", those bytes would stand before the next status line and the
    // next reply would not parse.
    client.send("GET /no-content" + get + "GET /hello/a" + get + "GET /not-modified" + get +
                "GET /reset" + get + "HEAD /no-content" + get + "GET /hello/b" + get);
    const struct Case {
        std::string_view status;
        std::string_view contentLength; // "" for none
        std::string_view body;
    } cases[] = {
        {"204 No Content", "", ""},   {"200 OK", "16", "<h1>Hello a</h1>"},
        {"304 Not Modified", "", ""}, {"205 Reset Content", "0", ""},
        {"204 No Content", "", ""},   {"200 OK", "16", "<h1>Hello b</h1>"},
    };
    // The heading around one letter has 16 bytes. A 205 states a length of 0, while 204 and 304
    // have no length, and Content-Type comes just with a body. The HEAD request gets the same head
    // as the GET.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const Reply reply = parseReply(client.receive());
        EXPECT_EQ(std::to_string(reply.status) + " " + reply.reason, c.status);
        const std::vector<std::string> lengths = reply.all("Content-Length");
        EXPECT_EQ(lengths.empty() ? "" : lengths.front(), c.contentLength);
        EXPECT_EQ(reply.all("Content-Type").empty(), c.body.empty());
        EXPECT_EQ(reply.body, c.body);
    }
}

// What HTTP does not let a route answer is the route's error, in the log
// with where it arose: the call of status(), or the route that returned a
// response object made by hand.
TEST_F(Handling, RefusesAnswersHttpDoesNotAllow) {
    // The route answers with the headers of this JSON object.
    const auto header = [](std::string_view json) { return "/header?h=" + percentEncode(json); };
    const struct Case {
        std::string target;
        std::string place;
        std::string message;
    } cases[] = {
        {"/switch", "50:40",
         "A route cannot answer with status 101; informational statuses belong to the server."},
        {"/code?c=103", "51:1",
         "A route cannot answer with status 103; informational statuses belong to the server."},
        {"/code?c=-1", "51:1",
         "A route cannot answer with status -1; status codes run from 100 "
         "to 599."},
        {"/code?c=1000", "51:1",
         "A route cannot answer with status 1000; status codes run from "
         "100 to 599."},
        {header(R"({" Content-Length": "5"})"), "52:1",
         "Response header name ' Content-Length' is not valid: a name is letters, digits and "
         "!#$%&'*+-.^_`|~."},
        {header(R"({"": "1"})"), "52:1",
         "Response header name '' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {header(R"({"X:Y": "1"})"), "52:1",
         "Response header name 'X:Y' is not valid: a name is letters, digits and "
         "!#$%&'*+-.^_`|~."},
        // The log line escapes what the name holds.
        {header(R"({"X\r\nY": "1"})"), "52:1",
         "Response header name 'X\\r\\nY' is not valid: a name is letters, digits and "
         "!#$%&'*+-.^_`|~."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = send("GET", c.target);
        EXPECT_EQ(reply.status, 500);
        // The report names the route without its query, so the target is cut at the question mark;
        // "/switch" has none and stays whole.
        const std::string route = c.target.substr(0, c.target.find('?'));
        EXPECT_EQ(lastError(), "[ERROR] Route: " + route + "\nFile: app/main.hvx:" + c.place +
                                   "\nMessage: " + c.message);
    }
    // The other side of both rules: 599 is the highest status a route may use, and a name may hold
    // punctuation from the list in the message. The header's number goes out as text.
    EXPECT_EQ(send("GET", "/code?c=599").status, 599);
    EXPECT_EQ(send("GET", header(R"({"X-Ok_1.a~": 1})")).all("X-Ok_1.a~"),
              std::vector<std::string>{"1"});
}

// A line break that a request put into a script's error message cannot
// start a log line of its own.
TEST_F(Handling, TheReportOfAFailureKeepsItsLines) {
    // Production writes its report with other lines around the message, so both forms are checked.
    for (const char* configuration : {"{}", R"({"env": "production"})"}) {
        SCOPED_TRACE(configuration);
        serve(configuration);
        EXPECT_EQ(
            send("GET", "/colours?name=x%0D%0A%5BROUTE%5D%20GET%20/admin%20-%3E%20200").status,
            500);
        const std::string error = lastError();
        // The decoded name holds a real line break followed by text in the shape of a log line.
        // The report has to show the break as the characters \r\n, backslashes included, so the
        // text stays on the message's line.
        EXPECT_NE(error.find("\nMessage: Object has no key 'x\\r\\n[ROUTE] GET /admin -> 200'."),
                  std::string::npos)
            << error;
        EXPECT_EQ(error.find("\n[ROUTE]"), std::string::npos) << error;
    }
}

TEST_F(Handling, RequestObject) {
    EXPECT_EQ(send("GET", "/query?a=%41+1&b=2").body, "A 1||2");
    EXPECT_EQ(send("GET", "/method?x#f").body, "GET /method /method?x#f");
    EXPECT_EQ(send("GET", "/marked").body, "PUT");
    const struct {
        const char* path;
        const char* message;
    } failures[] = {
        {"/method-argument", "request.method() does not accept arguments."},
        {"/marked-without-method", "Request object is missing its method value."},
        {"/verify-number", "verify_csrf() expects a token string."},
        {"/header-number", "request.header() expects one string header name."},
        {"/cookie-nil", "request.cookie() expects one string cookie name."},
        {"/accepts-word",
         "request.accepts() expects one media type string such as &quot;application/json&quot;."},
        {"/accepts-parameters",
         "request.accepts() expects one media type string such as &quot;application/json&quot;."},
    };
    for (const auto& failure : failures) {
        const Reply reply = send("GET", failure.path);
        EXPECT_EQ(reply.status, 500) << failure.path;
        EXPECT_NE(reply.body.find(failure.message), std::string::npos) << reply.body;
    }
    const Reply bad = send("GET", "/bad-query");
    EXPECT_EQ(bad.status, 500);
    EXPECT_NE(bad.body.find("Request lookup expects one string key."), std::string::npos);

    const auto [id, token] = session();
    const std::string json = "Content-Type: application/json\r\nX-CSRF-Token: " + token + "\r\n";
    EXPECT_EQ(send("POST", "/json-info", id, json, "{\"a\": 1}").body, "[true, , {a: 1}]");
    EXPECT_EQ(send("POST", "/json-info", id, json, "[1]").body, "[true, , nil]");
    EXPECT_EQ(send("POST", "/json-info", id, json, "{bad").body,
              "[false, Expected '\"' in JSON., nil]");
    const Reply array = send("POST", "/json-array", id, json, "[1]");
    EXPECT_EQ(array.status, 500);
    EXPECT_NE(array.body.find("request.json() expects the JSON body root to be an object."),
              std::string::npos);
    EXPECT_EQ(send("POST", "/json", id, "X-CSRF-Token: " + token + "\r\n", "").body, "{}");

    const std::string upload =
        "--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n\r\n"
        "12345\r\n--B--\r\n";
    EXPECT_EQ(
        send("POST", "/upload", id,
             "X-CSRF-Token: " + token + "\r\nContent-Type: multipart/form-data; boundary=B\r\n",
             upload)
            .body,
        "[a.txt, 5, nil, 1]");
}

// Files are written only for a request whose route asks for them, and a
// body is parsed only then: past the limits, a route that ignores the body
// still answers.
TEST_F(Handling, UploadsWaitForTheirRoute) {
    const auto [id, token] = session();
    const auto files = [](int count) {
        std::string body;
        for (int i = 0; i < count; ++i) {
            body += "--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.txt\"\r\n"
                    "\r\n12345\r\n";
        }
        return body + "--B--\r\n";
    };
    const std::string multipart = "Content-Type: multipart/form-data; boundary=B\r\n";
    const std::string withToken = multipart + "X-CSRF-Token: " + token + "\r\n";
    const struct {
        std::string method, target, headers;
        int count;
        int status;
    } refused[] = {
        {"POST", "/nowhere", withToken, 1, 404},
        {"GET", "/upload-path", withToken, 1, 405},
        {"POST", "/upload-path", multipart, 1, 403},
        {"TRACE", "/upload-path", withToken, 1, 405},
        {"POST", "/upload-path", withToken, 21, 413},
        {"POST", "/guarded-upload", withToken, 1, 403},
        {"POST", "/ignores-body", withToken, 21, 200},
        {"POST", "/upload-fails", withToken, 1, 500},
    };
    const fs::path uploads = root_ / "storage/uploads";
    for (const auto& c : refused) {
        SCOPED_TRACE(c.method + " " + c.target);
        EXPECT_EQ(send(c.method, c.target, id, c.headers, files(c.count)).status, c.status);
        EXPECT_FALSE(fs::exists(uploads) && !fs::is_empty(uploads));
    }

    const Reply stored = send("POST", "/upload-path", id, withToken, files(20));
    EXPECT_EQ(stored.status, 200);
    EXPECT_EQ(fs::path(stored.body).parent_path(), uploads);
    EXPECT_EQ(test::readFile(stored.body), "12345");
    EXPECT_EQ(std::distance(fs::directory_iterator(uploads), fs::directory_iterator()), 20);
}

// A route removes what it does not keep, and nothing else: delete_file
// reaches only the files directly in storage/uploads.
TEST_F(Handling, RoutesRemoveOnlyUploads) {
    const auto [id, token] = session();
    const std::string multipart =
        "X-CSRF-Token: " + token + "\r\nContent-Type: multipart/form-data; boundary=B\r\n";
    const std::string two =
        "--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a.txt\"\r\n\r\nkept\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b.txt\"\r\n\r\ngone\r\n"
        "--B--\r\n";
    // The route deletes the second file and returns the path of the first, so exactly one is left
    // and its content tells which.
    const Reply kept = send("POST", "/keep-one", id, multipart, two);
    ASSERT_EQ(kept.status, 200) << kept.body;
    const fs::path uploads = root_ / "storage/uploads";
    EXPECT_EQ(std::distance(fs::directory_iterator(uploads), fs::directory_iterator()), 1);
    EXPECT_EQ(test::readFile(kept.body), "kept");

    writeFile(root_ / "storage/secret.txt", "secret");
    writeFile(root_ / "outside.txt", "outside");
    // A path through this link starts inside the upload folder but ends at storage/secret.txt, and
    // the next link is a name in the folder that leads out of it. Comparing the text of the path
    // would let both through.
    fs::create_directory_symlink(root_ / "storage", uploads / "link-to-storage");
    fs::create_symlink(root_ / "outside.txt", uploads / "link-to-outside");
    fs::create_directory(uploads / "folder");
    const std::string form =
        "X-CSRF-Token: " + token + "\r\nContent-Type: application/x-www-form-urlencoded\r\n";
    const std::string refused = "delete_file() removes only files in storage/uploads.";
    const struct {
        std::string path, expected;
    } cases[] = {
        {"storage/uploads/../secret.txt", refused},
        {(root_ / "storage/secret.txt").string(), refused},
        {"app/main.hvx", refused},
        {"storage/uploads", refused},
        {"storage/uploads/folder", refused},
        {"storage/uploads/link-to-storage/secret.txt", refused},
        {"storage/uploads/link-to-outside", refused},
        {"/etc/passwd", refused},
        {"storage/uploads/never-stored.txt", "false"},
        {kept.body, "true"},
        {kept.body, "false"},
    };
    // The order of the last two cases matters: the stored file is deleted by the first, which
    // gives true, and is gone for the second, which gives false. A name that was not stored gives
    // false as well, where a path outside the folder fails the route.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Reply reply = send("POST", "/delete", id, form, "path=" + c.path);
        EXPECT_NE(reply.body.find(c.expected), std::string::npos) << reply.body;
    }
    // The refusal alone would not show that nothing was removed, so the files named above are
    // looked at as well.
    EXPECT_EQ(test::readFile(root_ / "storage/secret.txt"), "secret");
    EXPECT_EQ(test::readFile(root_ / "outside.txt"), "outside");
    EXPECT_TRUE(fs::exists(root_ / "app/main.hvx"));
}

// Descriptors of this process open on unnamed files of the body folder:
// the bodies waiting on disk.
std::size_t spooledBodies(const fs::path& folder) {
    // Relies on Linux: each entry of /proc/self/fd is a link to what the descriptor has open, and
    // for an unnamed file it still begins with the folder it was made in. The server runs in this
    // process, so its descriptors are among them.
    std::size_t count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd")) {
        // A worker may close a descriptor between the listing and the reading of its link. The
        // error code lets such an entry be passed over instead of throwing.
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.string().starts_with(folder.string())) ++count;
    }
    return count;
}

// A body past body_buffer_size waits in an unnamed file: the route reads it
// as any other, an upload is copied out of it whole, and the file goes with
// its request, also when the client leaves in the middle of the body.
TEST_F(Handling, LargeBodiesWaitOnDiskUntilTheirRequestEnds) {
    serve(R"({"body_buffer_size": 1024})");
    const fs::path folder = root_ / "storage/tmp";
    const auto [id, token] = session();
    std::string content(300 * 1024, '\0');
    // The pattern starts 0, 7, 14 and repeats after 251 bytes, which divides no usual block size,
    // so a lost or swapped block changes the content. In it 13 is followed by 20 and never by 10,
    // so it holds no line break that could begin a boundary.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    const std::string body =
        "--B\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.bin\"\r\n\r\n" +
        content + "\r\n--B--\r\n";
    const std::string headers =
        "X-CSRF-Token: " + token + "\r\nContent-Type: multipart/form-data; boundary=B\r\n";
    const Reply read = send("POST", "/body", id, headers, body);
    // The length is that of the whole body with its boundaries, and 307200 is 300 times 1024, the
    // upload alone.
    EXPECT_EQ(read.body, "[" + std::to_string(body.size()) + ", hi, 307200]");
    const Reply stored = send("POST", "/upload-path", id, headers, body);
    ASSERT_EQ(stored.status, 200) << stored.body;
    // A plain comparison, so that a mismatch does not print both 300 KiB of bytes.
    EXPECT_TRUE(test::readFile(stored.body) == content);
    // The client can have its reply before the worker has let go of the file, so the count is
    // polled rather than read once.
    EXPECT_TRUE(test::eventually([&] { return spooledBodies(folder) == 0; }));

    {
        test::Client leaving(server_->listeningPort());
        // Promises 1 MiB and sends 100 KiB, well past the buffer of 1024 bytes, so the server has
        // a file open and is still waiting. The end of the block destroys the client in the middle
        // of the body, and the file has to go although no route ran.
        leaving.send("POST /body HTTP/1.1\r\nHost: test\r\nContent-Length: 1048576\r\n\r\n" +
                     std::string(100 * 1024, 'x'));
        ASSERT_TRUE(test::eventually([&] { return spooledBodies(folder) == 1; }));
    }
    EXPECT_TRUE(test::eventually([&] { return spooledBodies(folder) == 0; }));
}

TEST_F(Handling, SessionObject) {
    const auto [id, token] = session();
    const Reply set = send("GET", "/set", id);
    // set() returns the value it stored, and the later one stays. A request that changes the
    // session sends the cookie again even for a known id, once however many changes it makes.
    EXPECT_EQ(set.body, "[1, 2]");
    EXPECT_EQ(set.all("Set-Cookie").size(), 1U);
    EXPECT_EQ(send("GET", "/get", id).body, "2");
    const Reply deleted = send("GET", "/delete", id);
    // delete() tells whether there was something to remove, so the second call on the same key
    // gives false.
    EXPECT_EQ(deleted.body, "[true, false]");
    EXPECT_EQ(deleted.all("Set-Cookie").size(), 1U);
    EXPECT_EQ(send("GET", "/get", id).body, "");

    EXPECT_EQ(send("GET", "/store-list", id).body, "[1, [2]]");
    // A function is refused when it is stored, so the route fails at that line and not later, when
    // the value would be read.
    const Reply function = send("GET", "/store-function", id);
    EXPECT_EQ(function.status, 500);
    EXPECT_NE(function.body.find("session.set() cannot store functions."), std::string::npos);
}

TEST_F(Handling, DevelopmentShowsWhatFailedAndWhere) {
    const Reply failed = send("GET", "/fails?x=1");
    EXPECT_EQ(failed.status, 500);
    const std::string report =
        "[ERROR] Route: /fails\nFile: app/main.hvx:27:27\nMessage: Division by zero.";
    EXPECT_EQ(lastError(), report);
    for (const std::string_view part :
         {"<p class=\"message\">Division by zero.</p>", "<p class=\"where\">app/main.hvx:27:27</p>",
          "<span>  25 | route &quot;/upload&quot; method post { let f = "
          "request.file(&quot;doc&quot;)"
          "</span>",
          "<span class=\"failing\">&gt; 27 | route &quot;/fails&quot; { return 1 / 0 }</span>"
          "<span class=\"caret\">       "
          "                          ^</span>",
          "<span>  30 | route &quot;/method&quot;",
          "<dt>Route</dt><dd>/fails</dd><dt>Request</dt><dd>GET /fails?x=1 HTTP/1.1</dd>"}) {
        EXPECT_NE(failed.body.find(part), std::string::npos) << part << "\n" << failed.body;
    }
    // The page shows its facts without a script of its own, so one found in it could come from
    // nowhere but the message.
    EXPECT_EQ(failed.body.find("<script"), std::string::npos);

    // The message quotes the request: it is text on the page.
    const Reply markup = send("GET", "/colours?name=%3Cscript%3Ealert(1)%3C/script%3E");
    EXPECT_EQ(markup.status, 500);
    EXPECT_NE(
        markup.body.find("Object has no key &#39;&lt;script&gt;alert(1)&lt;/script&gt;&#39;."),
        std::string::npos)
        << markup.body;
    EXPECT_EQ(markup.body.find("<script>"), std::string::npos);

    // A client that asks for JSON gets the same facts as JSON.
    const Reply json = send("GET", "/fails", "", "Accept: application/json\r\n");
    EXPECT_EQ(json.status, 500);
    const Value facts = parseJson(json.body);
    const Object& members = *facts.asObject();
    EXPECT_EQ(members.at("error").asString(), "Division by zero.");
    EXPECT_EQ(members.at("file").asString(), "app/main.hvx");
    EXPECT_EQ(members.at("line").asInteger(), 27);
    EXPECT_EQ(members.at("column").asInteger(), 27);
    EXPECT_EQ(members.at("route").asString(), "/fails");
    EXPECT_EQ(members.at("request").asString(), "GET /fails HTTP/1.1");
    EXPECT_EQ(members.at("source").asArray()->size(), 7U);
}

TEST_F(Handling, ProductionAnswersWithAReferenceThatTheLogRepeats) {
    serve(R"({"env": "production"})");
    const Reply failed = send("GET", "/fails?x=1");
    EXPECT_EQ(failed.status, 500);
    const std::size_t at = failed.body.find("Reference: ");
    ASSERT_NE(at, std::string::npos) << failed.body;
    const std::string reference = failed.body.substr(at + 11, 8);
    EXPECT_EQ(failed.body, "<h1>500 Internal Server Error</h1><p>The request could not be "
                           "completed.</p><p>Reference: " +
                               reference + "</p>");
    EXPECT_EQ(lastError(), "Reference: " + reference +
                               "\n[ERROR] Route: /fails\nFile: app/main.hvx:27:27\nMessage: "
                               "Division by zero.\nRequest: GET /fails?x=1 HTTP/1.1");
    const Reply json = send("GET", "/fails", "", "Accept: application/json\r\n");
    const Value facts = parseJson(json.body);
    const Object& error = *facts.asObject()->at("error").asObject();
    EXPECT_EQ(error.at("message").asString(), "The request could not be completed.");
    EXPECT_EQ(error.at("reference").asString().size(), 8U);
    EXPECT_NE(send("GET", "/fails").body, failed.body); // a new reference each time

    // show_errors overrides either default.
    serve(R"({"env": "production", "show_errors": true})");
    EXPECT_NE(send("GET", "/fails").body.find("app/main.hvx:27:27"), std::string::npos);
    serve(R"({"show_errors": false})");
    EXPECT_NE(send("GET", "/fails").body.find("Reference: "), std::string::npos);
}

TEST_F(Handling, ConcurrentRequestsOfOneSession) {
    const auto [id, token] = session();
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        // sessionId is a copy for each thread, while send() and the counter are shared, which is
        // why the counter is atomic. The threads count good answers and leave the check to the
        // test's own thread.
        clients.emplace_back([&, sessionId = id] {
            for (int i = 0; i < 10; ++i) {
                // Each request writes the same list and reads it back, so the order in which they
                // mix does not matter: any other body means that one request disturbed another.
                if (send("GET", "/store-list", sessionId).body == "[1, [2]]") ++good;
            }
        });
    }
    // All threads have to end before the count is read and before the objects they refer to go out
    // of scope. Four threads with ten requests each make 40.
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(good, 40);
}

} // namespace
} // namespace halvix::server
