#include "server/http_response.hpp"

#include "server/http_date.hpp"
#include "server/http_text.hpp"

#include "base/http.hpp"
#include "base/printable.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace halvix::server {
namespace {

// Header text comes from scripts, often from the request (a redirect
// target): a line break in it would let the request write headers or a
// whole second response, and other control bytes are not allowed in a
// field. They become spaces, as Go's server does with line breaks.
void appendHeaderText(std::string& text, std::string_view value) {
    const std::size_t start = text.size();
    text += value;
    std::replace_if(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), isFieldControl,
                    ' ');
}

// Content-Type and Content-Length, as far as the status lets the response
// have content.
void appendContentHeaders(std::string& text, const HttpResponse& response) {
    if (statusForbidsContent(response.status_code)) {
        if (!statusEndsAtHead(response.status_code)) text += "\r\nContent-Length: 0";
        return;
    }
    text += "\r\nContent-Type: ";
    appendHeaderText(text, response.content_type);
    text += "\r\nContent-Length: ";
    text += std::to_string(response.body.size() + response.file.length);
}

// Room for the head's fixed lines, so that the text is allocated once.
constexpr std::size_t kFixedHeadBytes = 192;

std::size_t expectedSize(const HttpResponse& response, std::string_view date) {
    std::size_t size = kFixedHeadBytes + date.size() + response.reason_phrase.size() +
                       response.content_type.size() + response.body.size();
    for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
    return size;
}

} // namespace

void setStatus(HttpResponse& response, std::int32_t code) {
    response.status_code = code;
    response.reason_phrase = std::string(reasonPhraseFor(code));
}

bool sendsBody(const HttpResponse& response, ResponseFraming framing) {
    return !framing.headOnly && !statusForbidsContent(response.status_code);
}

std::string serializeResponse(const HttpResponse& response, ResponseFraming framing,
                              std::string_view date) {
    std::string text;
    text.reserve(expectedSize(response, date));
    text += "HTTP/1.1 ";
    text += std::to_string(response.status_code);
    text += ' ';
    appendHeaderText(text, response.reason_phrase);
    text += "\r\nDate: ";
    text += date;
    appendContentHeaders(text, response);
    text += framing.keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    // Browsers must not guess another type than the one given (a text
    // upload read as a script).
    text += "X-Content-Type-Options: nosniff\r\n";
    if (!framing.requestId.empty()) {
        text += "X-Request-Id: ";
        appendHeaderText(text, framing.requestId);
        text += "\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        if (isServerHeader(name)) continue;
        appendHeaderText(text, name);
        text += ": ";
        appendHeaderText(text, value);
        text += "\r\n";
    }
    text += "\r\n";
    if (sendsBody(response, framing)) text += response.body;
    return text;
}

std::string serializeResponse(const HttpResponse& response, ResponseFraming framing) {
    return serializeResponse(response, framing, currentHttpDate());
}

HttpResponse errorPage(std::int32_t code, std::string_view message) {
    HttpResponse response;
    setStatus(response, code);
    // The message may quote the request (a path, a key a script looked up).
    response.body = "<h1>" + std::to_string(code) + " " + response.reason_phrase + "</h1><p>" +
                    escapeHtml(message) + "</p>";
    return response;
}

std::string notFoundMessage(std::string_view method, std::string_view path) {
    return "No Halvix route matched " + std::string(method) + " " + std::string(path) + ".";
}

std::string methodNotAllowedMessage(std::string_view method, std::string_view path,
                                    std::string_view allowed) {
    return "Method " + std::string(method) + " is not allowed for " + std::string(path) +
           "; allowed: " + std::string(allowed) + ".";
}

HttpResponse notFoundPage(std::string_view method, std::string_view path) {
    return errorPage(404, notFoundMessage(method, path));
}

HttpResponse methodNotAllowedPage() {
    HttpResponse response =
        errorPage(405, "Supported methods: " + std::string(kAllowedMethods) + ".");
    response.headers.emplace_back("Allow", kAllowedMethods);
    return response;
}

HttpResponse forbiddenPage() { return errorPage(403, kCsrfFailureMessage); }

HttpResponse queueFullPage() { return errorPage(503, kQueueFullMessage); }

HttpResponse sessionsUnavailablePage(std::string_view reason) {
    HttpResponse response = errorPage(503, kSessionsUnavailableMessage);
    response.error = printable(reason);
    response.errorMessage = response.error;
    return response;
}

} // namespace halvix::server
