// Runs each program twice, once with its functions compiled to bytecode and
// once on the tree walker, and stops at the first program whose output or
// error differs: the two evaluators must agree on everything a script can
// observe. Programs that ask for randomness or the clock, and runs cut
// short by the time budget or the call depth (which the two reach at
// different points), are not compared.
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "runtime/builtins.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

struct Outcome {
    std::string output;
    std::string error; // the error's kind, place and message; empty when none
    bool cutShort = false;
};

std::string describe(const halvix::HalvixError& error) {
    const halvix::SourceSpan& span = error.span();
    return std::to_string(span.startLine) + ":" + std::to_string(span.startColumn) + " " +
           error.what();
}

bool isCutShort(std::string_view message) {
    return message.starts_with("Request timed out") || message == "Maximum call depth exceeded." ||
           message == "Interrupted.";
}

Outcome run(const halvix::Program& program, bool bytecode) {
    std::ostringstream output;
    std::istringstream input;
    halvix::Interpreter interpreter(output, input);
    halvix::registerFunctionBuiltins(interpreter);
    interpreter.setBytecodeEnabled(bytecode);
    interpreter.setTimeBudget(std::chrono::milliseconds(50));
    Outcome outcome;
    try {
        interpreter.interpret(*program);
    } catch (const halvix::UncatchableError& error) {
        outcome.cutShort = isCutShort(error.what());
        outcome.error = "uncatchable " + describe(error);
    } catch (const halvix::HalvixError& error) {
        outcome.cutShort = isCutShort(error.what());
        outcome.error = "language " + describe(error);
    } catch (const std::runtime_error& error) {
        outcome.error = std::string("host ") + error.what();
    }
    outcome.output = output.str();
    return outcome;
}

bool asksForChance(std::string_view source) {
    for (const std::string_view word : {"random", "now", "hash", "verify"}) {
        if (source.find(word) != std::string_view::npos) return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    if (asksForChance(source)) return 0;
    halvix::Program program;
    try {
        halvix::Lexer lexer(source);
        program = halvix::Parser(lexer).parseProgram();
    } catch (const halvix::HalvixError&) {
        return 0;
    }
    const Outcome compiled = run(program, true);
    const Outcome walked = run(program, false);
    if (compiled.cutShort || walked.cutShort) return 0;
    if (compiled.output == walked.output && compiled.error == walked.error) return 0;
    std::fprintf(stderr, "bytecode:\n%s\n[%s]\ntree walker:\n%s\n[%s]\n", compiled.output.c_str(),
                 compiled.error.c_str(), walked.output.c_str(), walked.error.c_str());
    std::abort();
}
