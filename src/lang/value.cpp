#include "lang/value.hpp"

#include "lang/errors.hpp"
#include "lang/limits.hpp"
#include "platform/stack.hpp"

#include <charconv>

namespace halvix {
void requireStackForNesting() {
    if (platform::remainingStack() < kStackReserve) {
        throw RuntimeError("Value is nested too deeply.", SourceSpan{});
    }
}

void Value::releaseLast(std::shared_ptr<void> last) noexcept {
    thread_local std::vector<std::shared_ptr<void>> pending;
    thread_local bool releasing = false;
    if (releasing) {
        // An outer release is running on this thread: it frees this later.
        pending.push_back(std::move(last));
        return;
    }
    releasing = true;
    last.reset();
    while (!pending.empty()) {
        std::shared_ptr<void> next = std::move(pending.back());
        pending.pop_back();
        next.reset();
    }
    releasing = false;
}

Value::Value(Array array)
    : array_(std::make_shared<Array>(std::move(array))), kind_(ValueKind::Array) {}
Value::Value(Object object)
    : object_(std::make_shared<Object>(std::move(object))), kind_(ValueKind::Object) {}

std::string_view Value::typeName() const {
    switch (kind()) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Integer: return "integer";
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
    if (kind() != other.kind()) return false;
    switch (kind()) {
    case ValueKind::Nil: return true;
    case ValueKind::Integer: return asInteger() == other.asInteger();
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

void Value::appendTo(std::string& out) const {
    switch (kind()) {
    case ValueKind::Nil: out += "nil"; return;
    case ValueKind::Integer: {
        char digits[24];
        const auto [end, error] = std::to_chars(digits, digits + sizeof digits, asInteger());
        out.append(digits, end);
        return;
    }
    case ValueKind::String: out += asString(); return;
    case ValueKind::Boolean: out += asBool() ? "true" : "false"; return;
    case ValueKind::Callable: out += asCallable()->toString(); return;
    case ValueKind::Array: {
        requireStackForNesting();
        out += '[';
        const char* separator = "";
        for (const Value& element : *asArray()) {
            out += separator;
            element.appendTo(out);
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
            value.appendTo(out);
            separator = ", ";
        }
        out += '}';
        return;
    }
    }
    out += "<unknown>";
}

} // namespace halvix
