#include "lang/errors.hpp"

#include "base/printable.hpp"
#include "lang/limits.hpp"

namespace halvix {

std::string HalvixError::location() const {
    if (span_.file == nullptr) return {};
    return *span_.file + ":" + std::to_string(span_.startLine) + ":" +
           std::to_string(span_.startColumn);
}

void HalvixError::relocate(const SourceSpan& origin) {
    // Compares pointers, not text: a span moves when it holds the very pointer that
    // fragmentSourceName() returns.
    if (span_.file != fragmentSourceName()) return;
    const auto place = [&](std::int32_t& line, std::int32_t& column) {
        // Columns shift on the fragment's first line alone, so this test must come before the line
        // changes. With an origin of 10:5, 1:3 becomes 10:7 and 2:3 becomes 11:3.
        if (line == 1) column += origin.startColumn - 1;
        line += origin.startLine - 1;
    };
    place(span_.startLine, span_.startColumn);
    place(span_.endLine, span_.endColumn);
    span_.startOffset += origin.startOffset;
    span_.endOffset += origin.startOffset;
    span_.file = origin.file;
}

namespace {

std::string routeReport(const std::string& route, const std::string& file, const SourceSpan& span,
                        const std::string& message) {
    return "[ERROR] Route: " + printable(route) + "\nFile: " + printable(file) + ":" +
           std::to_string(span.startLine) + ":" + std::to_string(span.startColumn) +
           "\nMessage: " + printable(message);
}

} // namespace

// The base class is built first, so the report reads `route` before route_ moves it away.
RouteError::RouteError(std::string route, const HalvixError& error, const std::string& fallbackFile)
    : std::runtime_error(routeReport(route, error.span().file ? *error.span().file : fallbackFile,
                                     error.span(), error.what())),
      route_(std::move(route)), message_(error.what()),
      file_(error.span().file ? *error.span().file : fallbackFile), line_(error.span().startLine),
      column_(error.span().startColumn) {}

void requireStringFits(std::size_t bytes, const SourceSpan& span) {
    if (bytes > kMaxStringBytes) throw RuntimeError("Value is too large.", span);
}

void requireMembersFit(std::size_t count, const SourceSpan& span) {
    if (count > kMaxContainerMembers) throw RuntimeError("Value is too large.", span);
}

std::string describeError(const std::exception& error) {
    if (const auto* located = dynamic_cast<const HalvixError*>(&error)) {
        const std::string where = printable(located->location());
        const std::string message = printable(located->what());
        return where.empty() ? message : where + ": " + message;
    }
    return error.what();
}

} // namespace halvix
