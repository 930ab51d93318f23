#include "runtime/builtins.hpp"

#include "base/http.hpp"
#include "base/text.hpp"
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "runtime/crypto.hpp"
#include "runtime/json.hpp"
#include "runtime/password.hpp"
#include "runtime/postgres_module.hpp"
#include "runtime/response_headers.hpp"
#include "runtime/response_object.hpp"
#include "runtime/script_exit.hpp"
#include "runtime/sqlite_module.hpp"
#include "runtime/standard_library.hpp"

#include <istream>
#include <ostream>
#include <string>

namespace halvix {
namespace {

using Arguments = std::vector<Value>;

void requireArgument(bool condition, const char* message, const SourceSpan& span) {
    if (!condition) throw RuntimeError(message, span);
}

// Builds the whole line first and hands it to the stream in one write. Values are separated by one
// space; without arguments only the newline is written.
Value print(Interpreter& interpreter, const Arguments& arguments, const SourceSpan&) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) line += ' ';
        arguments[i].appendTo(line);
    }
    line += '\n';
    interpreter.output().write(line.data(), static_cast<std::streamsize>(line.size()));
    return Value();
}

Value input(Interpreter& interpreter, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments.size() <= 1, "input() accepts zero or one argument.", span);
    // Flushed so that the prompt is visible before getline waits for the user.
    if (arguments.size() == 1) interpreter.output() << arguments[0].toString() << std::flush;
    std::string line;
    // At the end of the input `line` stays empty, so the script gets the same result as for a
    // blank line.
    std::getline(interpreter.input(), line);
    return line;
}

Value view(Interpreter& interpreter, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments.size() == 1 || arguments.size() == 2,
                    "view() accepts one or two arguments.", span);
    requireArgument(arguments[0].isString(), "view() template path must be a string.", span);
    // Without a second argument the template gets an empty object as its context.
    const Value context = arguments.size() == 2 ? arguments[1] : Value(Object());
    // Marked as markup, so a template that prints this result does not escape it again.
    return Value::markup(interpreter.renderTemplate(arguments[0].asString(), context, span));
}

Value length(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const Value& value = arguments[0];
    switch (value.kind()) {
    // Counts bytes, not characters: a two-byte UTF-8 letter counts as 2.
    case ValueKind::String: return static_cast<std::int64_t>(value.asString().size());
    case ValueKind::Array: return static_cast<std::int64_t>(value.asArray()->size());
    case ValueKind::Object: return static_cast<std::int64_t>(value.asObject()->size());
    default: throw RuntimeError("len() expects a string, array, or object.", span);
    }
}

// Returns a new array and leaves the one passed in unchanged, so a script has to use the result.
// Each call copies the whole source, which makes building a long array this way take quadratic
// time.
Value append(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments[0].isArray(), "append() expects an array as its first argument.",
                    span);
    const Array& source = *arguments[0].asArray();
    // Checked before reserve, ahead of taking memory for the copy.
    requireMembersFit(source.size() + 1, span);
    Array elements;
    elements.reserve(source.size() + 1);
    elements.insert(elements.end(), source.begin(), source.end());
    elements.push_back(arguments[1]);
    return Value(std::move(elements));
}

// The string returned is the one verify() expects as its second argument.
Value hash(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments[0].isString(), "hash() expects a password string.", span);
    return hashPassword(arguments[0].asString());
}

// The password comes first and the hash second; as both are strings, the type check does not
// notice swapped arguments.
Value verify(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments[0].isString() && arguments[1].isString(),
                    "verify() expects a password string and a hash string.", span);
    return verifyPassword(arguments[0].asString(), arguments[1].asString());
}

// The status code a response built by `function` answers with: an
// integer that a route may answer with.
std::int32_t routeStatusArgument(const Value& code, std::string_view function,
                                 const SourceSpan& span) {
    if (!code.isInteger()) {
        throw RuntimeError(std::string(function) + " expects an integer status code.", span);
    }
    if (std::optional<std::string> refusal = routeStatusRefusal(code.asInteger())) {
        throw RuntimeError(std::move(*refusal), span);
    }
    return static_cast<std::int32_t>(code.asInteger());
}

Value json(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments.size() == 1 || arguments.size() == 2,
                    "json() expects a value and an optional status code.", span);
    const std::int32_t code =
        arguments.size() == 2 ? routeStatusArgument(arguments[1], "json()", span) : 200;
    std::string body;
    try {
        body = toJson(arguments[0]);
    } catch (const std::exception& error) {
        throw RuntimeError(error.what(), span);
    }
    return makeResponseObject(code, "application/json; charset=utf-8", std::move(body));
}

Value redirect(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments[0].isString(), "redirect() expects a target path string.", span);
    const std::string& target = arguments[0].asString();
    Object headers;
    headers.emplace("Location", Value(target));
    // The body names the target as text: escaped, so a target taken from
    // the request cannot put markup into the page.
    return makeResponseObject(302, kHtmlContentType,
                              "<p>Redirecting to " + escapeHtml(target) + "...</p>",
                              std::move(headers));
}

Value status(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireArgument(arguments.size() == 2 || arguments.size() == 3,
                    "status() expects a status code, body, and optional content type.", span);
    const std::int32_t code = routeStatusArgument(arguments[0], "status()", span);
    requireArgument(arguments.size() == 2 || arguments[2].isString(),
                    "status() optional content type must be a string.", span);
    const std::string_view contentType =
        arguments.size() == 3 ? std::string_view(arguments[2].asString()) : kHtmlContentType;
    return makeResponseObject(code, contentType, arguments[1]);
}

// The text form made safe to print as HTML text; the result is trusted
// markup, so a template that escapes what it prints does not escape it twice.
Value escape(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    std::string escaped = escapeHtml(arguments[0].toString());
    // Escaping can put several characters in place of one, so the result may be too long even when
    // the input was not.
    requireStringFits(escaped.size(), span);
    return Value::markup(std::move(escaped));
}

// The text form, vouched for by the script as markup to print unescaped.
Value raw(Interpreter&, const Arguments& arguments, const SourceSpan&) {
    return Value::markup(arguments[0].toString());
}

} // namespace

// To set up an interpreter without database access, call registerFunctionBuiltins alone.
void registerBuiltins(Interpreter& interpreter) {
    registerFunctionBuiltins(interpreter);
    registerSqliteModule(interpreter);
    registerPostgresModule(interpreter);
}

void registerFunctionBuiltins(Interpreter& interpreter) {
    constexpr std::optional<std::size_t> kAnyCount;
    interpreter.defineNative("print", kAnyCount, print);
    interpreter.defineNative("input", kAnyCount, input);
    interpreter.defineNative("view", kAnyCount, view);
    interpreter.defineNative("len", 1, length);
    interpreter.defineNative("append", 2, append);
    interpreter.defineNative("hash", 1, hash);
    interpreter.defineNative("verify", 2, verify);
    interpreter.defineNative("json", kAnyCount, json);
    interpreter.defineNative("redirect", 1, redirect);
    interpreter.defineNative("status", kAnyCount, status);
    interpreter.defineNative("escape", 1, escape);
    interpreter.defineNative("raw", 1, raw);
    defineExitBuiltin(interpreter, ExitUse::Refused);
    defineResponseBuiltins(interpreter);
    registerStandardLibrary(interpreter);
}

} // namespace halvix
