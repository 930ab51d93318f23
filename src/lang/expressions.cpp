// What the operators, indexing, property access and calls of compiled code
// do beyond their fast paths, worded once: the rules of numbers, strings and
// their errors.
#include "lang/errors.hpp"
#include "lang/expression_checks.hpp"
#include "lang/interpreter.hpp"
#include "lang/limits.hpp"
#include "platform/stack.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace halvix {

namespace {

using std::int64_t;
using std::uint64_t;

// The most negative integer divided by -1 wraps to itself instead of trapping.
int64_t wrappingDivide(int64_t a, int64_t b) { return b == -1 ? wrappingSubtract(0, a) : a / b; }
// Every integer divides by -1 exactly; asking the hardware traps on the most
// negative one.
int64_t wrappingRemainder(int64_t a, int64_t b) { return b == -1 ? 0 : a % b; }

int64_t expectInteger(const Value& value, const SourceSpan& at, std::string_view description) {
    if (!value.isInteger()) {
        throw RuntimeError(kindMismatch(description, " must be an integer, got ", value), at);
    }
    return value.asInteger();
}

// The result refers to what `value` holds, so the caller keeps `value` alive for as long as it
// uses the members.
const Object& expectObject(const Value& value, const SourceSpan& at, std::string_view description) {
    if (!value.isObject()) {
        throw RuntimeError(kindMismatch(description, " requires an object, got ", value), at);
    }
    return *value.asObject();
}

std::string operandDescription(std::string_view side, const Token& op) {
    return std::string(side) + " operand of '" + op.lexeme + "'";
}

// - * / > >= < <= take numbers only, and one of these operands is not:
// reports the left one first. Beside a float the requirement is any number.
[[noreturn]] void rejectOperands(const Value& left, const Value& right, const Token& op) {
    const std::string_view requirement =
        left.isFloat() || right.isFloat() ? " must be a number, got " : " must be an integer, got ";
    if (!left.isNumber()) {
        throw RuntimeError(kindMismatch(operandDescription("Left", op), requirement, left),
                           op.span);
    }
    if (!right.isNumber()) {
        throw RuntimeError(kindMismatch(operandDescription("Right", op), requirement, right),
                           op.span);
    }
    throw RuntimeError("Unknown operator '" + op.lexeme + "'.", op.span);
}

// Two numbers, at least one a float: arithmetic in doubles, following IEEE
// (a division by zero gives an infinity or NaN; % is fmod, with the
// dividend's sign), and ordering by exact value.
Value combineNumbers(const Value& left, const Value& right, const Token& op) {
    const double a = left.asDouble();
    const double b = right.asDouble();
    switch (op.kind) {
    case TokenKind::Plus: return a + b;
    case TokenKind::Minus: return a - b;
    case TokenKind::Star: return a * b;
    case TokenKind::Slash: return a / b;
    case TokenKind::Percent: return std::fmod(a, b);
    case TokenKind::Less: return compareNumbers(left, right) < 0;
    case TokenKind::LessEqual: return compareNumbers(left, right) <= 0;
    case TokenKind::Greater: return compareNumbers(left, right) > 0;
    case TokenKind::GreaterEqual: return compareNumbers(left, right) >= 0;
    case TokenKind::EqualEqual: return compareNumbers(left, right) == 0;
    case TokenKind::BangEqual: return compareNumbers(left, right) != 0;
    default: rejectOperands(left, right, op);
    }
}

Value add(const Value& left, const Value& right, const Token& op) {
    if (!left.isString() && !right.isString()) {
        throw RuntimeError("Operator '+' expects numbers or at least one string operand.", op.span);
    }
    std::string text;
    if (left.isString() && right.isString()) {
        requireStringFits(left.asString().size() + right.asString().size(), op.span);
        text.reserve(left.asString().size() + right.asString().size());
    }
    left.appendTo(text);
    right.appendTo(text);
    requireStringFits(text.size(), op.span);
    return text;
}

// / and %: the quotient truncated toward zero, or the remainder, which has
// the dividend's sign (as in C and Go).
Value divide(const Value& left, const Value& right, const Token& op) {
    const int64_t divisor = expectInteger(right, op.span, operandDescription("Right", op));
    if (divisor == 0) throw RuntimeError("Division by zero.", op.span);
    const int64_t dividend = expectInteger(left, op.span, operandDescription("Left", op));
    return op.kind == TokenKind::Slash ? wrappingDivide(dividend, divisor)
                                       : wrappingRemainder(dividend, divisor);
}

// < <= > >= on two strings: byte order, as sort() orders them.
Value order(const Value& left, const Value& right, const Token& op) {
    if (!left.isString() || !right.isString()) rejectOperands(left, right, op);
    const int sign = left.asString().compare(right.asString());
    switch (op.kind) {
    case TokenKind::Less: return sign < 0;
    case TokenKind::LessEqual: return sign <= 0;
    case TokenKind::Greater: return sign > 0;
    default: return sign >= 0;
    }
}

Value combineOthers(const Value& left, const Value& right, const Token& op);

// A binary operator other than && and || on its two operands.
inline Value combine(const Value& left, const Value& right, const Token& op) {
    if (left.isInteger() && right.isInteger()) {
        const int64_t a = left.asInteger();
        const int64_t b = right.asInteger();
        switch (op.kind) {
        case TokenKind::Plus: return wrappingAdd(a, b);
        case TokenKind::Minus: return wrappingSubtract(a, b);
        case TokenKind::Star: return wrappingMultiply(a, b);
        case TokenKind::Less: return a < b;
        case TokenKind::LessEqual: return a <= b;
        case TokenKind::Greater: return a > b;
        case TokenKind::GreaterEqual: return a >= b;
        case TokenKind::EqualEqual: return a == b;
        case TokenKind::BangEqual: return a != b;
        default: break; // division and the other kinds below
        }
    }
    return combineOthers(left, right, op);
}

// Out of line, so that the integer path above stays small enough to be
// inlined where binary operators are evaluated.
[[gnu::noinline]] Value combineOthers(const Value& left, const Value& right, const Token& op) {
    const bool dividing = op.kind == TokenKind::Slash || op.kind == TokenKind::Percent;
    // Without a float, / and % and their errors are the integers' own.
    if (dividing && !left.isFloat() && !right.isFloat()) return divide(left, right, op);
    if (left.isNumber() && right.isNumber()) return combineNumbers(left, right, op);
    switch (op.kind) {
    case TokenKind::Plus: return add(left, right, op);
    case TokenKind::Less:
    case TokenKind::LessEqual:
    case TokenKind::Greater:
    case TokenKind::GreaterEqual: return order(left, right, op);
    case TokenKind::EqualEqual: return left.equals(right);
    case TokenKind::BangEqual: return !left.equals(right);
    default: rejectOperands(left, right, op);
    }
}

} // namespace

// Returns a reference into the object's members without calling a computed member; callers pass
// the result to readMember for that, and hold `object` meanwhile.
const Value& propertyOf(const Value& object, const Token& name) {
    const Object& members = expectObject(object, name.span, "Property access");
    const auto found = members.find(name.lexeme);
    if (found == members.end()) {
        throw RuntimeError("Object has no property '" + name.lexeme + "'.", name.span);
    }
    return found->second;
}

void requireStackForCall(const SourceSpan& callSite) {
    if (platform::remainingStack() < kStackReserve) {
        throw UncatchableError("Maximum call depth exceeded.", callSite);
    }
}

void requireArity(std::optional<std::size_t> arity, std::size_t count, const SourceSpan& callSite) {
    if (arity && *arity != count) {
        throw RuntimeError("Expected " + std::to_string(*arity) + " argument(s) but got " +
                               std::to_string(count) + ".",
                           callSite);
    }
}

Value negated(const Value& operand, const Token& op) {
    if (operand.isFloat()) return -operand.asFloat();
    return wrappingSubtract(0, expectInteger(operand, op.span, "Unary '-'"));
}

// A computed member is called with no arguments and its result stands for the member, so reading a
// property can run code and throw. Property access, string keys and member calls all pass through
// here and so agree on this.
Value Interpreter::readMember(const Value& member, const SourceSpan& span) {
    if (member.isCallable() && member.asCallable()->isComputedMember()) {
        return member.asCallable()->call(*this, {}, span);
    }
    return member;
}

Value Interpreter::indexed(const Value& object, const Value& index, const SourceSpan& at) {
    switch (object.kind()) {
    case ValueKind::Array: {
        const Array& elements = *object.asArray();
        return elements[checkedPosition(index, elements.size(), at, "Array")];
    }
    case ValueKind::String: {
        const std::string& text = object.asString();
        return std::string(1, text[checkedPosition(index, text.size(), at, "String")]);
    }
    case ValueKind::Object: {
        if (!index.isString()) throw RuntimeError("Object index must be a string.", at);
        const Object& members = *object.asObject();
        const auto found = members.find(index.asString());
        if (found == members.end()) {
            throw RuntimeError("Object has no key '" + index.asString() + "'.", at);
        }
        return readMember(found->second, at);
    }
    default: throw RuntimeError("Indexing requires an array, string, or object.", at);
    }
}

std::string kindMismatch(std::string_view description, std::string_view requirement,
                         const Value& value) {
    return std::string(description) + std::string(requirement) + std::string(value.typeName()) +
           ".";
}

// A position inside a sequence of `size` elements; negative never counts from the end.
std::size_t checkedPosition(const Value& index, std::size_t size, const SourceSpan& at,
                            std::string_view kind) {
    const int64_t position = expectInteger(index, at, std::string(kind) + " index");
    // For a size of 3, positions 0 to 2 pass, while -1 and 3 throw. An empty sequence has no valid
    // position.
    if (position < 0 || static_cast<uint64_t>(position) >= size) {
        throw RuntimeError(std::string(kind) + " index out of range.", at);
    }
    return static_cast<std::size_t>(position);
}

Value Interpreter::combined(const Value& left, const Value& right, const Token& op) {
    return combine(left, right, op);
}

const Interpreter::MarkedMethod* Interpreter::markedMethodOf(const Value& object,
                                                             const std::string& name) const {
    for (const MarkedMethod& method : *markedMethods_) {
        if (method.name == name && object.membersMarkedBy(method.marker) != nullptr) {
            return &method;
        }
    }
    return nullptr;
}

Value Interpreter::callMarkedMethod(const MarkedMethod& method, const Value& object,
                                    const CallExpr& expr, const SourceSpan& name) {
    if (!expr.arguments.empty()) throw RuntimeError(method.argumentsRefusal, expr.paren.span);
    return method.read(*object.asObject(), name);
}

Value HalvixFunction::call(Interpreter& interpreter, const std::vector<Value>& arguments,
                           const SourceSpan& callSite) {
    std::vector<Value> copies = arguments;
    return interpreter.runCompiled(*this, copies, callSite);
}

} // namespace halvix
