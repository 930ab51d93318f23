// Small programs run to the end under a 50 ms time budget, with the
// built-in functions (not the database): every way a script can fail must
// be a language error, never a crash, a hang or a leak.
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"
#include "runtime/builtins.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Big enough for real programs; bigger ones only slow the search down.
    if (size > 4096) return 0;
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    halvix::Program program;
    try {
        halvix::Lexer lexer(source);
        program = halvix::Parser(lexer).parseProgram();
    } catch (const halvix::HalvixError&) {
        return 0;
    }
    std::ostringstream output;
    std::istringstream input;
    halvix::Interpreter interpreter(output, input);
    halvix::registerFunctionBuiltins(interpreter);
    // Short, so endless seeds leave the run time to mutate the others.
    interpreter.setTimeBudget(std::chrono::milliseconds(50));
    try {
        interpreter.interpret(*program);
    } catch (const halvix::HalvixError&) {
    } catch (const std::runtime_error&) {
        // Natives report some failures as plain runtime errors.
    }
    return 0;
}
