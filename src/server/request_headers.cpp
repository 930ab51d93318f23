#include "server/request_headers.hpp"

#include "platform/ip_address.hpp"
#include "server/http_text.hpp"

#include <algorithm>
#include <optional>

namespace halvix::server {
namespace {

std::string_view separatorOf(std::string_view name) { return name == "cookie" ? "; " : ", "; }

constexpr bool isHostNameChar(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isPort(std::string_view port) {
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), isAsciiDigit)) {
        return false;
    }
    const int number = std::stoi(std::string(port));
    return number >= 1 && number <= 65535;
}

bool isBracketedIpv6(std::string_view host) {
    return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
           host.find(':') != std::string_view::npos &&
           platform::parseIpAddress(host.substr(1, host.size() - 2)).has_value();
}

bool isUsableHost(std::string_view authority) {
    if (authority.empty() || authority.size() > kMaxHostBytes) return false;
    const std::size_t bracket = authority.rfind(']');
    const std::size_t colon = authority.rfind(':');
    const bool hasPort =
        colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (hasPort && !isPort(authority.substr(colon + 1))) return false;
    const std::string_view host = hasPort ? authority.substr(0, colon) : authority;
    if (host.starts_with('[')) return isBracketedIpv6(host);
    return !host.empty() && std::all_of(host.begin(), host.end(), isHostNameChar);
}

// A qvalue (RFC 9110 section 12.4.2) in thousandths: "0", "0.5", "1.000".
std::optional<int> parseQuality(std::string_view text) {
    if (text.empty() || (text.front() != '0' && text.front() != '1')) return std::nullopt;
    const int whole = text.front() - '0';
    text.remove_prefix(1);
    if (text.empty()) return whole * 1000;
    if (text.front() != '.' || text.size() > 4) return std::nullopt;
    int thousandths = 0;
    int scale = 100;
    for (const char c : text.substr(1)) {
        if (!isAsciiDigit(c)) return std::nullopt;
        thousandths += (c - '0') * scale;
        scale /= 10;
    }
    if (whole == 1 && thousandths != 0) return std::nullopt;
    return whole * 1000 + thousandths;
}

// The q of a media range's parameters, 1000 without one, nothing when it
// is malformed.
std::optional<int> rangeQuality(std::string_view parameters) {
    std::optional<int> quality = 1000;
    forEachPiece(parameters, ';', [&](std::string_view parameter) {
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos) return;
        if (equalsIgnoringCase(trimSpacesAndTabs(parameter.substr(0, equals)), "q")) {
            quality = parseQuality(trimSpacesAndTabs(parameter.substr(equals + 1)));
        }
    });
    return quality;
}

// How closely a media range names `type` ("text", "html" in lower case):
// 3 exactly, 2 as "text/*", 1 as "*/*", 0 not at all or malformed.
int specificity(std::string_view range, std::string_view type, std::string_view subtype) {
    const std::size_t slash = range.find('/');
    if (slash == std::string_view::npos) return 0;
    const std::string_view rangeType = range.substr(0, slash);
    const std::string_view rangeSubtype = range.substr(slash + 1);
    if (!isToken(rangeType) || !isToken(rangeSubtype)) return 0;
    if (rangeType == "*") return rangeSubtype == "*" ? 1 : 0;
    if (!equalsIgnoringCase(rangeType, type)) return 0;
    if (rangeSubtype == "*") return 2;
    return equalsIgnoringCase(rangeSubtype, subtype) ? 3 : 0;
}

} // namespace

std::string joinedHeader(const HttpRequest& request, std::string_view name) {
    std::string joined;
    bool found = false;
    for (const auto& [headerName, value] : request.headers) {
        if (headerName != name) continue;
        if (std::exchange(found, true)) joined += separatorOf(name);
        joined += trimSpacesAndTabs(value);
    }
    return joined;
}

FieldMap headerFields(const HttpRequest& request) {
    FieldMap fields;
    for (const auto& [name, value] : request.headers) {
        const std::string_view trimmed = trimSpacesAndTabs(value);
        const auto [field, added] = fields.emplace(name, std::string(trimmed));
        if (!added) field->second.append(separatorOf(name)).append(trimmed);
    }
    return fields;
}

std::string cookieValue(const HttpRequest& request, std::string_view name) {
    return findCookie(request, name).value_or("");
}

FieldMap cookieFields(const HttpRequest& request) {
    FieldMap cookies;
    for (const auto& [headerName, header] : request.headers) {
        if (headerName != "cookie") continue;
        forEachCookie(header, [&](std::string_view name, std::string_view value) {
            if (!cookies.contains(name)) cookies.emplace(std::string(name), std::string(value));
            return false;
        });
    }
    return cookies;
}

std::string_view requestScheme(const HttpRequest& request) {
    if (request.fromTrustedProxy &&
        equalsIgnoringCase(trimSpacesAndTabs(findHeader(request, "x-forwarded-proto")), "https")) {
        return "https";
    }
    return "http";
}

std::string requestHost(const HttpRequest& request) {
    const std::string_view host = trimSpacesAndTabs(findHeader(request, "host"));
    return isUsableHost(host) ? lowerCase(host) : std::string();
}

std::string requestUrl(const HttpRequest& request) {
    const std::string host = requestHost(request);
    if (host.empty()) return request.target;
    return std::string(requestScheme(request)) + "://" + host + request.target;
}

bool isMediaType(std::string_view type) {
    const std::size_t slash = type.find('/');
    return slash != std::string_view::npos && isToken(type.substr(0, slash)) &&
           isToken(type.substr(slash + 1));
}

bool acceptsMediaType(const HttpRequest& request, std::string_view type) {
    const auto hasAccept = [](const auto& header) { return header.first == "accept"; };
    if (std::none_of(request.headers.begin(), request.headers.end(), hasAccept)) return true;
    const std::string lower = lowerCase(type);
    const std::string_view wanted = lower;
    const std::size_t slash = wanted.find('/');
    const std::string_view wantedType = wanted.substr(0, slash);
    const std::string_view wantedSubtype = wanted.substr(slash + 1);
    int bestSpecificity = 0;
    int bestQuality = 0;
    for (const auto& [name, value] : request.headers) {
        if (name != "accept") continue;
        forEachPiece(value, ',', [&](std::string_view item) {
            const std::size_t semicolon = item.find(';');
            const int rank = specificity(trimSpacesAndTabs(item.substr(0, semicolon)), wantedType,
                                         wantedSubtype);
            if (rank == 0 || rank < bestSpecificity) return;
            const std::optional<int> quality =
                rangeQuality(semicolon == std::string_view::npos ? std::string_view()
                                                                 : item.substr(semicolon + 1));
            if (!quality) return;
            bestQuality = rank > bestSpecificity ? *quality : std::max(bestQuality, *quality);
            bestSpecificity = rank;
        });
    }
    return bestQuality > 0;
}

} // namespace halvix::server
