#include "support/script.hpp"

#include "lang/compiler.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "runtime/builtins.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace halvix::test {

Script::Script() : interpreter_(output_, input_) {
    registerBuiltins(interpreter_);
    interpreter_.setDeclarations(&routes_);
}

Script::Script(const Script& image)
    : interpreter_(Interpreter::ContextOf{image.interpreter_}), routes_(&image.routes_) {
    interpreter_.setDeclarations(&routes_);
}

void Script::run(std::string_view source, const std::string& sourcePath) {
    Lexer lexer(source);
    programs_.push_back(Parser(lexer).parseProgram());
    interpreter_.setCurrentSourcePath(sourcePath);
    interpreter_.interpret(*programs_.back());
}

Value Script::eval(std::string_view expression) {
    Lexer lexer(expression);
    expressions_.push_back(Parser(lexer).parseExpressionOnly());
    compiled_.push_back(compileExpression(*expressions_.back()));
    return interpreter_.evaluateIn(*compiled_.back(), interpreter_.globals());
}

std::string Script::takeOutput() {
    std::string text = output_.str();
    output_.str({});
    return text;
}

void expectPrograms(std::initializer_list<ProgramCase> cases) {
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.source);
        Script script;
        EXPECT_EQ(script.report(c.source), c.expected);
    }
}

std::vector<int> failuresOnThreads(const Script& image, int threads, int rounds,
                                   const std::function<bool(Script&, int, int)>& check) {
    std::vector<int> failures(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                Script context(image);
                if (!check(context, t, round)) ++failures[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread& thread : running) thread.join();
    return failures;
}

std::string Script::report(std::string_view source) {
    const std::string error = errorOf([&] { run(source); });
    std::string seen = takeOutput();
    if (error != "no error") seen += error;
    return seen;
}

} // namespace halvix::test
