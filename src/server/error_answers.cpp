#include "server/error_answers.hpp"

#include "base/printable.hpp"
#include "lang/errors.hpp"
#include "runtime/json.hpp"
#include "server/http_text.hpp"
#include "server/script_request.hpp"

namespace halvix::server {
namespace {

// The media type of a header value: before any parameter or next type,
// without blanks.
std::string_view firstMediaType(std::string_view value) {
    return trimBlanks(value.substr(0, value.find_first_of(",;")));
}

// Text a client chose, escaped and marked as markup, so that an error view
// prints it safely whether or not its project escapes by default.
Value escapedForView(std::string_view text) { return Value::markup(escapeHtml(text)); }

Value requestFacts(const HttpRequest& request) {
    Object facts;
    facts.emplace("method", escapedForView(request.method));
    facts.emplace("path", escapedForView(request.path));
    facts.emplace("target", escapedForView(request.target));
    return Value(std::move(facts));
}

Object errorFacts(const HttpResponse& page, const ErrorContext& context) {
    Object facts;
    facts.emplace("status", Value(static_cast<std::int64_t>(page.status_code)));
    facts.emplace("message", Value(std::string(context.message)));
    for (const auto& [name, value] : context.extra) facts.insert_or_assign(name, value);
    return facts;
}

std::string jsonError(const HttpResponse& page, const ErrorContext& context) {
    Object answer;
    answer.emplace("error", Value(errorFacts(page, context)));
    return toJson(Value(std::move(answer)));
}

// The view's page in place of the built-in one, when the project has a
// view for the status and it renders.
void renderView(HttpResponse& page, const ErrorContext& context) {
    Object data = errorFacts(page, context);
    data.insert_or_assign("message", escapedForView(context.message));
    data.emplace("request", requestFacts(*context.request));
    try {
        if (std::optional<std::string> body =
                context.views->renderErrorView(page.status_code, Value(std::move(data)))) {
            page.body = std::move(*body);
        }
    } catch (const std::exception& error) {
        page.warnings.push_back(
            "Error view errors/" + std::to_string(page.status_code) +
            ".hvx failed, the built-in page was sent: " + printable(error.what()));
    }
}

Value abortRoute(Interpreter& interpreter, const std::vector<Value>& arguments,
                 const SourceSpan& span) {
    if (arguments.empty() || arguments.size() > 2) {
        throw RuntimeError("abort() accepts a status and an optional message.", span);
    }
    const Value& status = arguments[0];
    if (!status.isInteger() || status.asInteger() < 400 || status.asInteger() > 599) {
        throw RuntimeError("abort() expects an error status from 400 to 599.", span);
    }
    if (arguments.size() == 2 && !arguments[1].isString()) {
        throw RuntimeError("abort() message must be a string.", span);
    }
    if (requestState(interpreter) == nullptr) {
        throw RuntimeError("abort() ends a route; no request is being answered here.", span);
    }
    const auto code = static_cast<std::int32_t>(status.asInteger());
    throw HttpError(code, arguments.size() == 2 ? arguments[1].asString()
                                                 : std::string(reasonPhraseFor(code)));
}

} // namespace

void defineAbortBuiltin(Interpreter& interpreter) {
    interpreter.defineNative("abort", std::nullopt, abortRoute, Interpreter::Replaceable::Yes);
}

bool asksForJson(const HttpRequest& request) {
    return equalsIgnoringCase(firstMediaType(findHeader(request, "accept")), "application/json") ||
           equalsIgnoringCase(firstMediaType(findHeader(request, "content-type")),
                              "application/json");
}

HttpResponse errorAnswer(HttpResponse page, const ErrorContext& context) {
    if (context.request == nullptr) return page;
    if (asksForJson(*context.request)) {
        page.content_type = std::string(kJsonContentType);
        page.body = jsonError(page, context);
    } else if (context.views != nullptr) {
        renderView(page, context);
    }
    return page;
}

HttpResponse errorAnswer(std::int32_t status, std::string_view message, const HttpRequest& request,
                         const ErrorViews* views) {
    return errorAnswer(errorPage(status, message), {message, &request, views});
}

HttpResponse readingErrorAnswer(std::int32_t status, std::string_view message,
                                const HttpRequest* head) {
    return errorAnswer(errorPage(status, message), {message, head, nullptr});
}

HttpResponse notFoundAnswer(const HttpRequest& request, const ErrorViews* views) {
    return errorAnswer(notFoundPage(request.method, request.path),
                       {notFoundMessage(request.method, request.path), &request, views});
}

} // namespace halvix::server
