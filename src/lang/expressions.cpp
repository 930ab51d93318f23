// Expression evaluation: operators, indexing, property access, calls and the
// running of script functions.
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

// Signed 64-bit arithmetic wraps around modulo 2^64.
int64_t wrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrappingSubtract(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t wrappingMultiply(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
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

Value Interpreter::evaluate(const Expr& expression) {
    switch (expression.kind) {
    case ExprKind::Literal: return visitLiteralExpr(static_cast<const LiteralExpr&>(expression));
    case ExprKind::Variable: return visitVariableExpr(static_cast<const VariableExpr&>(expression));
    case ExprKind::Assign: return visitAssignExpr(static_cast<const AssignExpr&>(expression));
    case ExprKind::Unary: return visitUnaryExpr(static_cast<const UnaryExpr&>(expression));
    case ExprKind::Binary: {
        // Most operators combine two variables or literals: read in place,
        // with no call of their own.
        const auto& binary = static_cast<const BinaryExpr&>(expression);
        if (binary.readsInPlace)
            return combine(*inPlace(*binary.left), *inPlace(*binary.right), binary.op);
        return visitBinaryExpr(binary);
    }
    case ExprKind::Grouping: return visitGroupingExpr(static_cast<const GroupingExpr&>(expression));
    case ExprKind::Call: return visitCallExpr(static_cast<const CallExpr&>(expression));
    case ExprKind::ArrayLiteral: return visitArrayExpr(static_cast<const ArrayExpr&>(expression));
    case ExprKind::ObjectLiteral:
        return visitObjectExpr(static_cast<const ObjectExpr&>(expression));
    case ExprKind::Html: return visitHtmlExpr(static_cast<const HtmlExpr&>(expression));
    case ExprKind::Get: return visitGetExpr(static_cast<const GetExpr&>(expression));
    case ExprKind::Index: return visitIndexExpr(static_cast<const IndexExpr&>(expression));
    case ExprKind::Conditional:
        return visitConditionalExpr(static_cast<const ConditionalExpr&>(expression));
    case ExprKind::ElementAssign:
        return visitElementAssignExpr(static_cast<const ElementAssignExpr&>(expression));
    }
    return Value();
}

Value Interpreter::visitLiteralExpr(const LiteralExpr& expr) { return expr.value; }

Value Interpreter::visitVariableExpr(const VariableExpr& expr) {
    return binding(expr.where, expr.name).value;
}

Value Interpreter::visitAssignExpr(const AssignExpr& expr) {
    Value value = evaluate(*expr.value);
    assign(expr.where, expr.name, value);
    return value;
}

Value Interpreter::visitGroupingExpr(const GroupingExpr& expr) {
    return evaluate(*expr.expression);
}

Value Interpreter::visitUnaryExpr(const UnaryExpr& expr) {
    const Value operand = evaluate(*expr.right);
    if (expr.op.kind == TokenKind::Bang) return !operand.isTruthy();
    return negated(operand, expr.op);
}

// A variable or literal, read in place: null for any other expression.
// Inline, like operand: binary operators read most operands this way.
[[gnu::always_inline]] inline const Value* Interpreter::inPlace(const Expr& expression) {
    if (expression.kind == ExprKind::Literal) {
        return &static_cast<const LiteralExpr&>(expression).value;
    }
    if (expression.kind == ExprKind::Variable) {
        const auto& variable = static_cast<const VariableExpr&>(expression);
        return &binding(variable.where, variable.name).value;
    }
    return nullptr;
}

// A variable or literal is read in place; anything else is evaluated into
// `scratch`.
[[gnu::always_inline]] inline const Value& Interpreter::operand(const Expr& expression,
                                                                Value& scratch) {
    if (const Value* value = inPlace(expression)) return *value;
    scratch = evaluate(expression);
    return scratch;
}

Value Interpreter::visitBinaryExpr(const BinaryExpr& expr) {
    const Token& op = expr.op;
    Value leftScratch;
    if (op.kind == TokenKind::AndAnd) {
        return operand(*expr.left, leftScratch).isTruthy() && evaluate(*expr.right).isTruthy();
    }
    if (op.kind == TokenKind::OrOr) {
        return operand(*expr.left, leftScratch).isTruthy() || evaluate(*expr.right).isTruthy();
    }
    // Two variables or literals are combined in evaluate(); here one operand
    // runs code that may change the other, so the left one is copied before
    // the right one runs: `x + (x = 1)` adds the old x.
    const Value left = evaluate(*expr.left);
    Value rightScratch;
    return combine(left, operand(*expr.right, rightScratch), op);
}

Value Interpreter::visitConditionalExpr(const ConditionalExpr& expr) {
    Value scratch;
    const bool truthy = operand(*expr.condition, scratch).isTruthy();
    return evaluate(truthy ? *expr.chosen : *expr.otherwise);
}

Value Interpreter::visitArrayExpr(const ArrayExpr& expr) {
    Array elements;
    elements.reserve(expr.elements.size());
    for (const ExprPtr& element : expr.elements) elements.push_back(evaluate(*element));
    return Value(std::move(elements));
}

Value Interpreter::visitObjectExpr(const ObjectExpr& expr) {
    Object members;
    for (const auto& [key, value] : expr.entries)
        members.insert_or_assign(key.lexeme, evaluate(*value));
    return Value(std::move(members));
}

Value Interpreter::visitHtmlExpr(const HtmlExpr& expr) {
    return Value::markup(renderInlineTemplate(expr.source, expr.span, expr.origin));
}

Value Interpreter::visitGetExpr(const GetExpr& expr) {
    const Value object = evaluate(*expr.object);
    return readMember(propertyOf(object, expr.name), expr.name.span);
}

Value Interpreter::readMember(const Value& member, const SourceSpan& span) {
    if (member.isCallable() && member.asCallable()->isComputedMember()) {
        return member.asCallable()->call(*this, {}, span);
    }
    return member;
}

Value Interpreter::visitIndexExpr(const IndexExpr& expr) {
    const Value object = evaluate(*expr.object);
    const Value index = evaluate(*expr.index);
    return indexed(object, index, expr.bracket.span);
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
    if (position < 0 || static_cast<uint64_t>(position) >= size) {
        throw RuntimeError(std::string(kind) + " index out of range.", at);
    }
    return static_cast<std::size_t>(position);
}

Value Interpreter::combined(const Value& left, const Value& right, const Token& op) {
    return combine(left, right, op);
}

Value Interpreter::visitCallExpr(const CallExpr& expr) {
    const ExprKind calleeKind = expr.callee->kind;
    if (calleeKind == ExprKind::Variable) {
        // A constant binding (every func declaration and built-in) is never
        // reassigned and its scope is on the current chain, so the function
        // outlives the call without copying the value.
        const auto& variable = static_cast<const VariableExpr&>(*expr.callee);
        const Binding& binding = this->binding(variable.where, variable.name);
        if (binding.isConst && binding.value.isCallable()) {
            const CallablePtr& function = binding.value.asCallable();
            return callValue(expr, *function);
        }
        return callValue(expr, Value(binding.value));
    }
    // The object of a member call is evaluated once, and a host's method
    // of a marked object comes before its members.
    if (calleeKind == ExprKind::Get) {
        const auto& property = static_cast<const GetExpr&>(*expr.callee);
        const Value object = evaluate(*property.object);
        if (markedMethods_) {
            if (const MarkedMethod* method = markedMethodOf(object, property.name.lexeme)) {
                return callMarkedMethod(*method, object, expr, property.name.span);
            }
        }
        return callValue(expr, readMember(propertyOf(object, property.name), property.name.span));
    }
    return callValue(expr, evaluate(*expr.callee));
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

Value Interpreter::callValue(const CallExpr& expr, const Value& callee) {
    if (!callee.isCallable()) {
        throw RuntimeError(
            kindMismatch("Function call", " requires a callable value, got ", callee),
            expr.paren.span);
    }
    // Held for the call: the value may live in a binding the call reassigns.
    const CallablePtr function = callee.asCallable();
    return callValue(expr, *function);
}

[[gnu::always_inline]] inline Value Interpreter::callValue(const CallExpr& expr,
                                                           Callable& function) {
    HalvixFunction* script = function.asScriptFunction();
    if (script != nullptr && script->bindsInPlace(expr.arguments.size()) &&
        !runsCompiled(*script)) {
        return callInPlace(expr, *script);
    }
    ArgumentBuffer buffer(*this);
    std::vector<Value>& arguments = buffer.values();
    for (const ExprPtr& argument : expr.arguments) arguments.push_back(evaluate(*argument));

    requireArity(script != nullptr ? script->declaration().params.size() : function.arity(),
                 arguments.size(), expr.paren.span);
    requireStackForCall(expr.paren.span);
    if (script != nullptr) return script->invoke(*this, arguments, expr.paren.span);
    return function.call(*this, arguments, expr.paren.span);
}

[[gnu::always_inline]] inline Value Interpreter::runCall(const FuncDeclStmt& function,
                                                         EnvironmentPtr scope,
                                                         const SourceSpan& callSite) {
    step(callSite);
    const ScopeGuard current(*this, std::move(scope));
    runStatements(function.body->statements);
    return takeReturnValue();
}

// Each argument is evaluated straight into its parameter's slot of the
// call's scope, which is not current yet.
Value Interpreter::callInPlace(const CallExpr& expr, HalvixFunction& function) {
    const FuncDeclStmt& declaration = function.declaration();
    EnvironmentPtr scope = makeScope(*function.closure(), declaration.callScope);
    for (std::size_t i = 0; i < expr.arguments.size(); ++i) {
        Binding& parameter = scope->slot(declaration.paramSlots[i]);
        parameter.value = evaluate(*expr.arguments[i]);
        parameter.defined = true;
    }
    requireStackForCall(expr.paren.span);
    return runCall(declaration, std::move(scope), expr.paren.span);
}

Value HalvixFunction::call(Interpreter& interpreter, const std::vector<Value>& arguments,
                           const SourceSpan& callSite) {
    std::vector<Value> copies = arguments;
    return invoke(interpreter, copies, callSite);
}

Value HalvixFunction::invoke(Interpreter& interpreter, std::vector<Value>& arguments,
                             const SourceSpan& callSite) {
    if (interpreter.runsCompiled(*this)) return interpreter.runCompiled(*this, arguments, callSite);
    const FuncDeclStmt& declaration = *declaration_;
    EnvironmentPtr scope = interpreter.makeScope(*closure_, declaration.callScope);
    const std::vector<Token>& params = declaration.params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (declaration.paramNamesCallValue) interpreter.rejectCallValueClash(params[i]);
        scope->defineSlot(declaration.paramSlots[i], std::move(arguments[i]), false,
                          params[i].span);
    }
    return interpreter.runCall(declaration, std::move(scope), callSite);
}

} // namespace halvix
