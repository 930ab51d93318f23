// Assignment to elements and members: the part a path names is made the
// variable's own (copied when shared) and changed where it is.
#include "base/small_vector.hpp"
#include "lang/errors.hpp"
#include "lang/expression_checks.hpp"
#include "lang/interpreter.hpp"

#include <string>

namespace halvix {
namespace {

// An object's member to assign: added when `adding` and missing.
Value& ownedMember(Object& members, const std::string& name, bool adding, const SourceSpan& at,
                   std::string_view noun) {
    const auto found = members.find(name);
    if (found != members.end()) return found->second;
    if (!adding) {
        throw RuntimeError("Object has no " + std::string(noun) + " '" + name + "'.", at);
    }
    requireMembersFit(members.size() + 1, at);
    return members.insert_or_assign(name, Value()).first->second;
}

// One step into `container`, made this holder's own first.
Value& ownedPart(Value& container, const PlaceStep& step, const Value& key, bool adding) {
    const SourceSpan& at = step.token.span;
    if (step.kind == PlaceStep::Kind::Append) {
        if (!container.isArray()) {
            throw RuntimeError(
                kindMismatch("Appending with '[]'", " requires an array, got ", container), at);
        }
        Array& elements = container.ownArray();
        requireMembersFit(elements.size() + 1, at);
        return elements.emplace_back();
    }
    if (step.kind == PlaceStep::Kind::Member) {
        if (!container.isObject()) {
            throw RuntimeError(
                kindMismatch("Property assignment", " requires an object, got ", container), at);
        }
        return ownedMember(container.ownObject(), step.token.lexeme, adding, at, "property");
    }
    if (container.isArray()) {
        const std::size_t position = checkedPosition(key, container.asArray()->size(), at, "Array");
        return container.ownArray()[position];
    }
    if (!container.isObject()) {
        throw RuntimeError(
            kindMismatch("Element assignment", " requires an array or object, got ", container),
            at);
    }
    if (!key.isString()) throw RuntimeError("Object index must be a string.", at);
    return ownedMember(container.ownObject(), key.asString(), adding, at, "key");
}

} // namespace

Value Interpreter::readPart(Value& variable, const ElementAssignExpr& expr, const Value* keys) {
    return readMember(ownedPartOf(variable, expr.path, keys, false), expr.path.back().token.span);
}

Value& Interpreter::storePart(Value& variable, const ElementAssignExpr& expr, const Value* keys,
                              Value value) {
    Value& part = ownedPartOf(variable, expr.path, keys, !expr.op);
    part = std::move(value);
    return part;
}

Value& Interpreter::ownedPartOf(Value& variable, const std::vector<PlaceStep>& path,
                                const Value* keys, bool adding) {
    Value* part = &variable;
    const std::size_t last = path.size() - 1;
    for (std::size_t i = 0; i <= last; ++i) {
        part = &ownedPart(*part, path[i], keys[i], adding && i == last);
    }
    return *part;
}

} // namespace halvix
