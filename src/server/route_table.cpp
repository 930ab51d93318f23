#include "server/route_table.hpp"

#include "base/text.hpp"
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "server/url_path.hpp"

#include <algorithm>

namespace halvix::server {
namespace {

// A lone ":" is a literal segment: a capture needs at least one character after the colon as its
// parameter name.
bool isCapture(std::string_view segment) { return segment.size() > 1 && segment.front() == ':'; }

} // namespace

std::vector<std::string_view> splitPathSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t position = 0;
    for (std::string_view segment = nextPathSegment(path, position); !segment.empty();
         segment = nextPathSegment(path, position)) {
        segments.push_back(segment);
    }
    return segments;
}

std::string_view nextPathSegment(std::string_view path, std::size_t& position) {
    const std::size_t start = std::min(path.find_first_not_of('/', position), path.size());
    position = std::min(path.find('/', start), path.size());
    return path.substr(start, position - start);
}

void RouteTable::add(RouteHandlerPtr handler, const SourceSpan& span, const RouteTable* earlier) {
    if (handler->method.empty()) throw RuntimeError("Route method must not be empty.", span);
    if (handler->path.empty() || handler->path.front() != '/') {
        throw RuntimeError("Route paths must start with '/'.", span);
    }
    std::string key = routeKey(handler->method, handler->path);
    // Keys compare the text of paths, so "/users/:id" and "/users/:name" can both be registered;
    // the one added first is tried first.
    if (contains(key) || (earlier != nullptr && earlier->contains(key))) {
        throw RuntimeError("Route '" + key + "' is already defined.", span);
    }
    Pattern pattern{handler, {}};
    for (const std::string_view segment : splitPathSegments(handler->path)) {
        pattern.segments.emplace_back(segment);
    }
    // Slot n holds the patterns with n segments: "/users/:id" goes into slot 2, so the list needs
    // at least 3 slots. The position is read before the pattern is pushed, when size() is still
    // the index it will get.
    std::vector<std::vector<std::size_t>>& bySize = index_[handler->method];
    if (bySize.size() <= pattern.segments.size()) bySize.resize(pattern.segments.size() + 1);
    bySize[pattern.segments.size()].push_back(patterns_.size());
    patterns_.push_back(std::move(pattern));
    ordered_.push_back(handler);
    byKey_.emplace(std::move(key), std::move(handler));
}

std::optional<RouteTable::Match> RouteTable::match(std::string_view method,
                                                   std::string_view path) const {
    const auto methodRoutes = index_.find(std::string(method));
    if (methodRoutes == index_.end()) return std::nullopt;
    const std::vector<std::string_view> parts = splitPathSegments(path);
    // The list is only as long as this method's longest pattern requires, so a longer path must be
    // turned away before it is used as an index.
    if (parts.size() >= methodRoutes->second.size()) return std::nullopt;
    for (const std::size_t position : methodRoutes->second[parts.size()]) {
        const Pattern& pattern = patterns_[position];
        if (std::optional<ObjectPtr> params = capture(pattern, path, parts)) {
            return Match{pattern.handler, std::move(*params)};
        }
    }
    return std::nullopt;
}

// The parameters of a pattern that matches, or nothing. The same text
// matches without capturing anything.
std::optional<ObjectPtr> RouteTable::capture(const Pattern& pattern, std::string_view path,
                                             const std::vector<std::string_view>& parts) {
    if (pattern.handler->path == path) return makeRef<Object>();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& segment = pattern.segments[i];
        if (!isCapture(segment) && segment != parts[i]) return std::nullopt;
    }
    auto params = makeRef<Object>();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& segment = pattern.segments[i];
        if (!isCapture(segment)) continue;
        std::optional<std::string> value = decodeUrlPath(parts[i]);
        if (!value) return std::nullopt;
        params->insert_or_assign(segment.substr(1), Value(std::move(*value)));
    }
    return params;
}

void RouteRegistry::declareRoute(RouteHandlerPtr handler, const SourceSpan& span) {
    routes_.add(std::move(handler), span, image_ != nullptr ? &image_->routes_ : nullptr);
}

void RouteRegistry::declareComponent(const std::string& name, Component component) {
    components_.insert_or_assign(name, std::move(component));
}

// The pointer leads into this registry's map or its image's. Redeclaring a component assigns to
// the same entry, so the pointer then shows the new one.
const Component* RouteRegistry::findComponent(const std::string& name) const {
    if (const auto found = components_.find(name); found != components_.end()) {
        return &found->second;
    }
    return image_ != nullptr ? image_->findComponent(name) : nullptr;
}

std::optional<RouteTable::Match> RouteRegistry::match(const std::string& method,
                                                      const std::string& path) const {
    if (image_ != nullptr) {
        // The image wins even over a more exact route: if it has "/:page", a request's own
        // "/about" is not reached for that path and method.
        if (std::optional<RouteTable::Match> found = image_->match(method, path)) return found;
    }
    return routes_.match(method, path);
}

std::string RouteRegistry::allowedMethods(const std::string& path) const {
    std::string allowed;
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        if (!match(method, path)) continue;
        if (!allowed.empty()) allowed += ", ";
        allowed += method == "GET" ? "GET, HEAD" : method;
    }
    return allowed;
}

Value RouteRegistry::dispatch(Interpreter& interpreter, const std::string& method,
                              const std::string& path, const SourceSpan& span) const {
    const std::optional<RouteTable::Match> found = match(method, path);
    if (!found) throw RuntimeError("No route matched '" + routeKey(method, path) + "'.", span);
    return runMatch(interpreter, *found);
}

std::vector<RouteHandlerPtr> RouteRegistry::handlers() const {
    std::vector<RouteHandlerPtr> all;
    if (image_ != nullptr) all = image_->handlers();
    all.insert(all.end(), routes_.ordered().begin(), routes_.ordered().end());
    return all;
}

std::vector<std::string> RouteRegistry::keys() const {
    std::vector<std::string> all;
    for (const RouteHandlerPtr& handler : handlers()) {
        all.push_back(routeKey(handler->method, handler->path));
    }
    std::sort(all.begin(), all.end());
    return all;
}

std::vector<std::string> RouteRegistry::componentSources() const {
    std::vector<std::string> sources;
    if (image_ != nullptr) sources = image_->componentSources();
    // A redeclared component adds both its own source and the image's. The map has no fixed order,
    // so the sort below is what makes the result repeatable.
    for (const auto& [name, component] : components_) sources.push_back(component.source);
    sortUnique(sources);
    return sources;
}

Value runMatch(Interpreter& interpreter, const RouteTable::Match& match) {
    interpreter.setCallValue("params", Value(match.params));
    struct ParamsReset {
        Interpreter& interpreter;
        ~ParamsReset() { interpreter.setCallValue("params", Value()); }
    } reset{interpreter};
    return interpreter.runRoute(*match.handler);
}

} // namespace halvix::server
