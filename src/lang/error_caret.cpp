#include "lang/error_caret.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

namespace halvix {
namespace {

// Line `number` of `text`, counted from 1, without its line feed; nothing
// when `text` has fewer lines.
std::optional<std::string_view> lineOf(std::string_view text, int number) {
    if (number < 1) return std::nullopt;
    std::size_t start = 0;
    for (int line = 1; line < number; ++line) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) return std::nullopt;
        ++start;
    }
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace

std::string formatParseError(const std::string& name, const std::string& text,
                             const HalvixError& error) {
    const SourceSpan& span = error.span();
    std::string message = (name.empty() ? "<memory>" : name) + ":" +
                          std::to_string(span.startLine) + ":" + std::to_string(span.startColumn) +
                          ": " + error.what();
    const std::optional<std::string_view> line = lineOf(text, span.startLine);
    if (!line || line->empty()) return message;
    message += "\n\n";
    message += *line;
    message += '\n';
    message.append(static_cast<std::size_t>(std::max(span.startColumn - 1, 0)), ' ');
    message += '^';
    return message;
}

} // namespace halvix
