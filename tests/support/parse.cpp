#include "support/parse.hpp"

#include "lang/dump.hpp"
#include "lang/lexer.hpp"
#include "lang/parser.hpp"

namespace halvix::test {

Program parseSource(std::string_view source) {
    Lexer lexer(source);
    return Parser(lexer).parseProgram();
}

std::string dumpSource(std::string_view source) { return dumpProgram(*parseSource(source)); }

} // namespace halvix::test
