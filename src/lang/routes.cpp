// Route and component statements, and running a route.
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"

#include <string_view>

namespace halvix {
void Interpreter::declareRoute(const RouteDeclStmt& stmt, const Value& path, Environment& scope) {
    if (!path.isString())
        throw RuntimeError("Route path must evaluate to a string.", stmt.path->span);
    environments_.track(scope);
    auto handler = std::make_shared<RouteHandler>(RouteHandler{
        stmt.method, path.asString(), &stmt, EnvironmentPtr(&scope), currentSourcePath_});
    requireDeclarations(stmt.span).declareRoute(std::move(handler), stmt.span);
}

// Middleware names are looked up from a scope of the route's shape, where
// the body's own declarations have not run.
Value Interpreter::runRoute(const RouteHandler& handler) {
    if (!handler.declaration->middleware.empty()) {
        std::optional<Value> stopped;
        {
            const ScopeGuard current(*this,
                                     makeScope(*handler.closure, handler.declaration->callScope));
            stopped = runMiddleware(handler);
        }
        if (stopped) return std::move(*stopped);
    }
    return runRouteBody(handler);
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
Value Interpreter::runRouteBody(const RouteHandler& handler) {
    const RouteDeclStmt& route = *handler.declaration;
    try {
        return runBody(*route.compiled, *handler.closure, route.body->span);
    } catch (const HalvixError& error) {
        throw RouteError(handler.path, error, handler.sourcePath);
    }
}

// A body run as a call's, over `closure`: a break or continue that reaches
// its end is an error, a return gives the value.
Value Interpreter::runBody(const CompiledFunction& body, Environment& closure,
                           const SourceSpan& span) {
    return catchStrayJumps([&] { return runCompiledBody(closure, body, span); });
}

void Interpreter::declareTest(const TestDeclStmt& stmt, Environment& scope) {
    environments_.track(scope);
    requireDeclarations(stmt.span).declareTest(
        TestCase{stmt.name.lexeme, &stmt, EnvironmentPtr(&scope)}, stmt.span);
}

void Interpreter::runTest(const TestCase& test) {
    const TestDeclStmt& declaration = *test.declaration;
    runBody(*declaration.compiled, *test.closure, declaration.body->span);
}

void Interpreter::declareComponent(const ComponentDeclStmt& stmt) {
    requireDeclarations(stmt.span).declareComponent(stmt.name.lexeme,
                                                    Component{stmt.html, stmt.origin});
}

const Component* Interpreter::findComponent(const std::string& name) const {
    return declarations_ != nullptr ? declarations_->findComponent(name) : nullptr;
}

Declarations& Interpreter::requireDeclarations(const SourceSpan& span) const {
    if (declarations_ == nullptr) {
        throw RuntimeError("Routes, components and tests cannot be declared here.", span);
    }
    return *declarations_;
}

void Declarations::declareTest(TestCase, const SourceSpan& span) {
    throw RuntimeError("Tests can only be declared in test files.", span);
}

} // namespace halvix
