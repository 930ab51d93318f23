#pragma once

#include "lang/value.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {

// Reading rules for halvix.config.json, which loadProjectSettings
// (settings.hpp) applies to each key. `config` is the loaded object; a
// value of any other kind reads as an empty configuration.

inline constexpr std::uint16_t kDefaultPort = 3000;

// Tries the names in order, skipping absent and non-integer values. The
// first integer decides: above 0 it is used, otherwise `fallback` is.
[[nodiscard]] std::int64_t readPositiveInteger(const Value& config,
                                               std::initializer_list<std::string_view> names,
                                               std::int64_t fallback);
// The first name present decides: an integer is used as it is; any other
// value gives `fallback`. Absent names pass to the next.
[[nodiscard]] std::int64_t readFirstPresentInteger(const Value& config,
                                                   std::initializer_list<std::string_view> names,
                                                   std::int64_t fallback);
// The same, raised to 1 when not positive.
[[nodiscard]] std::int64_t readFirstPresent(const Value& config,
                                            std::initializer_list<std::string_view> names,
                                            std::int64_t fallback);
// A boolean is used; anything else, or nothing, is false.
[[nodiscard]] bool readBoolean(const Value& config, std::string_view name);
// A boolean is used; anything else, or nothing, is `fallback`.
[[nodiscard]] bool readBooleanOr(const Value& config, std::string_view name, bool fallback);
// A string is used; anything else, or nothing, is nothing.
[[nodiscard]] std::optional<std::string> readString(const Value& config, std::string_view name);
// Whether the member is there, whatever its value.
[[nodiscard]] bool hasMember(const Value& config, std::string_view name);
// The member when it is an object, else null (an empty configuration).
[[nodiscard]] Value readSection(const Value& config, std::string_view name);

// "port" for the servers when no --port was given: 3000 when absent, else
// an integer from 1 to 65535 or a std::runtime_error.
[[nodiscard]] std::uint16_t readConfiguredPort(const Value& config);
// A port given by `source` ("Config field 'port'"): a std::runtime_error
// "<source> must be an integer." without one, "<source> is out of range."
// outside 1 to 65535.
[[nodiscard]] std::uint16_t portFrom(std::optional<std::int64_t> integer, std::string_view source);

// A string setting: `fallback` when absent, else a string or a
// std::runtime_error naming the field.
[[nodiscard]] std::string readStringOr(const Value& config, std::string_view name,
                                       std::string fallback);

// True exactly when "env" is the string "production".
[[nodiscard]] bool isProductionEnvironment(const Value& config);
// Replaces "env" in the loaded object, as the servers and the build do.
void setEnvironment(const Value& config, std::string_view environment);
// Adds or replaces a member of the loaded object; nothing for another kind.
void setMember(const Value& config, std::string_view name, Value value);

// "worker_threads" default: the processor threads the process may run on
// (fewer than the machine's under taskset or a container's CPU limit), or
// 4 when unknown.
[[nodiscard]] std::int64_t hardwareWorkerThreads();

} // namespace halvix
