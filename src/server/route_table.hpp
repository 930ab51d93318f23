#pragma once

#include "lang/declarations.hpp"
#include "lang/interpreter.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace halvix::server {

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

// The table key of a route: "METHOD /path".
[[nodiscard]] inline std::string routeKey(const std::string& method, const std::string& path) {
    return method + " " + path;
}

// What a loaded program declared, or what one request declared over it:
// routes and components. A request's own come after the image's: a route
// the image has is already defined, and a component it redeclares
// replaces the image's for that request.
class RouteRegistry final : public Declarations {
public:
    explicit RouteRegistry(const RouteRegistry* image = nullptr) : image_(image) {}

    void declareRoute(RouteHandlerPtr handler, const SourceSpan& span) override;
    void declareComponent(const std::string& name, Component component) override;
    [[nodiscard]] const Component* findComponent(const std::string& name) const override;

    // The first route, the image's first, whose method and pattern match.
    [[nodiscard]] std::optional<RouteTable::Match> match(const std::string& method,
                                                         const std::string& path) const;
    // The Allow value of the methods whose routes match the path, in the
    // order "GET, HEAD, POST, PUT, PATCH, DELETE" (HEAD with GET), or ""
    // when none does. Asked only for a request no route matched.
    [[nodiscard]] std::string allowedMethods(const std::string& path) const;
    // Runs the matching route with its parameters as `params`; none is
    // the RuntimeError "No route matched 'METHOD /path'." at `span`.
    Value dispatch(Interpreter& interpreter, const std::string& method, const std::string& path,
                   const SourceSpan& span) const;
    // Every route handler in registration order, and their keys sorted.
    [[nodiscard]] std::vector<RouteHandlerPtr> handlers() const;
    [[nodiscard]] std::vector<std::string> keys() const;
    // The html of every component, sorted, without repetitions.
    [[nodiscard]] std::vector<std::string> componentSources() const;

private:
    const RouteRegistry* image_;
    RouteTable routes_;
    std::unordered_map<std::string, Component> components_;
};

// Runs a matched route with its parameters as `params`.
Value runMatch(Interpreter& interpreter, const RouteTable::Match& match);

// Path segments between slashes; leading, trailing and repeated slashes
// produce no segment.
[[nodiscard]] std::vector<std::string_view> splitPathSegments(std::string_view path);
// The same one at a time: the segment at or after `position`, which moves
// past it; "" when none is left.
[[nodiscard]] std::string_view nextPathSegment(std::string_view path, std::size_t& position);

} // namespace halvix::server
