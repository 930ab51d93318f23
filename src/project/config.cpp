#include "project/config.hpp"

#include "platform/process_limits.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

namespace halvix {
namespace {

// The member `name`, or nullptr when absent.
const Value* member(const Value& config, std::string_view name) {
    if (!config.isObject()) return nullptr;
    const Object& members = *config.asObject();
    const auto found = members.find(std::string(name));
    return found == members.end() ? nullptr : &found->second;
}

} // namespace

std::int64_t readPositiveInteger(const Value& config, std::initializer_list<std::string_view> names,
                                 std::int64_t fallback) {
    for (const std::string_view name : names) {
        const Value* value = member(config, name);
        if (value == nullptr || !value->isInteger()) continue;
        return value->asInteger() > 0 ? value->asInteger() : fallback;
    }
    return fallback;
}

std::int64_t readFirstPresentInteger(const Value& config,
                                     std::initializer_list<std::string_view> names,
                                     std::int64_t fallback) {
    for (const std::string_view name : names) {
        const Value* value = member(config, name);
        if (value == nullptr) continue;
        return value->isInteger() ? value->asInteger() : fallback;
    }
    return fallback;
}

std::int64_t readFirstPresent(const Value& config, std::initializer_list<std::string_view> names,
                              std::int64_t fallback) {
    return std::max<std::int64_t>(readFirstPresentInteger(config, names, fallback), 1);
}

bool readBoolean(const Value& config, std::string_view name) {
    const Value* value = member(config, name);
    return value != nullptr && value->isBool() && value->asBool();
}

bool readBooleanOr(const Value& config, std::string_view name, bool fallback) {
    const Value* value = member(config, name);
    return value != nullptr && value->isBool() ? value->asBool() : fallback;
}

std::optional<std::string> readString(const Value& config, std::string_view name) {
    const Value* value = member(config, name);
    if (value == nullptr || !value->isString()) return std::nullopt;
    return value->asString();
}

bool hasMember(const Value& config, std::string_view name) {
    return member(config, name) != nullptr;
}

Value readSection(const Value& config, std::string_view name) {
    const Value* value = member(config, name);
    return value != nullptr && value->isObject() ? *value : Value();
}

std::uint16_t readConfiguredPort(const Value& config) {
    const Value* value = member(config, "port");
    if (value == nullptr) return kDefaultPort;
    return portFrom(value->isInteger() ? std::optional(value->asInteger()) : std::nullopt,
                    "Config field 'port'");
}

std::uint16_t portFrom(std::optional<std::int64_t> integer, std::string_view source) {
    if (!integer) throw std::runtime_error(std::string(source) + " must be an integer.");
    if (*integer < 1 || *integer > 65535) {
        throw std::runtime_error(std::string(source) + " is out of range.");
    }
    return static_cast<std::uint16_t>(*integer);
}

std::string readStringOr(const Value& config, std::string_view name, std::string fallback) {
    const Value* value = member(config, name);
    if (value == nullptr) return fallback;
    if (!value->isString()) {
        throw std::runtime_error("Config field '" + std::string(name) + "' must be a string.");
    }
    return value->asString();
}

bool isProductionEnvironment(const Value& config) {
    const Value* environment = member(config, "env");
    return environment != nullptr && environment->isString() &&
           environment->asString() == "production";
}

void setEnvironment(const Value& config, std::string_view environment) {
    setMember(config, "env", Value(environment));
}

void setMember(const Value& config, std::string_view name, Value value) {
    if (config.isObject()) config.asObject()->insert_or_assign(std::string(name), std::move(value));
}

std::int64_t hardwareWorkerThreads() {
    unsigned count = platform::usableProcessorCount();
    if (count == 0) count = std::thread::hardware_concurrency();
    return count == 0 ? 4 : static_cast<std::int64_t>(count);
}

} // namespace halvix
