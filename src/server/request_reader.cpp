// Framing requests: where a head ends, what it says about the body, and the
// body itself. The checks on Content-Length and Transfer-Encoding are the
// request-smuggling guards of RFC 9112 section 6: a server in front of us
// must never read a different body than we do.
#include "server/request_reader.hpp"

#include "server/http_text.hpp"
#include "server/request_head.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace halvix::server {
namespace {

[[noreturn]] void refuse(std::int32_t status, const std::string& message) {
    throw HttpError(status, message);
}

[[noreturn]] void refuseChunks() { refuse(400, "Malformed chunked request body."); }

// What the head says about the body and the connection.
struct Framing {
    std::optional<std::uint64_t> contentLength;
    bool chunked = false;
    bool expectContinue = false;
    bool keepAlive = false;
};

// Where the head ends: the first empty line, whether lines end in CRLF or
// in a bare LF (RFC 9112 section 2.2).
struct HeadEnd {
    std::size_t headLength; // the head's text, without its last line break
    std::size_t consumed;   // the head and the empty line after it
};

std::optional<HeadEnd> findHeadEnd(std::string_view input, std::size_t from) {
    for (std::size_t at = input.find('\n', from); at != std::string_view::npos;
         at = input.find('\n', at + 1)) {
        if (at + 1 < input.size() && input[at + 1] == '\n') return HeadEnd{at, at + 2};
        if (at + 2 < input.size() && input[at + 1] == '\r' && input[at + 2] == '\n') {
            return HeadEnd{at, at + 3};
        }
    }
    return std::nullopt;
}

// The length of the empty line `input` begins with: 2 for CRLF, 1 for a
// bare LF, else 0.
std::size_t emptyLineLength(std::string_view input) {
    if (input.starts_with("\r\n")) return 2;
    return input.starts_with('\n') ? 1 : 0;
}

// A line of the head without its line break. A CR anywhere else is a bare
// CR, which some read as a line break and others do not; RFC 9112 section
// 2.2 lets a recipient refuse it.
std::string_view headLine(std::string_view piece) {
    const std::string_view line = dropTrailingReturn(piece);
    if (line.find('\r') != std::string_view::npos) refuse(400, "Bare CR in the HTTP request head.");
    return line;
}

// Calls `visit` with each non-empty item of a comma-separated header list.
template <typename Visit>
void forEachListItem(std::string_view value, Visit&& visit) {
    forEachPiece(value, ',', [&](std::string_view item) {
        item = trimSpacesAndTabs(item);
        if (!item.empty()) visit(item);
    });
}

// RFC 9110 section 8.6: one or more digits and nothing else. A sign, a list
// or trailing letters could be read differently by a proxy in front.
std::uint64_t parseContentLength(std::string_view value) {
    value = trimSpacesAndTabs(value);
    if (value.empty()) refuse(400, "Invalid Content-Length header.");
    std::uint64_t length = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    for (const char c : value) {
        if (c < '0' || c > '9') refuse(400, "Invalid Content-Length header.");
        const auto digit = static_cast<std::uint64_t>(c - '0');
        length = length > (kMax - digit) / 10 ? kMax : length * 10 + digit; // too large anyway
    }
    return length;
}

Framing readFraming(const HttpRequest& request, std::size_t maxBodySize) {
    Framing framing;
    const bool http10 = request.version == "HTTP/1.0";
    std::vector<std::string> codings;
    bool hasTransferEncoding = false;
    bool close = false;
    bool keepAlive = false;
    int hosts = 0;
    for (const auto& [name, value] : request.headers) {
        if (name == "content-length") {
            const std::uint64_t length = parseContentLength(value);
            if (framing.contentLength && *framing.contentLength != length) {
                refuse(400, "Conflicting Content-Length headers.");
            }
            framing.contentLength = length;
        } else if (name == "transfer-encoding") {
            hasTransferEncoding = true;
            forEachListItem(value,
                            [&](std::string_view item) { codings.push_back(lowerCase(item)); });
        } else if (name == "expect") {
            // RFC 9110 section 10.1.1: an HTTP/1.0 client is never sent 100
            // (Continue), so its expectation is ignored.
            framing.expectContinue = !http10 && equalsIgnoringCase(value, "100-continue");
        } else if (name == "connection") {
            forEachListItem(value, [&](std::string_view item) {
                close = close || equalsIgnoringCase(item, "close");
                keepAlive = keepAlive || equalsIgnoringCase(item, "keep-alive");
            });
        } else if (name == "host") {
            if (!isValidHost(trimSpacesAndTabs(value))) refuse(400, "Invalid Host header.");
            ++hosts;
        }
    }
    if (hasTransferEncoding) {
        if (framing.contentLength) {
            refuse(400, "A request must not carry both Transfer-Encoding and Content-Length.");
        }
        // RFC 9112 section 6.1: an HTTP/1.0 message with a transfer coding
        // has faulty framing.
        if (http10) refuse(400, "An HTTP/1.0 request must not carry Transfer-Encoding.");
        if (codings != std::vector<std::string>{"chunked"}) {
            refuse(501, "Only the chunked transfer coding is supported.");
        }
        framing.chunked = true;
    }
    if (framing.contentLength && *framing.contentLength > maxBodySize) {
        refuse(413, "Request body of " + std::to_string(*framing.contentLength) +
                        " bytes is larger than the limit of " + std::to_string(maxBodySize) +
                        " bytes.");
    }
    if (!http10 && hosts == 0) refuse(400, "An HTTP/1.1 request must carry a Host header.");
    if (hosts > 1) refuse(400, "A request must carry one Host header.");
    framing.keepAlive = http10 ? keepAlive && !close : !close;
    return framing;
}

} // namespace

void RequestReader::append(std::string_view bytes) {
    // Body bytes go straight to the body, so a large upload is copied once.
    if (phase_ == Phase::FixedBody && input_.empty()) {
        const std::size_t direct =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        request_.body.append(bytes.substr(0, direct), storage_);
        remaining_ -= direct;
        bytes.remove_prefix(direct);
        if (remaining_ == 0) phase_ = Phase::Done;
    }
    input_.append(bytes);
}

RequestReader::Progress RequestReader::advance() {
    if (phase_ == Phase::Head && !readHead()) return Progress::NeedMore;
    if (phase_ == Phase::FixedBody) {
        readFixedBody();
    } else if (phase_ != Phase::Done) {
        readChunks();
    }
    return phase_ == Phase::Done ? Progress::Complete : Progress::NeedMore;
}

// RFC 9112 section 2.2: a server SHOULD ignore at least one empty line
// before the request line (a client may send one after a body); a few are
// ignored, more are refused.
void RequestReader::skipEmptyLines() {
    std::size_t at = 0;
    while (const std::size_t length = emptyLineLength(std::string_view(input_).substr(at))) {
        if (++emptyLines_ > kMaxEmptyLinesBeforeRequest) refuse(400, "Empty HTTP request.");
        at += length;
    }
    input_.erase(0, at);
}

bool RequestReader::readHead() {
    skipEmptyLines();
    const std::optional<HeadEnd> end = findHeadEnd(input_, headScan_);
    if (!end) {
        if (input_.size() > kMaxRequestHeadBytes) refuse(400, "Malformed HTTP request.");
        // A line break in the last two bytes may begin the empty line.
        headScan_ = input_.size() < 2 ? 0 : input_.size() - 2;
        return false;
    }
    if (end->headLength > kMaxRequestHeadBytes) refuse(400, "Malformed HTTP request.");
    const std::string_view head = std::string_view(input_).substr(0, end->headLength);
    const std::size_t firstLineEnd = head.find('\n');
    std::optional<std::string> authority =
        readRequestLine(headLine(head.substr(0, firstLineEnd)), request_);
    if (firstLineEnd != std::string_view::npos) {
        forEachPiece(head.substr(firstLineEnd + 1), '\n',
                     [&](std::string_view line) { readHeaderLine(headLine(line), request_); });
    }
    headParsed_ = true;
    const Framing framing = readFraming(request_, maxBodySize_);
    if (authority) useAuthority(request_, std::move(*authority));
    input_.erase(0, end->consumed);
    headScan_ = 0;
    keepAlive_ = framing.keepAlive;
    remaining_ = framing.contentLength.value_or(0);
    phase_ = framing.chunked ? Phase::ChunkSize : Phase::FixedBody;
    continueWanted_ =
        framing.expectContinue && input_.empty() && (framing.chunked || remaining_ > 0);
    return true;
}

void RequestReader::readFixedBody() {
    const std::size_t taken =
        static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size()));
    request_.body.append(std::string_view(input_).substr(0, taken), storage_);
    input_.erase(0, taken);
    remaining_ -= taken;
    if (remaining_ == 0) phase_ = Phase::Done;
}

// A line ending in CRLF from `at`; false when it has not arrived yet.
bool RequestReader::nextLine(std::size_t& at, std::string_view& line) const {
    const std::size_t end = input_.find("\r\n", at);
    if (end == std::string::npos) {
        if (input_.size() - at > kMaxChunkLineBytes) refuseChunks();
        return false;
    }
    if (end - at > kMaxChunkLineBytes) refuseChunks();
    line = std::string_view(input_).substr(at, end - at);
    at = end + 2;
    return true;
}

// chunk-size [ chunk-ext ]: hexadecimal digits, then optional white space
// and extensions after ';', which are ignored.
void RequestReader::startChunk(std::string_view sizeLine) {
    std::size_t digits = 0;
    std::uint64_t size = 0;
    for (; digits < sizeLine.size() && hexDigit(sizeLine[digits]) >= 0; ++digits) {
        if (digits == 15) refuseChunks(); // beyond any body we accept
        size = size * 16 + static_cast<std::uint64_t>(hexDigit(sizeLine[digits]));
    }
    const std::string_view rest = trimSpacesAndTabs(sizeLine.substr(digits));
    if (digits == 0 || (!rest.empty() && rest.front() != ';')) refuseChunks();
    if (size > maxBodySize_ - std::min(maxBodySize_, request_.body.size())) {
        refuse(413, "Request body is larger than the limit of " + std::to_string(maxBodySize_) +
                        " bytes.");
    }
    remaining_ = size;
    phase_ = size == 0 ? Phase::Trailers : Phase::ChunkData;
}

// Trailer fields are read past and dropped; their size counts as a head's.
void RequestReader::addTrailerLine(std::string_view line) {
    trailerBytes_ += line.size() + 2;
    if (trailerBytes_ > kMaxRequestHeadBytes) refuseChunks();
    if (line.empty()) phase_ = Phase::Done;
}

void RequestReader::readChunks() {
    std::size_t at = 0;
    std::string_view line;
    while (phase_ != Phase::Done) {
        if (phase_ == Phase::ChunkSize) {
            if (!nextLine(at, line)) break;
            startChunk(line);
        } else if (phase_ == Phase::ChunkData) {
            const std::size_t taken =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size() - at));
            request_.body.append(std::string_view(input_).substr(at, taken), storage_);
            at += taken;
            remaining_ -= taken;
            if (remaining_ > 0) break;
            phase_ = Phase::ChunkEnd;
        } else if (phase_ == Phase::ChunkEnd) {
            if (input_.size() - at < 2) break;
            if (input_.compare(at, 2, "\r\n") != 0) refuseChunks();
            at += 2;
            phase_ = Phase::ChunkSize;
        } else {
            if (!nextLine(at, line)) break;
            addTrailerLine(line);
        }
    }
    input_.erase(0, at);
}

bool RequestReader::takeContinueRequest() { return std::exchange(continueWanted_, false); }

HttpRequest RequestReader::take() {
    HttpRequest request = std::move(request_);
    request_ = HttpRequest();
    headParsed_ = false;
    phase_ = Phase::Head;
    remaining_ = 0;
    trailerBytes_ = 0;
    emptyLines_ = 0;
    continueWanted_ = false;
    return request;
}

void RequestReader::failCutShort() const {
    if (phase_ == Phase::Head) refuse(400, "Malformed HTTP request.");
    if (phase_ == Phase::FixedBody)
        refuse(400, "The request body ended before its Content-Length.");
    refuse(400, "The request body ended before its last chunk.");
}

HttpRequest parseHttpRequest(const std::string& text) {
    RequestReader reader(std::numeric_limits<std::size_t>::max());
    reader.append(text);
    if (reader.advance() == RequestReader::Progress::NeedMore) reader.failCutShort();
    HttpRequest request = reader.take();
    parseQuery(request);
    return request;
}

} // namespace halvix::server
