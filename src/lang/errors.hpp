#pragma once

#include "lang/token.hpp"

#include <stdexcept>
#include <string>

namespace halvix {

// Every failure of a script. The message carries no location; the span
// travels beside it and the reporter adds the file, line and column.
class HalvixError : public std::runtime_error {
public:
    HalvixError(const std::string& message, const SourceSpan& span)
        : std::runtime_error(message), span_(span) {}

    [[nodiscard]] const SourceSpan& span() const { return span_; }

private:
    SourceSpan span_;
};

class LexError : public HalvixError {
public:
    using HalvixError::HalvixError;
};

class ParseError : public HalvixError {
public:
    using HalvixError::HalvixError;
};

class RuntimeError : public HalvixError {
public:
    using HalvixError::HalvixError;
};

} // namespace halvix
