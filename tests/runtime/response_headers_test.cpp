#include "runtime/response_headers.hpp"

#include "support/script.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvix {
namespace {

using test::expectPrograms;
using test::Script;

// A call refused at its closing parenthesis, the end of its one line.
struct Refusal {
    std::string source;
    std::string message;
};

void expectRefusals(std::initializer_list<Refusal> cases) {
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.source);
        Script script;
        EXPECT_EQ(script.report(c.source),
                  "1:" + std::to_string(c.source.size()) + " " + c.message);
    }
}

TEST(ResponseHeaders, HeaderSetsOneHeaderOnACopy) {
    expectPrograms({
        // Any value is first the 200 page a route returning it answers.
        {"let r = header(\"<p>hi</p>\", \"Cache-Control\", \"no-store\")\n"
         "print(r.status_code, r.content_type, r.body, r.headers)",
         "200 text/html; charset=utf-8 <p>hi</p> {Cache-Control: no-store}\n"},
        {"print(header(nil, \"X-A\", 1).headers, header(nil, \"X-A\", 1.5).headers)",
         "{X-A: 1} {X-A: 1.5}\n"},
        // The argument is unchanged; a name in another case is replaced.
        {"let a = header(json([]), \"X-Mode\", \"a\")\n"
         "let b = header(a, \"x-mode\", \"b\\tc\")\n"
         "print(a.headers, b.headers, b.status_code)",
         "{X-Mode: a} {x-mode: b\tc} 200\n"},
        {"print(header(redirect(\"/in\"), \"Vary\", \"Cookie\").headers)",
         "{Location: /in, Vary: Cookie}\n"},
    });
}

TEST(ResponseHeaders, HeaderRefusesHostileNamesAndValues) {
    const std::string tokenRule = "' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~.";
    const std::string serverOwn = "': the server writes Content-Length, Transfer-Encoding, "
                                  "Connection, Date and X-Request-Id itself.";
    const std::string controls = "header() value must not contain line breaks or control "
                                 "characters.";
    expectRefusals({
        {"header(nil, \" X-A\", \"1\")", "Response header name ' X-A" + tokenRule},
        {"header(nil, \"X-A:\", \"1\")", "Response header name 'X-A:" + tokenRule},
        {"header(nil, url_decode(\"X%0D%0AY\"), \"1\")",
         "Response header name 'X\r\nY" + tokenRule},
        {"header(nil, \"\", \"1\")", "Response header name '" + tokenRule},
        {"header(nil, \"X-A\", url_decode(\"a%0D%0ASet-Cookie:%20x=1\"))", controls},
        {"header(nil, \"X-A\", url_decode(\"a%0Ab\"))", controls},
        {"header(nil, \"X-A\", url_decode(\"a%00\"))", controls},
        {"header(nil, \"X-A\", url_decode(\"a%7F\"))", controls},
        {"header(nil, \"Content-Length\", 5)", "header() cannot set 'Content-Length" + serverOwn},
        {"header(nil, \"transfer-encoding\", \"chunked\")",
         "header() cannot set 'transfer-encoding" + serverOwn},
        {"header(nil, \"Connection\", \"close\")", "header() cannot set 'Connection" + serverOwn},
        {"header(nil, \"Date\", \"x\")", "header() cannot set 'Date" + serverOwn},
        {"header(nil, \"X-Request-Id\", \"x\")", "header() cannot set 'X-Request-Id" + serverOwn},
        {"header(nil, \"set-cookie\", \"a=1\")",
         "header() cannot set Set-Cookie: use set_cookie(), which checks the cookie and "
         "keeps the server's own."},
        {"header(nil, 1, \"x\")",
         "header() expects a response, a header name string, and a value."},
        {"header(nil, \"X-A\", [1])", "header() value must be a string or a number."},
        {"header(nil, \"X-A\", nil)", "header() value must be a string or a number."},
        {"header(nil, \"X-A\")", "Expected 3 argument(s) but got 2."},
    });
}

TEST(ResponseHeaders, SetCookieWritesOneSetCookieValueEach) {
    expectPrograms({
        {"print(set_cookie(nil, \"theme\", \"dark\").cookies)",
         "[theme=dark; Path=/; HttpOnly; SameSite=Lax]\n"},
        {"let r = set_cookie(json([], 201), \"a\", 1)\n"
         "let s = set_cookie(r, \"b\", \"x%3By\", {max_age: 3600, expires: 1700000000, path: "
         "\"/shop\", domain: \"example.com\", secure: true, http_only: false, same_site: "
         "\"Strict\"})\n"
         "print(r.cookies, r.status_code)\nprint(s.cookies)",
         "[a=1; Path=/; HttpOnly; SameSite=Lax] 201\n"
         "[a=1; Path=/; HttpOnly; SameSite=Lax, b=x%3By; Path=/shop; Domain=example.com; "
         "Max-Age=3600; Expires=Tue, 14 Nov 2023 22:13:20 GMT; SameSite=Strict; Secure]\n"},
        {"print(set_cookie(nil, \"a\", \"\", {same_site: \"None\", secure: true, path: \"\"})"
         ".cookies)",
         "[a=; HttpOnly; SameSite=None; Secure]\n"},
        {"print(delete_cookie(nil, \"cart\").cookies)",
         "[cart=; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
         "SameSite=Lax]\n"},
        {"print(delete_cookie(nil, \"cart\", {path: \"/shop\", secure: true}).cookies)",
         "[cart=; Path=/shop; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
         "SameSite=Lax; Secure]\n"},
    });
}

TEST(ResponseHeaders, SetCookieRefusesHostileNamesValuesAndOptions) {
    const std::string octets = "' has a byte its value cannot hold (a space, a control character, "
                               "'\"', ',', ';' or '\\'): encode the value with url_encode().";
    const std::string lifetimeOptions = "; its options are max_age, expires, path, domain, "
                                        "secure, http_only and same_site.";
    const std::string big(4092, 'v');
    expectRefusals({
        {"set_cookie(nil, \"a b\", \"1\")",
         "Cookie name 'a b' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"set_cookie(nil, \"a=b\", \"1\")",
         "Cookie name 'a=b' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"set_cookie(nil, url_decode(\"a%0D%0A\"), \"1\")",
         "Cookie name 'a\r\n' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"set_cookie(nil, \"\", \"1\")",
         "Cookie name '' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"set_cookie(nil, \"a\", \"x; Path=/admin\")", "Cookie 'a" + octets},
        {"set_cookie(nil, \"a\", url_decode(\"x%0D%0ASet-Cookie:%20b=1\"))", "Cookie 'a" + octets},
        {"set_cookie(nil, \"a\", \"two words\")", "Cookie 'a" + octets},
        {"set_cookie(nil, \"a\", \"\\\"q\\\"\")", "Cookie 'a" + octets},
        {"set_cookie(nil, \"a\", \"a,b\")", "Cookie 'a" + octets},
        {"set_cookie(nil, \"a\", \"a\\\\b\")", "Cookie 'a" + octets},
        {"set_cookie(nil, \"a\", url_decode(\"%00\"))", "Cookie 'a" + octets},
        {"set_cookie(nil, \"abcd\", \"" + big + "\" + \"v\")",
         "Cookie 'abcd' is 4097 bytes; a cookie's name and value may hold at most 4096."},
        {"set_cookie(nil, \"a\", \"1\", {maxage: 1})",
         "set_cookie() does not know the option 'maxage'" + lifetimeOptions},
        {"set_cookie(nil, \"a\", \"1\", {max_age: \"1\"})",
         "set_cookie() option max_age must be an integer number of seconds."},
        {"set_cookie(nil, \"a\", \"1\", {expires: -1})",
         "set_cookie() option expires must be Unix seconds, an integer from 0 to "
         "253402300799."},
        {"set_cookie(nil, \"a\", \"1\", {expires: 253402300800})",
         "set_cookie() option expires must be Unix seconds, an integer from 0 to "
         "253402300799."},
        {"set_cookie(nil, \"a\", \"1\", {path: \"/; Domain=evil\"})",
         "set_cookie() option path must be a string without ';' or control characters."},
        {"set_cookie(nil, \"a\", \"1\", {path: url_decode(\"/%0D%0AX:%201\")})",
         "set_cookie() option path must be a string without ';' or control characters."},
        {"set_cookie(nil, \"a\", \"1\", {domain: 1})",
         "set_cookie() option domain must be a string without ';' or control characters."},
        {"set_cookie(nil, \"a\", \"1\", {secure: \"yes\"})",
         "set_cookie() option secure must be true or false."},
        {"set_cookie(nil, \"a\", \"1\", {http_only: 0})",
         "set_cookie() option http_only must be true or false."},
        {"set_cookie(nil, \"a\", \"1\", {same_site: \"lax\"})",
         "set_cookie() option same_site must be \"Lax\", \"Strict\" or \"None\"."},
        {"set_cookie(nil, \"a\", \"1\", {same_site: \"None\"})",
         "set_cookie() option same_site \"None\" needs secure: true; browsers drop such a "
         "cookie without it."},
        {"set_cookie(nil, \"a\", \"1\", [])", "set_cookie() options must be an object."},
        {"set_cookie(nil, \"a\")",
         "set_cookie() expects a response, a cookie name, a value, and optional options."},
        {"set_cookie(nil, 1, \"a\")", "set_cookie() cookie name must be a string."},
        {"set_cookie(nil, \"a\", true)", "set_cookie() value must be a string or a number."},
        {"delete_cookie(nil, \"a\", {max_age: 1})",
         "delete_cookie() does not know the option 'max_age'; its options are path, "
         "domain, secure, http_only and same_site."},
        {"delete_cookie(nil, \"a b\")",
         "Cookie name 'a b' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"delete_cookie(nil)",
         "delete_cookie() expects a response, a cookie name, and optional options."},
    });
}

// 4096 bytes of name and value pass; one more, or a 5000-byte value, does not.
TEST(ResponseHeaders, TheSizeLimitIsNameAndValueTogether) {
    Script script;
    const Value made = script.eval("set_cookie(nil, \"abcd\", \"" + std::string(4092, 'v') + "\")");
    EXPECT_EQ(made.asObject()->at("cookies").asArray()->at(0).asString().size(),
              4096U + std::string("; Path=/; HttpOnly; SameSite=Lax").size() + 1);
    expectRefusals({
        {"set_cookie(nil, \"a\", \"" + std::string(5000, 'v') + "\")",
         "Cookie 'a' is 5001 bytes; a cookie's name and value may hold at most 4096."},
    });
}

TEST(ResponseHeaders, ServerCookiesAreRefusedByThePolicy) {
    Script script;
    defineCookieBuiltins(script.interpreter(), {true, {"HALVIX_SESSION"}});
    EXPECT_EQ(script.eval("set_cookie(nil, \"a\", \"1\")").asObject()->at("cookies").toString(),
              "[a=1; Path=/; HttpOnly; SameSite=Lax; Secure]");
    EXPECT_EQ(script.eval("set_cookie(nil, \"a\", \"1\", {secure: false})")
                  .asObject()
                  ->at("cookies")
                  .toString(),
              "[a=1; Path=/; HttpOnly; SameSite=Lax]");
    const std::string own = "Cookie 'HALVIX_SESSION' is the server's own: the session and CSRF "
                            "cookies stay the server's.";
    EXPECT_EQ(test::errorOf([&] { script.eval("set_cookie(nil, \"HALVIX_SESSION\", \"x\")"); }),
              "1:38 " + own);
    EXPECT_EQ(test::errorOf([&] { script.eval("delete_cookie(nil, \"HALVIX_SESSION\")"); }),
              "1:36 " + own);
}

TEST(ResponseHeaders, SetCookieValuesAreCheckedAgain) {
    const CookiePolicy policy{false, {"HALVIX_SESSION"}};
    const struct {
        std::string_view line;
        std::string_view refusal;
    } cases[] = {
        {"a=1; Path=/; HttpOnly", ""},
        {"a=", ""},
        {"a", "Response cookie 'a' does not start with name=value."},
        {"a b=1", "Cookie name 'a b' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~."},
        {"a=1\r\nX-Evil: 1", "Cookie 'a' has a byte its value cannot hold (a space, a control "
                             "character, '\"', ',', ';' or '\\'): encode the value with "
                             "url_encode()."},
        {"a=1; Path=/\r\nX-Evil: 1",
         "Cookie 'a' has attributes with a line break or control character."},
        {"HALVIX_SESSION=x", "Cookie 'HALVIX_SESSION' is the server's own: the session and CSRF "
                             "cookies stay the server's."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(setCookieRefusal(c.line, policy).value_or(""), c.refusal);
    }
}

TEST(ResponseHeaders, AProgramsOwnFunctionsReplaceThem) {
    expectPrograms({
        {"func header(a, b, c) { return a + b + c }\n"
         "func set_cookie(a) { return a }\n"
         "print(header(1, 2, 3), set_cookie(\"x\"))",
         "6 x\n"},
        {"let delete_cookie = 1\nprint(delete_cookie)", "1\n"},
    });
}

} // namespace
} // namespace halvix
