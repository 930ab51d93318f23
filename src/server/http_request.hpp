#pragma once

#include "base/ordered_members.hpp"
#include "platform/ip_address.hpp"
#include "lang/errors.hpp"
#include "server/request_body.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvix::server {

// Query, form and parameter fields, in the order they first appear.
using FieldMap = OrderedMembers<std::string>;

// A file part of a multipart body. Its bytes stay in the body until the
// route asks for the request's files (storeUploads, uploads.hpp).
struct UploadedFile {
    std::string field;        // the form field name
    std::string name;         // the file name the client sent
    std::string content_type; // the part's own, or ""
    std::string path;         // where it was saved, absolute; "" until then
    std::uint64_t size = 0;
    std::uint64_t offset = 0; // where its bytes start in the body
};

// One request as framed: HTTP/1.0 or HTTP/1.1, its body delimited by
// Content-Length or chunked. The body is parsed only when a route asks for
// it (parseFormBody here, parseJsonBody in request_content.hpp), so a
// request refused by routing or the CSRF check costs no parse.
struct HttpRequest {
    std::string method; // upper-cased
    std::string target; // as sent
    std::string path;   // target before '?' or '#', "/" when empty; not decoded
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers; // names lower-cased, in order
    FieldMap query;
    RequestBody body; // exactly the framed bytes, decoded when chunked
    // Who asked: the connection's peer (none for a request made from
    // text), the client it stands for and the request's id, as
    // identifyClient (request_origin.hpp) finds them.
    std::optional<platform::IpAddress> peer;
    std::optional<platform::IpAddress> client;
    bool fromTrustedProxy = false; // the peer is one of trusted_proxies
    std::string requestId;
    std::chrono::steady_clock::time_point received{}; // when the server had it whole
};

// The head may not grow past this many bytes.
inline constexpr std::size_t kMaxRequestHeadBytes = 65535;

// The fields of a urlencoded body, or the text fields and file parts of a
// multipart one.
struct FormBody {
    FieldMap fields;
    std::vector<UploadedFile> files;
};

// The value of the first header with this lower-case name, or "".
[[nodiscard]] const std::string& findHeader(const HttpRequest& request, std::string_view name);
// The value of the first cookie of this name in the Cookie headers
// (forEachCookie, http_text.hpp).
[[nodiscard]] std::optional<std::string> findCookie(const HttpRequest& request,
                                                    std::string_view name);

// One whole request from its text (head, then body): framed as the server
// frames it, its query parsed. Bytes after the body are ignored.
[[nodiscard]] HttpRequest parseHttpRequest(const std::string& text);
// Fills the query of a framed request from its target.
void parseQuery(HttpRequest& request);
// Throw HttpError: 413 above the limits, 400 for a multipart body without
// a boundary.
[[nodiscard]] FormBody parseFormBody(const HttpRequest& request, const BodyLimits& limits = {});
// Whether the request has a body that says it is application/json.
[[nodiscard]] bool hasJsonBody(const HttpRequest& request);
// One text field of a urlencoded or multipart body (the last of that
// name), found without keeping the others.
[[nodiscard]] std::optional<std::string> findFormField(const HttpRequest& request,
                                                       std::string_view name);
// The bytes of one of the request's uploaded files.
[[nodiscard]] std::string_view uploadedBytes(const HttpRequest& request, const UploadedFile& file);
// Throws HttpError 413 above `maxFields` fields.
[[nodiscard]] FieldMap parseUrlEncoded(std::string_view text, std::size_t maxFields = SIZE_MAX);
[[nodiscard]] std::string urlDecode(std::string_view text);
[[nodiscard]] std::optional<std::string> extractBoundary(std::string_view contentType);
[[nodiscard]] FieldMap parseDispositionParams(std::string_view value);
[[nodiscard]] std::string stripByteOrderMark(std::string text);

} // namespace halvix::server
