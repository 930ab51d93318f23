#pragma once

#include "lang/value.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace halvix::server {

// Query, form and parameter fields, in the order they first appear.
using FieldMap = OrderedMembers<std::string>;

// A file part of a multipart body. Its bytes stay in the body until the
// request has passed routing and the CSRF check (storeUploads, uploads.hpp).
struct UploadedFile {
    std::string field;        // the form field name
    std::string name;         // the file name the client sent
    std::string content_type; // the part's own, or ""
    std::string path;         // where it was saved, absolute; "" until then
    std::uint64_t size = 0;
    std::size_t offset = 0; // where its bytes start in the body
};

// One request as parsed: HTTP/1.0 or HTTP/1.1, its body delimited by
// Content-Length or chunked.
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
    std::string body; // exactly the framed body, decoded when chunked
};

// The head may not grow past this many bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 65535;
inline constexpr std::size_t kDefaultMaxBodySize = 8 * 1024 * 1024;

// What a urlencoded or multipart body may hold; above either count the
// request gets 413 and nothing more of its body is parsed.
struct BodyLimits {
    std::size_t maxFormFields = 1000;
    std::size_t maxUploadFiles = 20;
};

// A request the server refuses before the application sees it; answered
// with the status's page, the message inside. Other parse failures are
// plain runtime errors, answered with 400.
class HttpError : public std::runtime_error {
public:
    HttpError(std::int32_t status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    [[nodiscard]] std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

// The value of the first header with this lower-case name, or "".
[[nodiscard]] const std::string& findHeader(const HttpRequest& request, std::string_view name);
// The value of the first piece of the Cookie header with this name.
[[nodiscard]] std::optional<std::string> findCookie(const HttpRequest& request,
                                                    std::string_view name);

// One whole request from its text (head, then body): framed as the server
// frames it, then completed. Bytes after the body are ignored.
[[nodiscard]] HttpRequest parseHttpRequest(const std::string& text);
// Fills the query, form fields, uploads and JSON value of a framed request
// from its target and body.
void completeRequest(HttpRequest& request, const BodyLimits& limits = {});
// The bytes of one of the request's uploaded files.
[[nodiscard]] std::string_view uploadedBytes(const HttpRequest& request, const UploadedFile& file);
// Throws HttpError 413 above `maxFields` fields.
[[nodiscard]] FieldMap parseUrlEncoded(std::string_view text, std::size_t maxFields = SIZE_MAX);
[[nodiscard]] std::string urlDecode(std::string_view text);
[[nodiscard]] std::optional<std::string> extractBoundary(std::string_view contentType);
[[nodiscard]] FieldMap parseDispositionParams(std::string_view value);
[[nodiscard]] std::string stripByteOrderMark(std::string text);

} // namespace halvix::server
