#pragma once

#include "server/http_request.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvix::server {

// A chunk-size line or a trailer line may not be longer than this.
inline constexpr std::size_t kMaxChunkLineBytes = 4096;
// Empty lines ignored before a request line; one more is answered 400.
inline constexpr std::size_t kMaxEmptyLinesBeforeRequest = 8;

// Frames requests out of the bytes that arrive on one connection: the head
// (at most kMaxRequestHeadBytes), then a body of exactly Content-Length
// bytes or a chunked body, decoded. Bytes after a request stay for the
// next one. Nothing here touches a socket, so every case can be fed from a
// string.
class RequestReader {
public:
    enum class Progress : std::uint8_t { NeedMore, Complete };

    // Bodies wait in `storage`: large ones on disk.
    explicit RequestReader(std::size_t maxBodySize, BodyStorage storage = {})
        : maxBodySize_(maxBodySize), storage_(std::move(storage)) {}

    void append(std::string_view bytes);
    // Frames as far as the bytes allow. Throws HttpError for a request that
    // cannot be served: 400 (malformed, the smuggling guards), 413 (body
    // above the limit), 501 (a transfer coding other than chunked), 505,
    // and BodyStorageError (503) when the disk cannot take the body.
    [[nodiscard]] Progress advance();
    // True once per request whose client waits for "100 Continue": the head
    // is read and no body byte came with it.
    [[nodiscard]] bool takeContinueRequest();
    // The request framed by advance(): method, target, path, version,
    // headers and body. The reader starts over on the bytes after it.
    [[nodiscard]] HttpRequest take();

    // Whether a byte of the next request has arrived.
    [[nodiscard]] bool started() const { return phase_ != Phase::Head || !input_.empty(); }
    [[nodiscard]] bool headRead() const { return phase_ != Phase::Head; }
    // The head being framed once its lines are read, for the error
    // answers of its framing and body; null before.
    [[nodiscard]] const HttpRequest* head() const { return headParsed_ ? &request_ : nullptr; }
    [[nodiscard]] bool hasBufferedBytes() const { return !input_.empty(); }
    // Whether the client of the request just taken asked to keep the
    // connection: HTTP/1.1 unless "Connection: close", HTTP/1.0 only with
    // "Connection: keep-alive".
    [[nodiscard]] bool keepAliveWanted() const { return keepAlive_; }
    // The input ended inside a request: the 400 error for it.
    [[noreturn]] void failCutShort() const;

private:
    enum class Phase : std::uint8_t {
        Head,
        FixedBody,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Done
    };

    void skipEmptyLines();
    bool readHead();
    void readFixedBody();
    void readChunks();
    [[nodiscard]] bool nextLine(std::size_t& at, std::string_view& line) const;
    void startChunk(std::string_view sizeLine);
    void addTrailerLine(std::string_view line);

    std::size_t maxBodySize_;
    BodyStorage storage_;
    std::string input_;        // received, not yet framed
    std::size_t headScan_ = 0; // where the search for the head's end goes on
    Phase phase_ = Phase::Head;
    HttpRequest request_;
    bool headParsed_ = false;
    std::uint64_t remaining_ = 0; // body bytes still due, or of the current chunk
    std::size_t trailerBytes_ = 0;
    std::size_t emptyLines_ = 0; // skipped before this request's line
    bool continueWanted_ = false;
    bool keepAlive_ = false;
};

} // namespace halvix::server
