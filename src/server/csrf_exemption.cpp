#include "server/csrf_exemption.hpp"

#include "server/route_table.hpp"

#include <algorithm>

namespace halvix::server {

CsrfExemption::CsrfExemption(const std::vector<std::string>& prefixes) {
    for (const std::string& text : prefixes) {
        Prefix prefix{{}, false};
        for (const std::string_view segment : splitPathSegments(text)) {
            prefix.segments.emplace_back(segment);
        }
        prefix.needsMore = text.ends_with('/') && !prefix.segments.empty();
        prefixes_.push_back(std::move(prefix));
    }
}

bool CsrfExemption::covers(std::string_view path) const {
    return std::any_of(prefixes_.begin(), prefixes_.end(),
                       [&](const Prefix& prefix) { return coveredBy(prefix, path); });
}

// Walks the path's segments in place: a request pays no allocation here.
bool CsrfExemption::coveredBy(const Prefix& prefix, std::string_view path) {
    std::size_t position = 0;
    for (const std::string& segment : prefix.segments) {
        if (nextPathSegment(path, position) != segment) return false;
    }
    return !prefix.needsMore || !nextPathSegment(path, position).empty();
}

} // namespace halvix::server
