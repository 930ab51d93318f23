#include "lang/token.hpp"

#include <array>
#include <mutex>
#include <unordered_set>

namespace halvix {

const std::string* internSourceName(std::string_view name) {
    static std::mutex mutex;
    static std::unordered_set<std::string> names; // nodes never move
    const std::lock_guard lock(mutex);
    // For a name already present, emplace inserts nothing and returns the existing node.
    return &*names.emplace(name).first;
}

const std::string* fragmentSourceName() {
    static const std::string* const kName = internSourceName("<fragment>");
    return kName;
}

std::string_view tokenKindName(TokenKind kind) {
    static constexpr std::array<std::string_view, kTokenKindCount> kNames = {
        "LeftParen",  "RightParen", "LeftBrace", "RightBrace",   "LeftBracket",  "RightBracket",
        "Comma",      "Dot",        "Minus",     "Plus",         "Slash",        "Star",
        "Colon",      "AndAnd",     "OrOr",      "Semicolon",    "Bang",         "BangEqual",
        "Equal",      "EqualEqual", "Greater",   "GreaterEqual", "Less",         "LessEqual",
        "Identifier", "String",     "Number",    "Let",          "Const",        "Func",
        "Route",      "Component",  "If",        "Else",         "While",        "Loop",
        "Break",      "Continue",   "Import",    "Html",         "Return",       "True",
        "False",      "HtmlText",   "Newline",   "EndOfInput",   "Percent",      "Question",
        "PlusEqual",  "MinusEqual", "StarEqual", "SlashEqual",   "PercentEqual",
    };
    const auto index = static_cast<std::size_t>(kind);
    return index < kNames.size() ? kNames[index] : "Unknown";
}

} // namespace halvix
