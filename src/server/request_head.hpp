#pragma once

// The lines of a request head: the request line with the forms of its
// target (RFC 9112 section 3) and the header lines (RFC 9110 section 5).
// The request reader finds the lines; these read them and refuse, with
// HttpError 400 (505 for a version), what a proxy in front could read
// another way.
#include "server/http_request.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace halvix::server {

// Method (a token, upper-cased), target, path and version. An
// absolute-form target ("http://host:8080/ping?x") becomes origin form
// ("/ping?x"), and its authority ("host:8080") is returned for the Host
// header (useAuthority).
[[nodiscard]] std::optional<std::string> readRequestLine(std::string_view line,
                                                         HttpRequest& request);
// Appends the line's (lower-cased name, value): the name a token, the value
// free of control bytes but HTAB.
void readHeaderLine(std::string_view line, HttpRequest& request);
// Whether `authority` is uri-host [":" port] (RFC 9110 section 7.2): a
// bracketed IP literal or a registered name, perhaps empty, then digits
// after a colon. Userinfo ("user@host") is not.
[[nodiscard]] bool isValidHost(std::string_view authority);
// RFC 9112 section 3.2.2: the authority of an absolute-form target stands
// in for the Host header the request carried, so whoever reads Host reads
// the host the request was sent for.
void useAuthority(HttpRequest& request, std::string authority);

} // namespace halvix::server
