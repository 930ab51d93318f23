#include "server/cookie_jar.hpp"

#include "base/http.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <charconv>

namespace halvix::server {
namespace {

// RFC 6265 5.1.4: the request path up to its last '/', or "/".
std::string defaultPath(std::string_view requestPath) {
    const std::size_t slash = requestPath.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return std::string(requestPath.substr(0, slash));
}

bool pathMatches(std::string_view cookiePath, std::string_view path) {
    if (!path.starts_with(cookiePath)) return false;
    return path.size() == cookiePath.size() || cookiePath.ends_with('/') ||
           path[cookiePath.size()] == '/';
}

std::optional<std::int64_t> maxAgeOf(std::string_view text) {
    std::int64_t seconds = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seconds;
}

} // namespace

void CookieJar::store(std::string_view setCookie, std::string_view requestPath, std::int64_t now) {
    const std::string_view pair = setCookie.substr(0, setCookie.find(';'));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return;
    Cookie cookie{std::string(trimBlanks(pair.substr(0, equals))),
                  std::string(trimBlanks(pair.substr(equals + 1))),
                  defaultPath(requestPath),
                  {}};
    if (cookie.name.empty()) return;
    std::optional<std::int64_t> maxAge;
    std::string_view attributes = setCookie.substr(pair.size());
    while (!attributes.empty()) {
        attributes.remove_prefix(1); // the ';'
        const std::string_view attribute = attributes.substr(0, attributes.find(';'));
        attributes.remove_prefix(attribute.size());
        const std::size_t sign = attribute.find('=');
        const std::string_view key = trimBlanks(attribute.substr(0, sign));
        const std::string_view value =
            sign == std::string_view::npos ? "" : trimBlanks(attribute.substr(sign + 1));
        if (equalsIgnoringCase(key, "path") && value.starts_with('/')) cookie.path = value;
        if (equalsIgnoringCase(key, "max-age")) maxAge = maxAgeOf(value);
        if (equalsIgnoringCase(key, "expires")) cookie.expires = parseHttpDate(value);
    }
    // Max-Age wins over Expires (RFC 6265 5.3 step 3).
    if (maxAge) cookie.expires = now + *maxAge;
    std::erase_if(cookies_, [&](const Cookie& kept) {
        return kept.name == cookie.name && kept.path == cookie.path;
    });
    if (!cookie.expires || *cookie.expires > now) cookies_.push_back(std::move(cookie));
}

std::string CookieJar::header(std::string_view path, std::int64_t now) const {
    std::vector<const Cookie*> sent;
    for (const Cookie& cookie : cookies_) {
        const bool live = !cookie.expires || *cookie.expires > now;
        if (live && pathMatches(cookie.path, path)) sent.push_back(&cookie);
    }
    std::stable_sort(sent.begin(), sent.end(), [](const Cookie* a, const Cookie* b) {
        return a->path.size() > b->path.size();
    });
    std::string header;
    for (const Cookie* cookie : sent) {
        if (!header.empty()) header += "; ";
        header += cookie->name + "=" + cookie->value;
    }
    return header;
}

} // namespace halvix::server
