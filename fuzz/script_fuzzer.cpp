// Scripts from project files and packages: the lexer, the parser with its
// resolver, and the tree dump of whatever parses.
#include "lang/dump.hpp"
#include "lang/errors.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view source(reinterpret_cast<const char*>(data), size);
    try {
        halvix::Lexer lexer(source);
        const halvix::Program program = halvix::Parser(lexer).parseProgram();
        (void)halvix::dumpProgram(*program);
    } catch (const halvix::HalvixError&) {
        // A located language error is the answer to a bad script.
    }
    return 0;
}
