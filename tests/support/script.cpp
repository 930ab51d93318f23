#include "support/script.hpp"

#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "runtime/builtins.hpp"

#include <gtest/gtest.h>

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
    return interpreter_.evaluate(*expressions_.back());
}

std::string Script::takeOutput() {
    std::string text = output_.str();
    output_.str({});
    return text;
}

// Each program runs with its functions as bytecode and on the tree walker:
// both must report the same.
void expectPrograms(std::initializer_list<ProgramCase> cases) {
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.source);
        for (const bool bytecode : {true, false}) {
            SCOPED_TRACE(bytecode ? "bytecode" : "tree walker");
            Script script;
            script.interpreter().setBytecodeEnabled(bytecode);
            EXPECT_EQ(script.report(c.source), c.expected);
        }
    }
}

std::string Script::report(std::string_view source) {
    const std::string error = errorOf([&] { run(source); });
    std::string seen = takeOutput();
    if (error != "no error") seen += error;
    return seen;
}

} // namespace halvix::test
