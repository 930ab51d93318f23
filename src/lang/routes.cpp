// Route and component declarations, path matching and route dispatch.
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "lang/url_path.hpp"

#include <algorithm>
#include <string_view>

namespace halvix {
namespace {

using Segments = std::vector<std::string_view>;

// Path segments between slashes; leading, trailing and repeated slashes
// produce no segment.
Segments splitSegments(std::string_view path) {
    Segments segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (end > start) segments.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return segments;
}

// Matches `path` against `pattern`; a ":name" segment captures into
// `params`, percent-decoded (the path is split on its raw slashes first, so
// "%2F" is part of a value). A value whose escapes do not decode matches
// nothing.
bool matchPath(std::string_view pattern, std::string_view path, Object& params) {
    if (pattern == path) return true;
    const Segments expected = splitSegments(pattern);
    const Segments actual = splitSegments(path);
    if (expected.size() != actual.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::string_view segment = expected[i];
        if (segment.size() > 1 && segment.front() == ':') {
            std::optional<std::string> value = decodeUrlPath(actual[i]);
            if (!value) return false;
            params.insert_or_assign(std::string(segment.substr(1)), Value(std::move(*value)));
        } else if (segment != actual[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

void Interpreter::visitRouteDeclStmt(const RouteDeclStmt& stmt) {
    const Value path = evaluate(*stmt.path);
    if (!path.isString())
        throw RuntimeError("Route path must evaluate to a string.", stmt.path->span);
    auto handler = std::make_shared<RouteHandler>(
        RouteHandler{stmt.method, path.asString(), &stmt, environment_, currentSourcePath_});
    registerRoute(stmt.method, path.asString(), std::move(handler), stmt.span);
}

void Interpreter::registerRoute(const std::string& method, const std::string& path,
                                RouteHandlerPtr handler, const SourceSpan& span) {
    if (method.empty()) throw RuntimeError("Route method must not be empty.", span);
    if (path.empty() || path.front() != '/') {
        throw RuntimeError("Route paths must start with '/'.", span);
    }
    std::string key = routeKey(method, path);
    if (routes_.byKey.contains(key)) {
        throw RuntimeError("Route '" + key + "' is already defined.", span);
    }
    routes_.ordered.push_back(handler);
    routes_.byKey.emplace(std::move(key), std::move(handler));
}

bool Interpreter::hasRoute(const std::string& method, const std::string& path) const {
    Object unused;
    return std::any_of(
        routes_.ordered.begin(), routes_.ordered.end(), [&](const RouteHandlerPtr& handler) {
            return handler->method == method && matchPath(handler->path, path, unused);
        });
}

std::vector<std::string> Interpreter::routeKeys() const {
    std::vector<std::string> keys;
    keys.reserve(routes_.byKey.size());
    for (const auto& entry : routes_.byKey) keys.push_back(entry.first);
    std::sort(keys.begin(), keys.end());
    return keys;
}

Value Interpreter::dispatchRoute(const std::string& method, const std::string& path,
                                 const SourceSpan& span) {
    for (std::size_t i = 0; i < routes_.ordered.size(); ++i) {
        // Held by value: a route body may declare routes and grow the table.
        const RouteHandlerPtr handler = routes_.ordered[i];
        if (handler->method != method) continue;
        auto params = std::make_shared<Object>();
        if (!matchPath(handler->path, path, *params)) continue;
        setParams(Value(std::move(params)));
        struct ParamsReset {
            Interpreter& interpreter;
            ~ParamsReset() { interpreter.setParams(Value()); }
        } reset{*this};
        return runRoute(*handler);
    }
    throw RuntimeError("No route matched '" + routeKey(method, path) + "'.", span);
}

Value Interpreter::runRoute(const RouteHandler& handler) {
    EnvironmentPtr scope = makeEnvironment(handler.closure, handler.declaration->callScope);
    std::optional<Value> stopped;
    {
        const ScopeGuard current(*this, scope);
        stopped = runMiddleware(handler);
    }
    if (stopped) return std::move(*stopped);
    return runRouteBody(handler, std::move(scope));
}

// Each middleware runs with no arguments; nil or true lets the route go on,
// any other result becomes the route's result.
std::optional<Value> Interpreter::runMiddleware(const RouteHandler& handler) {
    const RouteDeclStmt& declaration = *handler.declaration;
    for (std::size_t i = 0; i < declaration.middleware.size(); ++i) {
        const Token& name = declaration.middleware[i];
        const Value middleware = binding(declaration.middlewarePlaces[i], name).value;
        if (!middleware.isCallable()) {
            throw RuntimeError("Middleware '" + name.lexeme + "' must be a callable value.",
                               name.span);
        }
        Callable& function = *middleware.asCallable();
        if (const std::optional<std::size_t> arity = function.arity(); arity && *arity != 0) {
            throw RuntimeError("Expected " + std::to_string(*arity) + " argument(s) but got 0.",
                               name.span);
        }
        const Value result = catchStrayJumps([&] { return function.call(*this, {}, name.span); });
        if (result.isNil() || (result.isBool() && result.asBool())) continue;
        return result;
    }
    return std::nullopt;
}

// A language error in the body becomes the route error report, naming the
// route and the file, line and column where the error arose (which may be a
// function of another file the route called).
Value Interpreter::runRouteBody(const RouteHandler& handler, EnvironmentPtr routeScope) {
    try {
        catchStrayJumps(
            [&] { executeBlock(handler.declaration->body->statements, std::move(routeScope)); });
        if (flow_ == Flow::Break || flow_ == Flow::Continue) throwPendingJumpAsError();
        return takeReturnValue();
    } catch (const HalvixError& error) {
        throw RouteError(handler.path, error, handler.sourcePath);
    }
}

void Interpreter::visitComponentDeclStmt(const ComponentDeclStmt& stmt) {
    components_.insert_or_assign(stmt.name.lexeme, Component{stmt.html, stmt.origin});
}

bool Interpreter::hasComponent(const std::string& name) const { return components_.contains(name); }

const Interpreter::Component* Interpreter::findComponent(const std::string& name) const {
    const auto found = components_.find(name);
    return found == components_.end() ? nullptr : &found->second;
}

const std::string& Interpreter::componentSource(const std::string& name,
                                                const SourceSpan& span) const {
    const Component* component = findComponent(name);
    if (component == nullptr) throw RuntimeError("Unknown component '" + name + "'.", span);
    return component->source;
}

} // namespace halvix
