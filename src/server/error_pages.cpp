#include "server/error_pages.hpp"

#include "base/printable.hpp"
#include "base/text.hpp"
#include "lang/errors.hpp"
#include "platform/files.hpp"
#include "runtime/json.hpp"
#include "server/error_answers.hpp"

#include <algorithm>

namespace halvix::server {
namespace {

// Lines shown before and after the failing one.
constexpr std::int32_t kContextLines = 3;

// `pre span` must stay a block: appendExcerpt writes no newline between lines, so this rule alone
// puts each on a row of its own. Both `pre` and its spans need a monospace font and kept white
// space, or the caret drifts off its column.
constexpr std::string_view kStyle =
    "body{margin:0;font:15px/1.5 system-ui,sans-serif;color:#1f2933;background:#f8fafc}"
    "main{max-width:60rem;margin:2rem auto;padding:0 1.5rem}"
    "h1{font-size:1.25rem;color:#b42318;margin:0 0 .5rem}"
    ".message{font-size:1.1rem;font-weight:600;margin:0 0 1rem;white-space:pre-wrap}"
    ".where{font-family:ui-monospace,monospace;color:#52606d}"
    "pre{background:#fff;border:1px solid #d9e2ec;border-radius:6px;padding:.75rem 0;"
    "overflow:auto;font:13px/1.5 ui-monospace,monospace}"
    "pre span{display:block;padding:0 1rem;white-space:pre}"
    "pre .failing{background:#fde2e1}pre .caret{color:#b42318}"
    "dt{font-weight:600;margin-top:.5rem}dd{margin:0;font-family:ui-monospace,monospace}";

struct SourceLine {
    std::int32_t number;
    std::string text;
};

// The lines around `line` of the file, or none when it cannot be read.
std::vector<SourceLine> excerpt(const std::string& file, std::int32_t line) {
    std::vector<SourceLine> lines;
    if (file.empty() || line < 1) return lines;
    std::string text;
    try {
        text = platform::readWholeFileOr(file, "");
    } catch (const std::exception&) {
        return lines;
    }
    const std::int32_t first = std::max(1, line - kContextLines);
    std::int32_t number = 1;
    std::size_t start = 0;
    while (start <= text.size() && number <= line + kContextLines) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (number >= first) {
            std::string_view content = std::string_view(text).substr(start, end - start);
            // A file with CRLF endings would otherwise carry a stray return into the JSON text and
            // the page.
            if (content.ends_with('\r')) content.remove_suffix(1);
            lines.push_back({number, std::string(content)});
        }
        if (end == text.size()) break;
        start = end + 1;
        ++number;
    }
    return lines;
}

std::string where(const RequestFailure& failure) {
    if (failure.file.empty()) return {};
    return failure.file + ":" + std::to_string(failure.line) + ":" + std::to_string(failure.column);
}

HttpResponse failurePage(std::string body, std::string_view contentType) {
    HttpResponse response;
    setStatus(response, 500);
    response.content_type = std::string(contentType);
    response.body = std::move(body);
    return response;
}

// Parts that are unknown leave their key out instead of holding an empty value, so a reader must
// test for the key. The excerpt is passed in, so one read of the file serves whichever page is
// built.
Object factsOf(const RequestFailure& failure, const std::vector<SourceLine>& lines) {
    Object facts;
    facts.emplace("error", Value(failure.message));
    if (!failure.file.empty()) {
        facts.emplace("file", Value(failure.file));
        facts.emplace("line", Value(failure.line));
        facts.emplace("column", Value(failure.column));
    }
    if (!failure.route.empty()) facts.emplace("route", Value(failure.route));
    Array source;
    for (const SourceLine& line : lines) {
        Object entry;
        entry.emplace("line", Value(line.number));
        entry.emplace("text", Value(line.text));
        source.emplace_back(std::move(entry));
    }
    if (!source.empty()) facts.emplace("source", Value(std::move(source)));
    return facts;
}

std::string jsonFailure(const RequestFailure& failure, const HttpRequest& request,
                        const std::vector<SourceLine>& lines) {
    Object facts = factsOf(failure, lines);
    // Added here and not in factsOf, because failureFacts has no request to describe.
    facts.emplace("request", Value(requestLine(request)));
    return toJson(Value(std::move(facts)));
}

void appendExcerpt(std::string& page, const RequestFailure& failure,
                   const std::vector<SourceLine>& lines) {
    if (lines.empty()) return;
    const std::size_t width = std::to_string(lines.back().number).size();
    page += "<pre>";
    for (const SourceLine& line : lines) {
        const bool failing = line.number == failure.line;
        std::string number = std::to_string(line.number);
        number.insert(0, width - number.size(), ' ');
        // The escaped ">" shows as one character, so both markers take two columns and the text
        // lines up.
        page += failing ? "<span class=\"failing\">&gt; " : "<span>  ";
        page += number + " | ";
        appendEscapedHtml(page, line.text);
        page += "</span>";
        if (failing) {
            // The 5 is the two-column marker plus the three of " | ". With width 2 and column 5
            // that makes 7 + 4 = 11 spaces, which puts the caret under the fifth character. Column
            // 0 is held at the first character. A change to the line prefix above must change this
            // sum too.
            page += "<span class=\"caret\">" + std::string(width + 5, ' ') +
                    std::string(static_cast<std::size_t>(std::max(failure.column - 1, 0)), ' ') +
                    "^</span>";
        }
    }
    page += "</pre>";
}

// The message, place, route, source and request line can hold markup or quote the request, so each
// goes through appendEscapedHtml; a new field needs the same.
std::string htmlFailure(const RequestFailure& failure, const HttpRequest& request,
                        const std::vector<SourceLine>& lines) {
    std::string page = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
                       "<title>500 Internal Server Error</title><style>";
    page += kStyle;
    page += "</style></head><body><main><h1>500 Internal Server Error</h1>"
            "<p class=\"message\">";
    appendEscapedHtml(page, failure.message);
    page += "</p>";
    if (const std::string place = where(failure); !place.empty()) {
        page += "<p class=\"where\">";
        appendEscapedHtml(page, place);
        page += "</p>";
    }
    appendExcerpt(page, failure, lines);
    page += "<dl>";
    if (!failure.route.empty()) {
        page += "<dt>Route</dt><dd>";
        appendEscapedHtml(page, failure.route);
        page += "</dd>";
    }
    page += "<dt>Request</dt><dd>";
    appendEscapedHtml(page, requestLine(request));
    page += "</dd></dl></main></body></html>";
    return page;
}

} // namespace

RequestFailure describeFailure(const std::exception& error) {
    RequestFailure failure;
    // This first account stays only for a HalvixError that is not a RouteError; the other two
    // branches replace it.
    failure.report = describeError(error);
    // Tested before HalvixError, so an error that is both keeps its route. The page shows
    // message() alone, while the report takes the fuller what().
    if (const auto* route = dynamic_cast<const RouteError*>(&error)) {
        failure.message = route->message();
        failure.file = route->file();
        failure.line = route->line();
        failure.column = route->column();
        failure.route = route->route();
        failure.report = route->what();
    } else if (const auto* language = dynamic_cast<const HalvixError*>(&error)) {
        failure.message = language->what();
        // A span without a file leaves the place empty, and with it the excerpt. The name is
        // copied, so the failure can outlive the error.
        if (const SourceSpan& span = language->span(); span.file != nullptr) {
            failure.file = *span.file;
            failure.line = span.startLine;
            failure.column = span.startColumn;
        }
    } else {
        // A host's message can quote the request or a script too.
        failure.message = error.what();
        failure.report = printable(failure.message);
    }
    return failure;
}

Value failureFacts(const RequestFailure& failure) {
    return Value(factsOf(failure, excerpt(failure.file, failure.line)));
}

HttpResponse developmentErrorPage(const RequestFailure& failure, const HttpRequest& request) {
    const std::vector<SourceLine> lines = excerpt(failure.file, failure.line);
    HttpResponse response =
        asksForJson(request) ? failurePage(jsonFailure(failure, request, lines), kJsonContentType)
                             : failurePage(htmlFailure(failure, request, lines), kHtmlContentType);
    response.error = failure.report;
    response.errorMessage = failure.message;
    return response;
}

HttpResponse productionErrorPage(const std::string& reference) {
    return failurePage("<h1>500 Internal Server Error</h1><p>" + std::string(kFailureMessage) +
                           "</p><p>Reference: " + reference + "</p>",
                       kHtmlContentType);
}

std::string requestLine(const HttpRequest& request) {
    return request.method + " " + request.target + " " + request.version;
}

} // namespace halvix::server
