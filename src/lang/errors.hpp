#pragma once

#include "lang/token.hpp"

#include <exception>
#include <stdexcept>
#include <string>

namespace halvix {

// Every failure of a script. The message carries no location; the span
// travels beside it, naming its file, and the reporter adds the place.
class HalvixError : public std::runtime_error {
public:
    HalvixError(const std::string& message, const SourceSpan& span)
        : std::runtime_error(message), span_(span) {}

    [[nodiscard]] const SourceSpan& span() const { return span_; }
    // "file:line:column", or "" when the span names no file.
    [[nodiscard]] std::string location() const;
    // Places an error raised in a fragment (an html block or a component,
    // whose spans count from the fragment's first character) into the file
    // the fragment stands in, whose first character is at `origin`. Errors
    // raised anywhere else stay as they are.
    void relocate(const SourceSpan& origin);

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

// An error no catch takes, so a runaway or unbounded script still ends:
// the time budget and the call depth. Ends the run as any uncaught error.
class UncatchableError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// Ends the request being answered with the error answer of a status, the
// message inside: raised by abort(), and by the server for a request it
// refuses (a body past its limits, a malformed head). It ends a route as a
// return does: no catch takes it (it is no HalvixError), finally blocks
// run, and a transaction rolls back.
class HttpError : public std::runtime_error {
public:
    HttpError(std::int32_t status, const std::string& message)
        : std::runtime_error(message), status_(status) {}
    [[nodiscard]] std::int32_t status() const { return status_; }

private:
    std::int32_t status_;
};

// A language error that ended a route's body. what() is the report
// "[ERROR] Route: <path>\nFile: <file>:<line>:<column>\nMessage: <message>",
// three log lines whatever the parts hold (their control bytes are
// escaped); the parts stay as they are for error pages. Not a HalvixError: the route
// is over, and the report is the whole of what there is to say.
class RouteError : public std::runtime_error {
public:
    RouteError(std::string route, const HalvixError& error, const std::string& fallbackFile);

    [[nodiscard]] const std::string& route() const { return route_; }
    [[nodiscard]] const std::string& message() const { return message_; }
    [[nodiscard]] const std::string& file() const { return file_; }
    [[nodiscard]] std::int32_t line() const { return line_; }
    [[nodiscard]] std::int32_t column() const { return column_; }

private:
    std::string route_;
    std::string message_;
    std::string file_;
    std::int32_t line_;
    std::int32_t column_;
};

// "Value is too large." at `span` when a string of `bytes`, or an array or
// object of `count` members, would pass the limits of lang/limits.hpp.
void requireStringFits(std::size_t bytes, const SourceSpan& span);
void requireMembersFit(std::size_t count, const SourceSpan& span);

// What a console line or a page says of an error: "file:line:column:
// message" for a located language error, the message otherwise. A language
// error's message can quote a script's values, so its control bytes are
// escaped (appendPrintable); a host's message stands as it is written.
[[nodiscard]] std::string describeError(const std::exception& error);

} // namespace halvix
