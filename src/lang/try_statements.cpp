#include "lang/errors.hpp"
#include "lang/interpreter.hpp"

namespace halvix {
namespace {

// The message of a thrown value: a string is one; an object with a string
// message (a caught error thrown again) gives it; anything else its text.
std::string messageOf(const Value& thrown) {
    if (thrown.isString()) return thrown.asString();
    if (thrown.isObject()) {
        const Object& members = *thrown.asObject();
        const auto message = members.find("message");
        if (message != members.end() && message->second.isString()) {
            return message->second.asString();
        }
    }
    return thrown.toString();
}

// What `throw value` raises: a RuntimeError located at the throw, which
// keeps the value for a catch block.
class ThrownError final : public RuntimeError {
public:
    ThrownError(Value thrown, const SourceSpan& span)
        : RuntimeError(messageOf(thrown), span), value_(std::move(thrown)) {}

    [[nodiscard]] const Value& value() const { return value_; }

private:
    Value value_;
};

} // namespace

void Interpreter::throwValue(Value thrown, const SourceSpan& span) {
    throw ThrownError(std::move(thrown), span);
}

Value Interpreter::caughtError(const HalvixError& error) const {
    const SourceSpan& span = error.span();
    Object members;
    members.insert_or_assign("message", Value(error.what()));
    members.insert_or_assign("file", Value(span.file != nullptr ? *span.file : currentSourcePath_));
    members.insert_or_assign("line", Value(span.startLine));
    members.insert_or_assign("column", Value(span.startColumn));
    if (const auto* thrown = dynamic_cast<const ThrownError*>(&error)) {
        members.insert_or_assign("value", thrown->value());
    }
    return Value(std::move(members));
}

} // namespace halvix
