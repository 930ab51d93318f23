#include "lang/token.hpp"

#include <array>

namespace halvix {

std::string_view tokenKindName(TokenKind kind) {
    static constexpr std::array<std::string_view, kTokenKindCount> kNames = {
        "LeftParen",  "RightParen", "LeftBrace",  "RightBrace",   "LeftBracket", "RightBracket",
        "Comma",      "Dot",        "Minus",      "Plus",         "Slash",       "Star",
        "Colon",      "AndAnd",     "OrOr",       "Semicolon",    "Bang",        "BangEqual",
        "Equal",      "EqualEqual", "Greater",    "GreaterEqual", "Less",        "LessEqual",
        "Identifier", "String",     "Number",     "Let",          "Const",       "Func",
        "Route",      "Component",  "If",         "Else",         "While",       "Loop",
        "Break",      "Continue",   "Import",     "Html",         "Return",      "True",
        "False",      "Newline",    "EndOfInput",
    };
    const auto index = static_cast<std::size_t>(kind);
    return index < kNames.size() ? kNames[index] : "Unknown";
}

} // namespace halvix
