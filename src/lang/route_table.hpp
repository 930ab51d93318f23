#pragma once

#include "lang/environment.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvix {

struct RouteDeclStmt;

struct RouteHandler {
    std::string method;
    std::string path;
    const RouteDeclStmt* declaration; // kept alive by the program's owner
    EnvironmentPtr closure;
    std::string sourcePath;
};

using RouteHandlerPtr = std::shared_ptr<RouteHandler>;

// The table key of a route: "METHOD /path".
[[nodiscard]] inline std::string routeKey(const std::string& method, const std::string& path) {
    return method + " " + path;
}

// The routes of a program in registration order, indexed by method and
// segment count as they register, so that matching a request looks only at
// the patterns that can match it, in the order that decides which wins.
class RouteTable {
public:
    struct Match {
        RouteHandlerPtr handler;
        ObjectPtr params;
    };

    // Throws the RuntimeErrors of an empty method, a path without its
    // leading '/', and a key that `earlier` or this table already has.
    void add(RouteHandlerPtr handler, const SourceSpan& span, const RouteTable* earlier = nullptr);
    [[nodiscard]] bool contains(const std::string& key) const { return byKey_.contains(key); }
    // The first handler of that method whose pattern matches the path: the
    // same text, or segment by segment, each ":name" capturing its segment
    // percent-decoded (a segment that does not decode matches nothing).
    [[nodiscard]] std::optional<Match> match(std::string_view method, std::string_view path) const;
    [[nodiscard]] const std::vector<RouteHandlerPtr>& ordered() const { return ordered_; }
    [[nodiscard]] bool empty() const { return ordered_.empty(); }

private:
    struct Pattern {
        RouteHandlerPtr handler;
        std::vector<std::string> segments; // a capture keeps its leading ':'
    };

    [[nodiscard]] static std::optional<ObjectPtr>
    capture(const Pattern& pattern, std::string_view path,
            const std::vector<std::string_view>& parts);

    std::unordered_map<std::string, RouteHandlerPtr> byKey_; // "METHOD /path"
    std::vector<RouteHandlerPtr> ordered_;
    std::vector<Pattern> patterns_; // registration order
    // Method, then segment count: the positions in `patterns_`, in order.
    std::unordered_map<std::string, std::vector<std::vector<std::size_t>>> index_;
};

// Path segments between slashes; leading, trailing and repeated slashes
// produce no segment.
[[nodiscard]] std::vector<std::string_view> splitPathSegments(std::string_view path);

} // namespace halvix
