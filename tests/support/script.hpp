#pragma once

#include "lang/ast.hpp"
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "server/route_table.hpp"

#include <exception>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::test {

// An interpreter writing to a string, reading from a string given with
// setInput. Keeps every parsed program alive.
class Script {
public:
    Script();
    // A context over `image`'s interpreter, which must be frozen; what it
    // prints goes to the image's output.
    explicit Script(const Script& image);

    // Parses and runs a whole source as if loaded from `sourcePath`.
    void run(std::string_view source, const std::string& sourcePath = "app/main.hvx");
    // Evaluates one expression in the global scope.
    Value eval(std::string_view expression);
    // What the script printed since the last call.
    std::string takeOutput();
    // Runs `source`; what it printed, then its located error if any (as
    // errorOf writes it).
    std::string report(std::string_view source);
    void setInput(const std::string& text) { input_.str(text); }

    Interpreter& interpreter() { return interpreter_; }
    // What its route and component statements declared.
    server::RouteRegistry& routes() { return routes_; }

private:
    std::ostringstream output_;
    std::istringstream input_;
    Interpreter interpreter_;
    server::RouteRegistry routes_; // after the interpreter, so it goes first
    std::vector<Program> programs_;
    std::vector<ExprPtr> expressions_;
    std::vector<std::unique_ptr<const CompiledFunction>> compiled_; // of expressions_
};

// A program and what running it in a fresh interpreter reports: what it
// printed, then its located error if any.
struct ProgramCase {
    std::string_view source;
    std::string expected;
};

void expectPrograms(std::initializer_list<ProgramCase> cases);

// Runs `rounds` contexts of the frozen `image` one after another on each of
// `threads` threads at once, and gives per thread how many of its rounds
// failed `check(context, thread, round)`.
std::vector<int> failuresOnThreads(const Script& image, int threads, int rounds,
                                   const std::function<bool(Script&, int, int)>& check);

// The message of the HalvixError (or other exception) that `body` throws,
// prefixed with "line:column " for language errors; "no error" otherwise.
template <typename Body>
std::string errorOf(Body&& body) {
    try {
        body();
    } catch (const HalvixError& error) {
        return std::to_string(error.span().startLine) + ":" +
               std::to_string(error.span().startColumn) + " " + error.what();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

} // namespace halvix::test
