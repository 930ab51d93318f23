#pragma once

#include "lang/token.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace halvix {

// ORDER VALUEKIND: matches the alternatives of Value's variant.
enum class ValueKind : std::uint8_t { Nil, Integer, String, Boolean, Callable, Array, Object };

class Callable;
class Environment;
class Interpreter;
class Value;

using Array = std::vector<Value>;
using Object = std::unordered_map<std::string, Value>;
using CallablePtr = std::shared_ptr<Callable>;
using ArrayPtr = std::shared_ptr<Array>;
using ObjectPtr = std::shared_ptr<Object>;
using EnvironmentPtr = std::shared_ptr<Environment>;

// The dynamically typed script value. Strings are owned bytes; callables,
// arrays and objects are shared references, so copies share them.
class Value {
public:
    Value() = default;
    template <std::integral Integer>
        requires(!std::same_as<Integer, bool>)
    Value(Integer integer) : data_(static_cast<std::int64_t>(integer)) {}
    template <std::same_as<bool> Bool>
    Value(Bool boolean) : data_(boolean) {}
    Value(std::string text) : data_(std::move(text)) {}
    Value(std::string_view text) : data_(std::string(text)) {}
    Value(const char* text) : data_(std::string(text)) {}
    Value(CallablePtr callable) : data_(std::move(callable)) {}
    Value(ArrayPtr array) : data_(std::move(array)) {}
    Value(ObjectPtr object) : data_(std::move(object)) {}
    Value(Array array);
    Value(Object object);

    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    // Both assignments release a last container reference through the
    // destructor below.
    Value& operator=(const Value& other) {
        if (this != &other) assign(Data(other.data_));
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) assign(std::move(other.data_));
        return *this;
    }
    // Releasing the last reference to a container frees nested containers
    // one after another instead of recursively, so no nesting depth can
    // exhaust the stack.
    ~Value() {
        if (holdsLastContainerReference()) releaseIteratively();
    }

    [[nodiscard]] ValueKind kind() const { return static_cast<ValueKind>(data_.index()); }
    [[nodiscard]] bool isNil() const { return kind() == ValueKind::Nil; }
    [[nodiscard]] bool isInteger() const { return kind() == ValueKind::Integer; }
    [[nodiscard]] bool isString() const { return kind() == ValueKind::String; }
    [[nodiscard]] bool isBool() const { return kind() == ValueKind::Boolean; }
    [[nodiscard]] bool isCallable() const { return kind() == ValueKind::Callable; }
    [[nodiscard]] bool isArray() const { return kind() == ValueKind::Array; }
    [[nodiscard]] bool isObject() const { return kind() == ValueKind::Object; }

    // Payload access; the wrong kind throws std::bad_variant_access.
    [[nodiscard]] std::int64_t asInteger() const { return std::get<std::int64_t>(data_); }
    [[nodiscard]] const std::string& asString() const { return std::get<std::string>(data_); }
    [[nodiscard]] bool asBool() const { return std::get<bool>(data_); }
    [[nodiscard]] const CallablePtr& asCallable() const { return std::get<CallablePtr>(data_); }
    [[nodiscard]] const ArrayPtr& asArray() const { return std::get<ArrayPtr>(data_); }
    [[nodiscard]] const ObjectPtr& asObject() const { return std::get<ObjectPtr>(data_); }

    [[nodiscard]] std::string_view typeName() const;
    [[nodiscard]] bool isTruthy() const;
    [[nodiscard]] bool equals(const Value& other) const;
    [[nodiscard]] std::string toString() const;
    // Appends the text form to `out`, saving the temporaries of nested values.
    void appendTo(std::string& out) const;

private:
    using Data =
        std::variant<std::monostate, std::int64_t, std::string, bool, CallablePtr, ArrayPtr, ObjectPtr>;

    // One comparison for the plain kinds, which come first in the variant.
    [[nodiscard]] bool holdsLastContainerReference() const {
        if (data_.index() < static_cast<std::size_t>(ValueKind::Callable)) return false;
        if (const auto* callable = std::get_if<CallablePtr>(&data_)) return callable->use_count() == 1;
        if (const auto* array = std::get_if<ArrayPtr>(&data_)) return array->use_count() == 1;
        if (const auto* object = std::get_if<ObjectPtr>(&data_)) return object->use_count() == 1;
        return false;
    }
    void releaseIteratively() noexcept;
    void assign(Data&& data) noexcept {
        if (holdsLastContainerReference()) {
            const Value old(std::move(*this));
        }
        data_ = std::move(data);
    }

    Data data_;
};

// Maps an environment of one interpreter to its copy in another.
using EnvironmentMapper = std::function<EnvironmentPtr(const EnvironmentPtr&)>;

class Callable {
public:
    virtual ~Callable() = default;
    // No value: any number of arguments.
    [[nodiscard]] virtual std::optional<std::size_t> arity() const = 0;
    virtual Value call(Interpreter& interpreter, const std::vector<Value>& arguments,
                       const SourceSpan& callSite) = 0;
    [[nodiscard]] virtual std::string toString() const = 0;
    [[nodiscard]] virtual CallablePtr clone(const EnvironmentMapper& mapEnvironment) const = 0;
};

using NativeImplementation =
    std::function<Value(Interpreter&, const std::vector<Value>&, const SourceSpan&)>;

// A function supplied by the host, such as a built-in.
class NativeFunction final : public Callable {
public:
    NativeFunction(std::string name, std::optional<std::size_t> arity,
                   NativeImplementation implementation)
        : name_(std::move(name)), arity_(arity), implementation_(std::move(implementation)) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override { return arity_; }
    Value call(Interpreter& interpreter, const std::vector<Value>& arguments,
               const SourceSpan& callSite) override {
        return implementation_(interpreter, arguments, callSite);
    }
    [[nodiscard]] std::string toString() const override { return "<native " + name_ + ">"; }
    [[nodiscard]] CallablePtr clone(const EnvironmentMapper&) const override {
        return std::make_shared<NativeFunction>(name_, arity_, implementation_);
    }
    [[nodiscard]] const std::string& name() const { return name_; }

private:
    std::string name_;
    std::optional<std::size_t> arity_;
    NativeImplementation implementation_;
};

} // namespace halvix
