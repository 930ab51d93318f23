// Flash messages and old input as a browser meets them: the real binary on
// 127.0.0.1, a form that fails validation, the redirect, the page after it
// and a reload.
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace halvix {
namespace {

namespace fs = std::filesystem;
using test::writeFile;

const char* kRoutes = R"(
route "/signup" { return view("signup.hvx") }
route "/signup" method post {
  let email = request.form("email")
  if (!contains(email, "@")) {
    session.flash("error", "Please enter a valid e-mail address.")
    session.flash_input()
    return redirect("/signup")
  }
  session.flash("notice", "Welcome, " + email + "!")
  return redirect("/signup")
}
route "/flash" { return session.flash(request.query("key"), request.query("value")) }
route "/read" { return [session.flash(request.query("key")), old("email", "none")] }
route "/number-key" { return session.flash(1, "x") }
route "/function" { return session.flash("f", len) }
route "/three" { return session.flash("a", "b", "c") }
route "/old-number" { return old(1) }
route "/old-none" { return old() }
)";

const char* kLayout =
    R"({% if session.flash("notice") %}<p class="notice">{{ session.flash("notice") }}</p>{% end %}
{% if session.flash("error") %}<p class="error">{{ session.flash("error") }}</p>{% end %}
{{ content }})";

const char* kSignup = R"(extend "layout.hvx"
<form method="post"><input type="hidden" name="_csrf" value="{{ request.csrf() }}">
<input name="email" value="{{ old("email") }}"><input name="password" value="{{ old("password") }}"></form>)";

// One response's parts.
struct Reply {
    std::string text;

    [[nodiscard]] std::string status() const { return test::statusOf(text); }
    [[nodiscard]] std::string body() const { return test::bodyOf(text); }
    // The value of the first header line of `name`, or "".
    [[nodiscard]] std::string header(const std::string& name) const {
        const std::string start = "\r\n" + name + ": ";
        const std::size_t at = text.find(start);
        if (at == std::string::npos || at > text.find("\r\n\r\n")) return "";
        const std::size_t from = at + start.size();
        return text.substr(from, text.find("\r\n", from) - from);
    }
    [[nodiscard]] bool has(const std::string& part) const {
        return text.find(part) != std::string::npos;
    }
};

std::string cookieValue(const std::string& setCookie) {
    return setCookie.substr(0, setCookie.find(';'));
}

std::string formEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 15];
        }
    }
    return encoded;
}

class Flash : public ::testing::Test {
protected:
    Flash() {
        writeFile(root_ / "app/main.hvx", kRoutes);
        writeFile(root_ / "views/layout.hvx", kLayout);
        writeFile(root_ / "views/signup.hvx", kSignup);
        writeFile(root_ / "halvix.config.json",
                  R"({"open_browser": false, "live_reload": false, "autoescape": true})");
        test::ServingHalvix serving = test::serveHalvix({"start"}, root_);
        server_ = std::move(serving.process);
        port_ = serving.port;
    }

    // A request as a browser sends it: the cookies it holds, which every
    // Set-Cookie of the reply updates.
    Reply send(const std::string& method, const std::string& target, const std::string& body = "") {
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!cookies_.empty()) request += "Cookie: " + cookies_ + "\r\n";
        if (!body.empty()) {
            request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n";
        }
        Reply reply{test::exchange(port_, request + "\r\n" + body)};
        const std::string setCookie = reply.header("Set-Cookie");
        if (!setCookie.empty()) keep(cookieValue(setCookie));
        return reply;
    }

    // The CSRF token of the sign-up form as the visitor sees it now.
    std::string token() {
        const std::string body = send("GET", "/signup").body();
        const std::string start = "name=\"_csrf\" value=\"";
        const std::size_t from = body.find(start) + start.size();
        return body.substr(from, body.find('"', from) - from);
    }

    Reply submit(const std::string& email, const std::string& password) {
        return send("POST", "/signup",
                    "_csrf=" + token() + "&email=" + formEncode(email) +
                        "&password=" + formEncode(password));
    }

    void keep(const std::string& cookie) {
        const std::string name = cookie.substr(0, cookie.find('=') + 1);
        std::string kept;
        std::size_t from = 0;
        while (from < cookies_.size()) {
            std::size_t end = cookies_.find("; ", from);
            if (end == std::string::npos) end = cookies_.size();
            const std::string part = cookies_.substr(from, end - from);
            if (!part.starts_with(name)) kept += (kept.empty() ? "" : "; ") + part;
            from = end + 2;
        }
        cookies_ = kept + (kept.empty() ? "" : "; ") + cookie;
    }

    test::TempDir dir_;
    fs::path root_ = fs::canonical(dir_.path());
    std::unique_ptr<test::RunningProcess> server_;
    std::uint16_t port_ = 0;
    std::string cookies_;
};

TEST_F(Flash, AFailedFormShowsItsMessageAndInputOnceAfterTheRedirect) {
    ASSERT_NE(port_, 0);
    const Reply refused = submit("ada.example.com", "s3cret");
    EXPECT_EQ(refused.status(), "HTTP/1.1 302 Found");
    EXPECT_EQ(refused.header("Location"), "/signup");

    const Reply shown = send("GET", "/signup");
    EXPECT_TRUE(shown.has("<p class=\"error\">Please enter a valid e-mail address.</p>"))
        << shown.text;
    EXPECT_TRUE(shown.has("<input name=\"email\" value=\"ada.example.com\">")) << shown.text;
    EXPECT_TRUE(shown.has("<input name=\"password\" value=\"\">")) << shown.text;
    EXPECT_FALSE(shown.has("s3cret"));

    const Reply reloaded = send("GET", "/signup");
    EXPECT_FALSE(reloaded.has("class=\"error\"")) << reloaded.text;
    EXPECT_TRUE(reloaded.has("<input name=\"email\" value=\"\">")) << reloaded.text;

    EXPECT_EQ(submit("ada@example.com", "s3cret").status(), "HTTP/1.1 302 Found");
    EXPECT_TRUE(send("GET", "/signup").has("<p class=\"notice\">Welcome, ada@example.com!</p>"));
    EXPECT_FALSE(send("GET", "/signup").has("Welcome"));
}

// What a visitor types comes back as text in the page, escaped, and never
// reaches a header; keys of any bytes are kept apart.
TEST_F(Flash, HostileInputStaysText) {
    ASSERT_NE(port_, 0);
    struct Case {
        const char* name;
        std::string email;
        std::string shown;
    };
    const Case cases[] = {
        {"markup", "\"><script>alert(1)</script>",
         "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"header break", "a\r\nSet-Cookie: evil=1", "a\r\nSet-Cookie: evil=1"},
        {"bytes", "caf\xc3\xa9 \xff\x01", "caf\xc3\xa9 \xff\x01"},
        {"long", std::string(20000, 'x'), std::string(20000, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reply refused = submit(c.email, "");
        EXPECT_EQ(refused.status(), "HTTP/1.1 302 Found");
        EXPECT_EQ(refused.header("Set-Cookie").find("evil"), std::string::npos);
        const Reply shown = send("GET", "/signup");
        EXPECT_TRUE(shown.has("<input name=\"email\" value=\"" + c.shown + "\">"));
        EXPECT_EQ(shown.header("Set-Cookie").find("evil"), std::string::npos);
    }
    const char* keys[] = {"%0D%0A", "_flash", "values", "input", "%00", "%FF"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        EXPECT_EQ(send("GET", std::string("/flash?value=v&key=") + key).body(), "v");
        EXPECT_EQ(send("GET", std::string("/read?key=") + key).body(), "[v, none]");
        EXPECT_EQ(send("GET", std::string("/read?key=") + key).body(), "[nil, none]");
    }
}

TEST_F(Flash, MisuseIsALocatedError) {
    ASSERT_NE(port_, 0);
    struct Case {
        const char* target;
        const char* message;
    };
    const Case cases[] = {
        {"/number-key", "session.flash() expects a string key."},
        {"/function", "session.flash() cannot store functions."},
        {"/three", "session.flash() accepts a key, or a key and a value."},
        {"/old-number", "old() expects a field name string."},
        {"/old-none", "old() accepts a field name, or a name and a default."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply failed = send("GET", c.target);
        EXPECT_EQ(failed.status(), "HTTP/1.1 500 Internal Server Error");
        EXPECT_TRUE(failed.has(c.message)) << failed.body();
        EXPECT_TRUE(failed.has("app/main.hvx")) << failed.body();
    }
}

} // namespace
} // namespace halvix
