#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvix::platform {
class Socket;
}

namespace halvix::server {

using FieldMap = std::unordered_map<std::string, std::string>;

struct UploadedFile {
    std::string field;        // the form field name
    std::string name;         // the file name the client sent
    std::string content_type; // the part's own, or ""
    std::string path;         // where it was saved, absolute
    std::uint64_t size = 0;
};

// One request as parsed: HTTP/1.1, one request per connection, bodies
// delimited by Content-Length.
struct HttpRequest {
    std::string method; // upper-cased
    std::string target; // as sent
    std::string path;   // target before '?' or '#', "/" when empty; not decoded
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, in order
    FieldMap query;
    FieldMap form;
    std::vector<UploadedFile> files;
    std::optional<Value> json;
    std::optional<std::string> json_error;
    std::string body;
};

// The head may not grow past this many bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 65535;
inline constexpr std::size_t kDefaultMaxBodySize = 8 * 1024 * 1024;

// A Content-Length above the server's body limit: answered with 413
// before the body is read.
class PayloadTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value of the first header with this lower-case name, or "".
[[nodiscard]] const std::string& findHeader(const HttpRequest& request, std::string_view name);

// Reads one request from the socket: the head (at most 65,535 bytes), then
// the body up to its Content-Length. Answers "Expect: 100-continue" with an
// interim response. Empty when the client sent nothing. Throws
// PayloadTooLarge above `maxBodySize`, and a std::runtime_error when the
// body ends before its Content-Length.
[[nodiscard]] std::string readRequestText(const platform::Socket& socket, std::size_t maxBodySize);
[[nodiscard]] HttpRequest parseHttpRequest(const std::string& text);
[[nodiscard]] FieldMap parseUrlEncoded(std::string_view text);
[[nodiscard]] std::string urlDecode(std::string_view text);
[[nodiscard]] std::optional<std::string> extractBoundary(std::string_view contentType);
[[nodiscard]] FieldMap parseDispositionParams(std::string_view value);
// Saves under ./storage/uploads as "<random>_<safe name>".
[[nodiscard]] std::filesystem::path saveUploadedFile(std::string_view clientName,
                                                     std::string_view content);
[[nodiscard]] std::string stripByteOrderMark(std::string text);

} // namespace halvix::server
