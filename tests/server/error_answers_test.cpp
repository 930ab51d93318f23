// The error answers' decisions: which methods a path allows, which
// clients take JSON, how an answer is made, and abort()'s checks.
#include "support/script.hpp"

#include "runtime/json.hpp"
#include "server/error_answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace halvix::server {
namespace {

using test::errorOf;
using test::Script;

HttpRequest requestWith(std::string_view headers, std::string_view body = "") {
    return parseHttpRequest("POST /x HTTP/1.1\r\nHost: t\r\n" + std::string(headers) +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            std::string(body));
}

// A JSON text as the answers write it.
std::string asJson(std::string_view text) { return toJson(parseJson(text)); }

TEST(ErrorAnswers, AllowedMethodsOfAPath) {
    Script script;
    script.run("route \"/items\" { }\n"
               "route \"/items\" method delete { }\n"
               "route \"/items/:id\" method patch { }\n"
               "route \"/items/:id\" method put { }\n"
               "route \"/form\" method post { }\n");
    struct Case {
        std::string_view path;
        std::string_view allowed;
    };
    const Case cases[] = {
        {"/items", "GET, HEAD, DELETE"},
        {"/items/", "GET, HEAD, DELETE"},
        {"/items/7", "PUT, PATCH"},
        {"/items/a%20b", "PUT, PATCH"},
        {"/items/%zz", ""}, // a segment that does not decode matches nothing
        {"/form", "POST"},
        {"/nowhere", ""},
        {"/items/7/x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(script.routes().allowedMethods(std::string(c.path)), c.allowed);
    }
}

TEST(ErrorAnswers, WhichClientsTakeJson) {
    struct Case {
        std::string_view headers;
        std::string_view body;
        bool json;
    };
    const Case cases[] = {
        {"Accept: application/json\r\n", "", true},
        {"Accept: APPLICATION/JSON\r\n", "", true},
        {"Accept: application/json;q=0.9\r\n", "", true},
        {"Accept:  application/json , text/html\r\n", "", true},
        {"Accept: text/html, application/json\r\n", "", false},
        {"Accept: */*\r\n", "", false},
        {"Accept: application/jsonx\r\n", "", false},
        {"Accept: application/json-patch+json\r\n", "", false},
        {"", "", false},
        {"Content-Type: application/json\r\n", "{}", true},
        {"Content-Type: application/json; charset=utf-8\r\n", "{}", true},
        {"Content-Type: text/plain\r\n", "{}", false},
        {"Accept: text/html\r\nContent-Type: application/json\r\n", "{}", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.headers) + std::string(c.body));
        EXPECT_EQ(asksForJson(requestWith(c.headers, c.body)), c.json);
    }
}

TEST(ErrorAnswers, JsonKeepsTheStatusHeadersAndLogLines) {
    HttpResponse page = errorPage(405, "Method <DELETE> is not allowed.");
    page.headers.emplace_back("Allow", "GET, HEAD");
    page.error = "logged";
    const HttpRequest json = requestWith("Accept: application/json\r\n");
    const HttpResponse answer = errorAnswer(page, {"Method <DELETE> is not allowed.", &json});
    EXPECT_EQ(answer.status_code, 405);
    EXPECT_EQ(answer.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(answer.body,
              asJson(R"({"error":{"status":405,"message":"Method <DELETE> is not allowed."}})"));
    ASSERT_EQ(answer.headers.size(), 1U);
    EXPECT_EQ(answer.headers[0].second, "GET, HEAD");
    EXPECT_EQ(answer.error, "logged");

    // A page for a head that could not be read, and one for an HTML client,
    // stay as they are.
    const HttpRequest html = requestWith("Accept: text/html\r\n");
    for (const HttpRequest* request : {static_cast<const HttpRequest*>(nullptr), &html}) {
        const HttpResponse same = errorAnswer(page, {"m", request});
        EXPECT_EQ(same.body, page.body);
        EXPECT_EQ(same.content_type, page.content_type);
    }
}

// Views that answer for 404 only, and fail for 500.
class TestViews final : public ErrorViews {
public:
    std::optional<std::string> renderErrorView(std::int32_t status,
                                               const Value& data) const override {
        if (status == 500) throw std::runtime_error("broken\nview");
        if (status != 404) return std::nullopt;
        return toJson(data);
    }
};

TEST(ErrorAnswers, ViewsGetTheFactsAndFallBackWithAWarning) {
    const TestViews views;
    const HttpRequest request = parseHttpRequest("GET /p?q=1 HTTP/1.1\r\nHost: t\r\n\r\n");
    const HttpResponse found = errorAnswer(404, "Gone.", request, &views);
    EXPECT_EQ(found.status_code, 404);
    EXPECT_EQ(found.body, asJson(R"({"status":404,"message":"Gone.","request":)"
                                 R"({"method":"GET","path":"/p","target":"/p?q=1"}})"));
    EXPECT_TRUE(found.warnings.empty());

    const HttpResponse failed = errorAnswer(500, "Oops.", request, &views);
    EXPECT_EQ(failed.body, errorPage(500, "Oops.").body);
    ASSERT_EQ(failed.warnings.size(), 1U);
    EXPECT_EQ(failed.warnings[0],
              "Error view errors/500.hvx failed, the built-in page was sent: broken\\nview");
    EXPECT_EQ(errorAnswer(403, "No.", request, &views).body, errorPage(403, "No.").body);
}

TEST(ErrorAnswers, AbortChecksItsArguments) {
    struct Case {
        std::string_view source;
        std::string_view error;
    };
    const Case cases[] = {
        {"abort()", "1:7 abort() accepts a status and an optional message."},
        {"abort(404, \"a\", \"b\")", "1:20 abort() accepts a status and an optional message."},
        {"abort(399)", "1:10 abort() expects an error status from 400 to 599."},
        {"abort(600)", "1:10 abort() expects an error status from 400 to 599."},
        {"abort(\"404\")", "1:12 abort() expects an error status from 400 to 599."},
        {"abort(404.0)", "1:12 abort() expects an error status from 400 to 599."},
        {"abort(404, 5)", "1:13 abort() message must be a string."},
        {"abort(404)", "1:10 abort() ends a route; no request is being answered here."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        Script script;
        defineAbortBuiltin(script.interpreter());
        EXPECT_EQ(errorOf([&] { script.run(c.source); }), c.error);
    }
}

} // namespace
} // namespace halvix::server
