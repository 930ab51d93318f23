// Reading one request from a connection: the head, then the whole body.
#include "platform/socket.hpp"
#include "runtime/number_text.hpp"
#include "server/http_request.hpp"
#include "server/http_response.hpp"

#include <cctype>

namespace halvix::server {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct HeadFacts {
    std::size_t contentLength = 0;
    bool expectContinue = false;
};

bool startsWithName(std::string_view line, std::size_t colon, std::string_view lowerName) {
    if (colon != lowerName.size()) return false;
    for (std::size_t i = 0; i < colon; ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != lowerName[i]) return false;
    }
    return true;
}

// Content-Length and Expect from the head lines after the request line; a
// later header overrides an earlier one.
HeadFacts scanHead(std::string_view head) {
    HeadFacts facts;
    std::size_t lineStart = head.find('\n');
    while (lineStart != std::string_view::npos) {
        ++lineStart;
        const std::size_t lineEnd = head.find('\n', lineStart);
        std::string_view line = head.substr(lineStart, lineEnd - lineStart);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view value = line.substr(colon + 1);
            if (startsWithName(line, colon, "content-length")) {
                facts.contentLength = readUnsigned32Prefix(value).value;
            } else if (startsWithName(line, colon, "expect")) {
                std::string expect(value.starts_with(' ') ? value.substr(1) : value);
                for (char& c : expect)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                facts.expectContinue = expect == "100-continue";
            }
        }
        lineStart = lineEnd;
    }
    return facts;
}

} // namespace

std::string readRequestText(const platform::Socket& socket, std::size_t maxBodySize) {
    std::string buffer;
    std::size_t headEnd = std::string::npos;
    HeadFacts facts;
    bool continueSent = false;
    for (;;) {
        const std::size_t filled = buffer.size();
        buffer.resize(filled + kReadChunk);
        const ssize_t received = platform::receiveSome(socket, buffer.data() + filled, kReadChunk);
        buffer.resize(filled + static_cast<std::size_t>(received > 0 ? received : 0));
        if (received <= 0) break; // closed, failed or timed out

        if (headEnd == std::string::npos) {
            // The terminator may straddle the previous read.
            headEnd = buffer.find("\r\n\r\n", filled < 3 ? 0 : filled - 3);
            if (headEnd == std::string::npos) {
                if (buffer.size() > kMaxRequestHeadBytes) break;
                continue;
            }
            facts = scanHead(std::string_view(buffer).substr(0, headEnd));
            if (facts.contentLength > maxBodySize) {
                throw PayloadTooLarge("Request body of " + std::to_string(facts.contentLength) +
                                      " bytes is larger than the limit of " +
                                      std::to_string(maxBodySize) + " bytes.");
            }
            buffer.reserve(headEnd + 4 + facts.contentLength + kReadChunk);
        }
        if (facts.expectContinue && !continueSent && buffer.size() == headEnd + 4) {
            sendAll(socket, kContinue);
            continueSent = true;
        }
        if (buffer.size() >= headEnd + 4 + facts.contentLength) return buffer;
    }
    if (headEnd != std::string::npos && buffer.size() < headEnd + 4 + facts.contentLength) {
        throw std::runtime_error("The request body ended before its Content-Length.");
    }
    return buffer;
}

} // namespace halvix::server
