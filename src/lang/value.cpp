#include "lang/value.hpp"

#include "base/json_text.hpp"
#include "lang/errors.hpp"
#include "lang/limits.hpp"
#include "platform/stack.hpp"

#include <charconv>
#include <cmath>

namespace halvix {
// Measures the stack that is left instead of counting levels, so the depth allowed depends on how
// deep the caller already is. The throw also ends a walk through a container that holds itself. No
// source position is known here, hence the default span.
void requireStackForNesting() {
    if (platform::remainingStack() < kStackReserve) {
        throw RuntimeError("Value is nested too deeply.", SourceSpan{});
    }
}

void Value::dropLast() noexcept {
    switch (kind_) {
    case ValueKind::Callable: callable_.reset(); break;
    case ValueKind::Array: array_.reset(); break;
    case ValueKind::Object: object_.reset(); break;
    default: break;
    }
}

void Value::releaseLast(Value last) noexcept {
    thread_local std::vector<Value> pending;
    thread_local bool releasing = false;
    if (releasing) {
        // An outer release is running on this thread: it frees this later.
        pending.push_back(std::move(last));
        return;
    }
    releasing = true;
    last.dropLast();
    while (!pending.empty()) {
        Value next = std::move(pending.back());
        pending.pop_back();
        next.dropLast();
    }
    releasing = false;
}

Value::Value(Array array) : array_(makeRef<Array>(std::move(array))), kind_(ValueKind::Array) {}
Value::Value(Object object)
    : object_(makeRef<Object>(std::move(object))), kind_(ValueKind::Object) {}

namespace {

// An integer against a float, exactly: the float's whole part is compared
// as an integer when it fits, then its fraction breaks a tie.
std::partial_ordering compareMixed(std::int64_t integer, double number) {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(number)) return std::partial_ordering::unordered;
    if (number >= kTwoTo63) return std::partial_ordering::less;
    if (number < -kTwoTo63) return std::partial_ordering::greater;
    const double whole = std::trunc(number);
    const auto wholeInteger = static_cast<std::int64_t>(whole);
    if (integer != wholeInteger) return integer <=> wholeInteger;
    return 0.0 <=> number - whole;
}

} // namespace

std::partial_ordering compareNumbers(const Value& left, const Value& right) {
    if (left.isInteger() && right.isInteger()) return left.asInteger() <=> right.asInteger();
    if (left.isFloat() && right.isFloat()) return left.asFloat() <=> right.asFloat();
    if (left.isInteger()) return compareMixed(left.asInteger(), right.asFloat());
    return 0 <=> compareMixed(right.asInteger(), left.asFloat());
}

void appendFloatText(std::string& out, double number) {
    if (std::isnan(number)) {
        out += "nan";
        return;
    }
    char text[32];
    auto [end, error] =
        std::to_chars(text, text + sizeof text, number, std::chars_format::scientific);
    const std::string_view scientific(text, static_cast<std::size_t>(end - text));
    const std::size_t mark = scientific.find('e');
    int exponent = 0;
    if (mark != std::string_view::npos) {
        std::from_chars(scientific.data() + mark + 1 + (scientific[mark + 1] == '+'), end,
                        exponent);
    }
    if (std::isfinite(number) && exponent >= -4 && exponent < 16) {
        end = std::to_chars(text, text + sizeof text, number, std::chars_format::fixed).ptr;
        const std::string_view fixed(text, static_cast<std::size_t>(end - text));
        out += fixed;
        if (fixed.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    out += scientific;
}

// The count is read atomically: another thread may hold a reference to a
// shared container, but never the only one this thread has.
Array& Value::ownArray() {
    expect(ValueKind::Array);
    if (array_.use_count() != 1) array_ = makeRef<Array>(*array_);
    return *array_;
}

Object& Value::ownObject() {
    expect(ValueKind::Object);
    if (object_.use_count() != 1) object_ = makeRef<Object>(*object_);
    return *object_;
}

std::string_view Value::typeName() const {
    switch (kind()) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Integer: return "integer";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Boolean: return "boolean";
    case ValueKind::Callable: return "callable";
    case ValueKind::Array: return "array";
    case ValueKind::Object: return "object";
    }
    return "unknown";
}

const Object* Value::membersMarkedBy(std::string_view marker) const {
    if (!isObject()) return nullptr;
    const Object& members = *object_;
    const auto found = members.find(marker);
    const bool marked = found != members.end() && found->second.isBool() && found->second.asBool();
    return marked ? &members : nullptr;
}

bool Value::equals(const Value& other) const {
    if (kind() != other.kind()) {
        return isNumber() && other.isNumber() && compareNumbers(*this, other) == 0;
    }
    switch (kind()) {
    case ValueKind::Nil: return true;
    case ValueKind::Integer: return asInteger() == other.asInteger();
    case ValueKind::Float: return asFloat() == other.asFloat();
    case ValueKind::String: return asString() == other.asString();
    case ValueKind::Boolean: return asBool() == other.asBool();
    case ValueKind::Callable: return asCallable() == other.asCallable();
    case ValueKind::Array: {
        const Array& left = *asArray();
        const Array& right = *other.asArray();
        if (left.size() != right.size()) return false;
        requireStackForNesting();
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!left[i].equals(right[i])) return false;
        }
        return true;
    }
    case ValueKind::Object: {
        const Object& left = *asObject();
        const Object& right = *other.asObject();
        if (left.size() != right.size()) return false;
        requireStackForNesting();
        for (const auto& [key, value] : left) {
            const auto found = right.find(key);
            if (found == right.end() || !value.equals(found->second)) return false;
        }
        return true;
    }
    }
    return false;
}

std::string Value::toString() const {
    if (isString()) return asString();
    std::string text;
    appendTo(text);
    return text;
}

void Value::appendTo(std::string& out, Strings strings) const {
    switch (kind()) {
    case ValueKind::Nil: out += "nil"; return;
    case ValueKind::Integer: {
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, asInteger());
        out.append(digits, end);
        return;
    }
    case ValueKind::Float: appendFloatText(out, asFloat()); return;
    case ValueKind::String:
        if (strings == Strings::Quoted) {
            appendJsonString(out, asString(), JsonStrings::Bytes);
        } else {
            out += asString();
        }
        return;
    case ValueKind::Boolean: out += asBool() ? "true" : "false"; return;
    case ValueKind::Callable: out += asCallable()->toString(); return;
    case ValueKind::Array: {
        requireStackForNesting();
        out += '[';
        const char* separator = "";
        for (const Value& element : *asArray()) {
            out += separator;
            element.appendTo(out, strings);
            separator = ", ";
        }
        out += ']';
        return;
    }
    case ValueKind::Object: {
        requireStackForNesting();
        out += '{';
        const char* separator = "";
        for (const auto& [key, value] : *asObject()) {
            out += separator;
            out += key;
            out += ": ";
            value.appendTo(out, strings);
            separator = ", ";
        }
        out += '}';
        return;
    }
    }
    out += "<unknown>";
}

} // namespace halvix
