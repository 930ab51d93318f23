#include "server/http_response.hpp"

#include "platform/socket.hpp"
#include "runtime/builtins.hpp"

#include <stdexcept>

namespace halvix::server {
namespace {

// Header text comes from scripts, often from the request (a redirect
// target): a line break in it would let the request write headers or a
// whole second response. Breaks become spaces, as Go's server does.
void appendHeaderText(std::string& text, std::string_view value) {
    const std::size_t start = text.size();
    text += value;
    for (std::size_t i = text.find_first_of("\r\n", start); i != std::string::npos;
         i = text.find_first_of("\r\n", i + 1)) {
        text[i] = ' ';
    }
}

std::string pageReason(std::int32_t code) {
    switch (code) {
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return std::string(reasonPhraseFor(code));
    }
}

} // namespace

std::string_view reasonPhraseFor(std::int32_t code) {
    // The scripts' status() table, which leaves 405 to the server.
    return code == 405 ? "Method Not Allowed" : statusReasonPhrase(code);
}

std::string serializeResponse(const HttpResponse& response) {
    std::string text;
    text.reserve(128 + response.content_type.size() + response.body.size());
    text += "HTTP/1.1 ";
    text += std::to_string(response.status_code);
    text += ' ';
    appendHeaderText(text, response.reason_phrase);
    text += "\r\nContent-Type: ";
    appendHeaderText(text, response.content_type);
    text += "\r\nContent-Length: ";
    text += std::to_string(response.body.size());
    text += "\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) {
        appendHeaderText(text, name);
        text += ": ";
        appendHeaderText(text, value);
        text += "\r\n";
    }
    text += "\r\n";
    text += response.body;
    return text;
}

void sendAll(const platform::Socket& socket, std::string_view text) {
    while (!text.empty()) {
        const ssize_t sent = platform::sendSome(socket, text.data(), text.size());
        if (sent <= 0) {
            throw std::runtime_error("Failed to send HTTP response: " +
                                     platform::socketErrorText());
        }
        text.remove_prefix(static_cast<std::size_t>(sent));
    }
}

HttpResponse errorPage(std::int32_t code, std::string_view message) {
    HttpResponse response;
    response.status_code = code;
    response.reason_phrase = pageReason(code);
    response.body = "<h1>" + std::to_string(code) + " " + response.reason_phrase + "</h1><p>" +
                    std::string(message) + "</p>";
    return response;
}

HttpResponse notFoundPage(std::string_view method, std::string_view path) {
    return errorPage(404, "No Halvix route matched " + std::string(method) + " " +
                              std::string(path) + ".");
}

HttpResponse methodNotAllowedPage() {
    HttpResponse response = errorPage(405, "Supported methods: GET, POST, PUT, PATCH, DELETE.");
    response.headers.emplace_back("Allow", "GET, POST, PUT, PATCH, DELETE");
    return response;
}

HttpResponse forbiddenPage() { return errorPage(403, "Invalid or missing CSRF token."); }

HttpResponse queueFullPage() {
    HttpResponse response = errorPage(503, "The Halvix request queue is full.");
    response.error = "[WARN] queue overflow";
    return response;
}

} // namespace halvix::server
