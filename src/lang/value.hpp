#pragma once

#include "base/counted.hpp"
#include "base/ordered_members.hpp"
#include "lang/token.hpp"

#include <compare>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace halvix {

// The kinds that own nothing come first (see holdsPlainBytes).
enum class ValueKind : std::uint8_t {
    Nil,
    Integer,
    Float,
    Boolean,
    String,
    Callable,
    Array,
    Object
};

class Callable;
class Environment;
class HalvixFunction;
class Interpreter;
class Value;

using Array = std::vector<Value>;
// Members keep the order in which they were first set.
using Object = OrderedMembers<Value>;
using StringPtr = Ref<std::string>;
using CallablePtr = Ref<Callable>;
using ArrayPtr = Ref<Array>;
using ObjectPtr = Ref<Object>;

// The dynamically typed script value. Strings, callables, arrays and objects
// are shared references, so reading or passing a value copies no text or
// elements; copies share them until one of them is changed (ownString,
// ownArray, ownObject), which is what keeps every value a value.
//
// A hand-made tagged union rather than std::variant: values are copied,
// moved and destroyed on every step of the interpreter, and a switch on the
// tag is much cheaper than the variant's visitation tables. Sixteen bytes,
// an 8-byte payload then the kind and a byte of flags, so a stack of them
// packs as tightly as a virtual machine's registers want.
class Value {
public:
    Value() noexcept : integer_(0), kind_(ValueKind::Nil) {}
    template <std::integral Integer>
    requires(!std::same_as<Integer, bool>) Value(Integer integer)
    noexcept : integer_(static_cast<std::int64_t>(integer)), kind_(ValueKind::Integer) {}
    template <std::floating_point Float>
    Value(Float number) noexcept : float_(static_cast<double>(number)), kind_(ValueKind::Float) {}
    template <std::same_as<bool> Bool>
    Value(Bool boolean) noexcept : boolean_(boolean), kind_(ValueKind::Boolean) {}
    Value(std::string text)
        : string_(makeRef<std::string>(std::move(text))), kind_(ValueKind::String) {}
    Value(std::string_view text) : string_(makeRef<std::string>(text)), kind_(ValueKind::String) {}
    Value(const char* text) : string_(makeRef<std::string>(text)), kind_(ValueKind::String) {}
    Value(CallablePtr callable) noexcept
        : callable_(std::move(callable)), kind_(ValueKind::Callable) {}
    Value(ArrayPtr array) noexcept : array_(std::move(array)), kind_(ValueKind::Array) {}
    Value(ObjectPtr object) noexcept : object_(std::move(object)), kind_(ValueKind::Object) {}
    Value(Array array);
    Value(Object object);
    // A string of trusted markup: what view(), raw(), escape() and html
    // blocks return. It is an ordinary string in every respect, except that
    // templates that escape what they print leave it as it is. Anything made
    // from it (a concatenation, a slice) is plain text again.
    [[nodiscard]] static Value markup(std::string text) {
        Value value(std::move(text));
        value.flags_ |= kMarkupFlag;
        return value;
    }

    // The mark of a variable whose declaration has not run yet, in the
    // registers of compiled code. Scripts never see one: a read finds the
    // variable further out instead. It is a nil carrying the hole flag.
    [[nodiscard]] static Value hole() noexcept {
        Value value;
        value.flags_ = kHoleFlag;
        return value;
    }
    [[nodiscard]] bool isHole() const {
        return kind_ == ValueKind::Nil && (flags_ & kHoleFlag) != 0;
    }
    // A function that a constant global holds, named in a register of
    // compiled code until the call it is checked for: no count of its own,
    // since the global outlives the call. A nil to everything else.
    void setBorrowedCallee(Callable* callable) noexcept {
        destroy();
        integer_ = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(callable));
        flags_ = kBorrowedFlag;
    }
    [[nodiscard]] Callable* borrowedCallee() const noexcept {
        if (kind_ != ValueKind::Nil || (flags_ & kBorrowedFlag) == 0) return nullptr;
        return reinterpret_cast<Callable*>(static_cast<std::uintptr_t>(integer_));
    }

    // Stores in place, for the registers of compiled code: no temporary
    // value to move, and no release when the old value owns nothing.
    void setNil() noexcept { destroy(); }
    void setHole() noexcept {
        destroy();
        flags_ = kHoleFlag;
    }
    void setInteger(std::int64_t integer) noexcept {
        destroy();
        integer_ = integer;
        kind_ = ValueKind::Integer;
    }
    void setFloat(double number) noexcept {
        destroy();
        float_ = number;
        kind_ = ValueKind::Float;
    }
    void setBoolean(bool boolean) noexcept {
        destroy();
        integer_ = 0;
        boolean_ = boolean;
        kind_ = ValueKind::Boolean;
    }

    Value(const Value& other) { constructFrom(other); }
    // integer_ first: the compiler cannot see that constructFrom() sets
    // every payload, and warns when a move of a move is inlined.
    Value(Value&& other) noexcept : integer_(0) { constructFrom(std::move(other)); }
    Value& operator=(const Value& other) {
        if (holdsPlainBytes() && other.holdsPlainBytes()) {
            copyPlainBytes(other);
            return *this;
        }
        if (this == &other) return *this;
        if (holdsPlainBytes()) {
            constructFrom(other);
        } else {
            Value copy(other); // `other` may live inside what this value holds
            destroy();
            constructFrom(std::move(copy));
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this == &other) return *this;
        if (holdsPlainBytes()) {
            constructFrom(std::move(other));
        } else {
            Value moved(std::move(other));
            destroy();
            constructFrom(std::move(moved));
        }
        return *this;
    }
    ~Value() { destroy(); }

    [[nodiscard]] ValueKind kind() const { return kind_; }
    [[nodiscard]] bool isNil() const { return kind_ == ValueKind::Nil; }
    [[nodiscard]] bool isInteger() const { return kind_ == ValueKind::Integer; }
    [[nodiscard]] bool isFloat() const { return kind_ == ValueKind::Float; }
    [[nodiscard]] bool isNumber() const { return isInteger() || isFloat(); }
    [[nodiscard]] bool isString() const { return kind_ == ValueKind::String; }
    [[nodiscard]] bool isBool() const { return kind_ == ValueKind::Boolean; }
    [[nodiscard]] bool isCallable() const { return kind_ == ValueKind::Callable; }
    [[nodiscard]] bool isArray() const { return kind_ == ValueKind::Array; }
    [[nodiscard]] bool isObject() const { return kind_ == ValueKind::Object; }
    [[nodiscard]] bool isMarkup() const { return (flags_ & kMarkupFlag) != 0; }

    // Payload access; the wrong kind throws std::bad_variant_access.
    [[nodiscard]] std::int64_t asInteger() const {
        expect(ValueKind::Integer);
        return integer_;
    }
    [[nodiscard]] double asFloat() const {
        expect(ValueKind::Float);
        return float_;
    }
    // Either kind of number as a double (an integer past 2^53 rounds).
    [[nodiscard]] double asDouble() const {
        return kind_ == ValueKind::Integer ? static_cast<double>(integer_) : asFloat();
    }
    [[nodiscard]] const std::string& asString() const {
        expect(ValueKind::String);
        return *string_;
    }
    [[nodiscard]] bool asBool() const {
        expect(ValueKind::Boolean);
        return boolean_;
    }
    [[nodiscard]] const CallablePtr& asCallable() const {
        expect(ValueKind::Callable);
        return callable_;
    }
    [[nodiscard]] const ArrayPtr& asArray() const {
        expect(ValueKind::Array);
        return array_;
    }
    [[nodiscard]] const ObjectPtr& asObject() const {
        expect(ValueKind::Object);
        return object_;
    }

    // The array or object itself, to change in place: copied first when
    // another value shares it, so no other holder ever sees the change.
    // The string itself, to change in place (copied first when another
    // value shares it); plain text from then on.
    [[nodiscard]] std::string& ownString() {
        expect(ValueKind::String);
        flags_ &= ~kMarkupFlag;
        if (string_.use_count() != 1) string_ = makeRef<std::string>(*string_);
        return *string_;
    }
    // Whether both are strings holding the very same text (not a copy).
    [[nodiscard]] bool sharesStringWith(const Value& other) const {
        return kind_ == ValueKind::String && other.kind_ == ValueKind::String &&
               string_ == other.string_;
    }
    [[nodiscard]] Array& ownArray();
    [[nodiscard]] Object& ownObject();

    [[nodiscard]] std::string_view typeName() const;
    [[nodiscard]] bool isTruthy() const {
        switch (kind_) {
        case ValueKind::Nil: return false;
        case ValueKind::Integer: return integer_ != 0;
        case ValueKind::Float: return float_ != 0.0;
        case ValueKind::Boolean: return boolean_;
        case ValueKind::String: return !string_->empty();
        case ValueKind::Callable: return true;
        case ValueKind::Array: return !array_->empty();
        case ValueKind::Object: return !object_->empty();
        }
        return false;
    }
    [[nodiscard]] bool equals(const Value& other) const;
    [[nodiscard]] std::string toString() const;
    // Appends the text form to `out`, saving the temporaries of nested values.
    // Quoted, every string in it is written as a JSON string, so "1" and 1
    // read apart (how a failed expectation shows its values).
    enum class Strings : bool { Raw, Quoted };
    void appendTo(std::string& out, Strings strings = Strings::Raw) const;
    // The members of an object whose member `marker` is the boolean true
    // (how a host marks its own objects); null for any other value.
    [[nodiscard]] const Object* membersMarkedBy(std::string_view marker) const;

private:
    // Nil, numbers and booleans own nothing that needs releasing.
    [[nodiscard]] bool holdsPlainBytes() const { return kind_ <= ValueKind::Boolean; }

    void expect(ValueKind kind) const {
        if (kind_ != kind) throw std::bad_variant_access();
    }

    // Requires this value to hold nothing that needs releasing.
    void constructFrom(const Value& other) {
        if (other.holdsPlainBytes()) {
            copyPlainBytes(other);
            return;
        }
        switch (other.kind_) {
        case ValueKind::String: ::new (&string_) StringPtr(other.string_); break;
        case ValueKind::Callable: ::new (&callable_) CallablePtr(other.callable_); break;
        case ValueKind::Array: ::new (&array_) ArrayPtr(other.array_); break;
        case ValueKind::Object: ::new (&object_) ObjectPtr(other.object_); break;
        default: break; // plain bytes, copied above
        }
        kind_ = other.kind_;
        flags_ = other.flags_;
    }

    void constructFrom(Value&& other) noexcept {
        if (other.holdsPlainBytes()) {
            copyPlainBytes(other);
            return;
        }
        switch (other.kind_) {
        case ValueKind::String: ::new (&string_) StringPtr(std::move(other.string_)); break;
        case ValueKind::Callable: ::new (&callable_) CallablePtr(std::move(other.callable_)); break;
        case ValueKind::Array: ::new (&array_) ArrayPtr(std::move(other.array_)); break;
        case ValueKind::Object: ::new (&object_) ObjectPtr(std::move(other.object_)); break;
        default: break;
        }
        kind_ = other.kind_;
        flags_ = other.flags_;
    }

    // The integer member spans the whole payload of every plain kind.
    void copyPlainBytes(const Value& other) noexcept {
        static_assert(sizeof(std::int64_t) == sizeof(double));
        integer_ = other.integer_;
        kind_ = other.kind_;
        flags_ = other.flags_;
    }

    void destroy() noexcept {
        if (!holdsPlainBytes()) releasePayload();
        kind_ = ValueKind::Nil;
        flags_ = 0;
    }

    void releasePayload() noexcept {
        switch (kind_) {
        case ValueKind::String: string_.~StringPtr(); break;
        case ValueKind::Callable: releaseCallable(callable_); break;
        case ValueKind::Array: release(array_); break;
        case ValueKind::Object: release(object_); break;
        default: break;
        }
    }

    // Releasing the last reference to a container frees nested containers
    // one after another instead of recursively, so no nesting depth can
    // exhaust the stack.
    template <typename Pointer>
    static void release(Pointer& pointer) noexcept {
        if (pointer.use_count() == 1) releaseLast(Value(std::move(pointer)));
        pointer.~Pointer();
    }
    // A host function holds no values, so nothing nested to defer.
    static void releaseCallable(CallablePtr& callable) noexcept;
    // `last` holds the only reference to a container or a callable.
    static void releaseLast(Value last) noexcept;
    // Frees what this value alone holds, at once.
    void dropLast() noexcept;

    union {
        std::int64_t integer_;
        double float_;
        bool boolean_;
        StringPtr string_;
        CallablePtr callable_;
        ArrayPtr array_;
        ObjectPtr object_;
    };
    ValueKind kind_;
    // Bits of flags_.
    static constexpr std::uint8_t kMarkupFlag = 1;
    static constexpr std::uint8_t kHoleFlag = 2;
    static constexpr std::uint8_t kBorrowedFlag = 4;
    std::uint8_t flags_ = 0;
};

static_assert(sizeof(Value) == 16);

// Orders two numbers of either kind by their exact values, as if both were
// real numbers: 2^53 + 1 is above 2^53 as a float. Unordered when one is NaN.
[[nodiscard]] std::partial_ordering compareNumbers(const Value& left, const Value& right);

// The shortest text that reads back to the same double, in the C locale:
// fixed notation for exponents -4 to 15, scientific beyond (`1e+16`,
// `1e-05`), and `.0` after an integral value so it reads back as a float.
// Infinities and NaN are written `inf`, `-inf` and `nan`.
void appendFloatText(std::string& out, double number);

// Walks that recurse into a value's elements (printing, comparing,
// copying) call this at each level: a value nested beyond the stack's
// reach is a RuntimeError "Value is nested too deeply.", not a crash.
void requireStackForNesting();

// Counts its own references: natives, script functions and the host's
// members are each made as their own class and held as a CallablePtr.
class Callable : public RefCounted {
public:
    virtual ~Callable() = default;
    // No value: any number of arguments.
    [[nodiscard]] virtual std::optional<std::size_t> arity() const = 0;
    virtual Value call(Interpreter& interpreter, const std::vector<Value>& arguments,
                       const SourceSpan& callSite) = 0;
    [[nodiscard]] virtual std::string toString() const = 0;
    // A member that reads as a value: `object.name` calls it with no
    // arguments and gives its result (a host computes it only when asked).
    [[nodiscard]] virtual bool isComputedMember() const { return false; }
    // The function itself when it is declared in script source. Not
    // virtual: asked on every call.
    [[nodiscard]] HalvixFunction* asScriptFunction() const { return script_; }

protected:
    Callable() = default;
    explicit Callable(Lifetime lifetime) : RefCounted(lifetime) {}
    explicit Callable(HalvixFunction* script) : script_(script) {}

private:
    HalvixFunction* script_ = nullptr;
};

inline void Value::releaseCallable(CallablePtr& callable) noexcept {
    if (callable && callable->asScriptFunction() == nullptr) {
        callable.~CallablePtr();
    } else {
        release(callable);
    }
}

using NativeImplementation =
    std::function<Value(Interpreter&, const std::vector<Value>&, const SourceSpan&)>;

// A function supplied by the host, such as a built-in.
class NativeFunction final : public Callable {
public:
    enum class Use : std::uint8_t { Called, ComputedMember };

    NativeFunction(std::string name, std::optional<std::size_t> arity,
                   NativeImplementation implementation, Use use = Use::Called)
        : name_(std::move(name)), arity_(arity), implementation_(std::move(implementation)),
          use_(use) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override { return arity_; }
    Value call(Interpreter& interpreter, const std::vector<Value>& arguments,
               const SourceSpan& callSite) override {
        return implementation_(interpreter, arguments, callSite);
    }
    [[nodiscard]] std::string toString() const override { return "<native " + name_ + ">"; }
    [[nodiscard]] bool isComputedMember() const override { return use_ == Use::ComputedMember; }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<std::size_t> arity_;
    NativeImplementation implementation_;
    Use use_;
};

} // namespace halvix
