// Route and component declarations, path matching and route dispatch.
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "lang/url_path.hpp"

#include <algorithm>
#include <string_view>

namespace halvix {
void Interpreter::visitRouteDeclStmt(const RouteDeclStmt& stmt) {
    const Value path = evaluate(*stmt.path);
    if (!path.isString())
        throw RuntimeError("Route path must evaluate to a string.", stmt.path->span);
    environments_.track(*environment_);
    auto handler = std::make_shared<RouteHandler>(
        RouteHandler{stmt.method, path.asString(), &stmt, environment_, currentSourcePath_});
    registerRoute(std::move(handler), stmt.span);
}

void Interpreter::registerRoute(RouteHandlerPtr handler, const SourceSpan& span) {
    declared_.routes.add(std::move(handler), span, image_ ? &image_->routes : nullptr);
}

// Routes declared since the image froze come after all of the image's.
std::optional<RouteTable::Match> Interpreter::matchRoute(const std::string& method,
                                                         const std::string& path) const {
    if (image_) {
        if (std::optional<RouteTable::Match> match = image_->routes.match(method, path)) {
            return match;
        }
    }
    return declared_.routes.match(method, path);
}

bool Interpreter::hasRoute(const std::string& method, const std::string& path) const {
    return matchRoute(method, path).has_value();
}

std::vector<RouteHandlerPtr> Interpreter::routeHandlers() const {
    std::vector<RouteHandlerPtr> handlers;
    if (image_) handlers = image_->routes.ordered();
    const std::vector<RouteHandlerPtr>& declared = declared_.routes.ordered();
    handlers.insert(handlers.end(), declared.begin(), declared.end());
    return handlers;
}

std::vector<std::string> Interpreter::routeKeys() const {
    std::vector<std::string> keys;
    for (const RouteHandlerPtr& handler : routeHandlers()) {
        keys.push_back(routeKey(handler->method, handler->path));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

Value Interpreter::dispatchRoute(const std::string& method, const std::string& path,
                                 const SourceSpan& span) {
    std::optional<RouteTable::Match> match = matchRoute(method, path);
    if (!match) throw RuntimeError("No route matched '" + routeKey(method, path) + "'.", span);
    return runRoute(*match);
}

Value Interpreter::runRoute(const RouteTable::Match& match) {
    setCallValue("params", Value(match.params));
    struct ParamsReset {
        Interpreter& interpreter;
        ~ParamsReset() { interpreter.setCallValue("params", Value()); }
    } reset{*this};
    return runRoute(*match.handler);
}

Value Interpreter::runRoute(const RouteHandler& handler) {
    EnvironmentPtr scope = makeScope(handler.closure.get(), handler.declaration->callScope);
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
    declared_.components.insert_or_assign(stmt.name.lexeme, Component{stmt.html, stmt.origin});
}

bool Interpreter::hasComponent(const std::string& name) const {
    return findComponent(name) != nullptr;
}

// A component declared since the image froze replaces the image's.
const Component* Interpreter::findComponent(const std::string& name) const {
    if (const auto found = declared_.components.find(name); found != declared_.components.end()) {
        return &found->second;
    }
    if (!image_) return nullptr;
    const auto found = image_->components.find(name);
    return found == image_->components.end() ? nullptr : &found->second;
}

std::unordered_map<std::string, Component> Interpreter::components() const {
    std::unordered_map<std::string, Component> all;
    if (image_) all = image_->components;
    for (const auto& [name, component] : declared_.components)
        all.insert_or_assign(name, component);
    return all;
}

const std::string& Interpreter::componentSource(const std::string& name,
                                                const SourceSpan& span) const {
    const Component* component = findComponent(name);
    if (component == nullptr) throw RuntimeError("Unknown component '" + name + "'.", span);
    return component->source;
}

} // namespace halvix
