#include "server/http_response.hpp"

#include "server/http_text.hpp"

#include "runtime/response_object.hpp"
#include "runtime/text.hpp"

#include <algorithm>

namespace halvix::server {
namespace {

bool isControlByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && c != '\t') || byte == 0x7F;
}

// Header text comes from scripts, often from the request (a redirect
// target): a line break in it would let the request write headers or a
// whole second response, and other control bytes are not allowed in a
// field. They become spaces, as Go's server does with line breaks.
void appendHeaderText(std::string& text, std::string_view value) {
    const std::size_t start = text.size();
    text += value;
    std::replace_if(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(), isControlByte,
                    ' ');
}

std::string pageReason(std::int32_t code) {
    switch (code) {
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return std::string(reasonPhraseFor(code));
    }
}

// The headers that say where a response ends are the server's alone: a
// second Content-Length from a script would let a proxy frame the
// response either way.
bool isFramingHeader(std::string_view name) {
    return equalsIgnoringCase(name, "content-length") ||
           equalsIgnoringCase(name, "transfer-encoding") || equalsIgnoringCase(name, "connection");
}

} // namespace

std::string_view reasonPhraseFor(std::int32_t code) {
    // The scripts' status() table, which leaves 405 to the server.
    return code == 405 ? "Method Not Allowed" : statusReasonPhrase(code);
}

std::string serializeResponse(const HttpResponse& response, ResponseFraming framing) {
    std::string text;
    text.reserve(128 + response.content_type.size() + response.body.size());
    text += "HTTP/1.1 ";
    text += std::to_string(response.status_code);
    text += ' ';
    appendHeaderText(text, response.reason_phrase);
    text += "\r\nContent-Type: ";
    appendHeaderText(text, response.content_type);
    if (response.status_code != 304) {
        text += "\r\nContent-Length: ";
        text += std::to_string(response.body.size() + response.file.length);
    }
    text += framing.keepAlive ? "\r\nConnection: keep-alive\r\n" : "\r\nConnection: close\r\n";
    // Browsers must not guess another type than the one given (a text
    // upload read as a script).
    text += "X-Content-Type-Options: nosniff\r\n";
    for (const auto& [name, value] : response.headers) {
        if (isFramingHeader(name)) continue;
        appendHeaderText(text, name);
        text += ": ";
        appendHeaderText(text, value);
        text += "\r\n";
    }
    text += "\r\n";
    if (!framing.headOnly) text += response.body;
    return text;
}

HttpResponse errorPage(std::int32_t code, std::string_view message) {
    HttpResponse response;
    response.status_code = code;
    response.reason_phrase = pageReason(code);
    // The message may quote the request (a path, a key a script looked up).
    response.body = "<h1>" + std::to_string(code) + " " + response.reason_phrase + "</h1><p>" +
                    escapeHtml(message) + "</p>";
    return response;
}

HttpResponse notFoundPage(std::string_view method, std::string_view path) {
    return errorPage(404, "No Halvix route matched " + std::string(method) + " " +
                              std::string(path) + ".");
}

HttpResponse methodNotAllowedPage() {
    HttpResponse response =
        errorPage(405, "Supported methods: GET, HEAD, POST, PUT, PATCH, DELETE.");
    response.headers.emplace_back("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE");
    return response;
}

HttpResponse forbiddenPage() { return errorPage(403, "Invalid or missing CSRF token."); }

HttpResponse queueFullPage() {
    HttpResponse response = errorPage(503, "The Halvix request queue is full.");
    response.error = kQueueOverflowNote;
    return response;
}

HttpResponse sessionsUnavailablePage(std::string reason) {
    HttpResponse response = errorPage(503, "Sessions are unavailable; please try again shortly.");
    response.error = std::move(reason);
    return response;
}

} // namespace halvix::server
