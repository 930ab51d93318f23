#include "server/request_head.hpp"

#include "base/text.hpp"
#include "server/http_text.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace halvix::server {
namespace {

[[noreturn]] void refuse(const std::string& message) { throw HttpError(400, message); }

[[noreturn]] void refuseRequestLine() { refuse("Malformed HTTP request line."); }

bool isFieldValue(std::string_view value) {
    return std::none_of(value.begin(), value.end(), isFieldControl);
}

// unreserved, sub-delims and the '%' of pct-encoded (RFC 3986 section 3.2.2).
constexpr bool isRegNameChar(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// IPv6 or IPvFuture in brackets, its characters checked, not its form.
bool isIpLiteral(std::string_view host) {
    return host.size() >= 2 && host.front() == '[' && host.back() == ']' &&
           std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return isRegNameChar(c) || c == ':'; });
}

constexpr bool isSchemeChar(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.';
}

// The length of the scheme a target begins with (RFC 3986 section 3.1),
// or 0.
std::size_t schemeLength(std::string_view target) {
    if (target.empty() || !isAsciiLetter(target.front())) return 0;
    std::size_t at = 1;
    while (at < target.size() && isSchemeChar(target[at])) ++at;
    return at;
}

std::vector<std::string_view> splitRequestLine(std::string_view line) {
    std::vector<std::string_view> tokens;
    for (std::size_t at = 0; at < line.size();) {
        while (at < line.size() && isCSpace(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && !isCSpace(line[at])) ++at;
        if (at > start) tokens.push_back(line.substr(start, at - start));
    }
    return tokens;
}

// absolute-form (RFC 9112 section 3.2.2): "http" or "https", any case,
// then "://", an authority that names a host, and what becomes the target:
// the path ("/" when there is none) and the query.
std::string readAbsoluteForm(std::string_view target, std::size_t scheme, HttpRequest& request) {
    const std::string_view name = target.substr(0, scheme);
    if (!equalsIgnoringCase(name, "http") && !equalsIgnoringCase(name, "https")) {
        refuse("A request target URI must use the http or https scheme.");
    }
    const std::string_view rest = target.substr(scheme + 3);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authorityEnd);
    // RFC 9110 section 4.2.1: an http URI with an empty host is invalid.
    const bool emptyHost = authority.empty() || authority.front() == ':';
    if (emptyHost || !isValidHost(authority)) refuse("Invalid host in the request target.");
    const std::string_view originForm = rest.substr(authorityEnd);
    request.target =
        originForm.starts_with('/') ? std::string(originForm) : "/" + std::string(originForm);
    return std::string(authority);
}

// origin-form and asterisk-form stay as sent, as does a bare query or
// fragment (read as "/"); absolute-form becomes origin form. Anything else
// (authority-form included: CONNECT is not served) is refused.
std::optional<std::string> readTarget(std::string_view target, HttpRequest& request) {
    if (std::any_of(target.begin(), target.end(), isControl)) refuseRequestLine();
    if (target == "*" || target.find_first_of("/?#") == 0) {
        request.target = std::string(target);
        return std::nullopt;
    }
    const std::size_t scheme = schemeLength(target);
    if (scheme == 0 || target.substr(scheme, 3) != "://") refuseRequestLine();
    return readAbsoluteForm(target, scheme, request);
}

} // namespace

std::optional<std::string> readRequestLine(std::string_view line, HttpRequest& request) {
    const std::vector<std::string_view> tokens = splitRequestLine(line);
    if (tokens.size() != 3 || !isToken(tokens[0])) refuseRequestLine();
    request.method = std::string(tokens[0]);
    for (char& c : request.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::optional<std::string> authority = readTarget(tokens[1], request);
    request.version = std::string(tokens[2]);
    if (request.version != "HTTP/1.1" && request.version != "HTTP/1.0") {
        throw HttpError(505, "Only HTTP/1.0 and HTTP/1.1 are supported.");
    }
    request.path = request.target.substr(0, request.target.find_first_of("?#"));
    if (request.path.empty()) request.path = "/";
    return authority;
}

// White space inside the name (or a folded line) is refused as well, as RFC
// 9112 section 5.1 requires, so "Content-Length : 5" cannot slip by; so is
// a name like "Transfer-Encoding\x01" that a proxy might read as the real one.
void readHeaderLine(std::string_view line, HttpRequest& request) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
        !isFieldValue(line.substr(colon + 1))) {
        refuse("Malformed HTTP header.");
    }
    request.headers.push_back(splitHeader(line, colon));
}

bool isValidHost(std::string_view authority) {
    // The port's colon is the last one outside an IP literal's brackets.
    const std::size_t colon = authority.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
    const std::string_view host = hasPort ? authority.substr(0, colon) : authority;
    const std::string_view port = hasPort ? authority.substr(colon + 1) : std::string_view();
    if (!std::all_of(port.begin(), port.end(), isAsciiDigit)) return false;
    return host.starts_with('[') ? isIpLiteral(host)
                                 : std::all_of(host.begin(), host.end(), isRegNameChar);
}

void useAuthority(HttpRequest& request, std::string authority) {
    for (auto& [name, value] : request.headers) {
        if (name == "host") {
            value = std::move(authority);
            return;
        }
    }
    request.headers.emplace_back("host", std::move(authority));
}

} // namespace halvix::server
