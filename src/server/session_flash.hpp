#pragma once

#include "lang/value.hpp"

#include <string_view>

namespace halvix::server {

// What one request flashes for the next: values by key, and the fields of
// a form sent back after a failed validation. Kept in the session as an
// ordinary value, {"values": {...}, "input": {...}}, under
// SessionStore::kFlashKey, so every store keeps it as it keeps the rest.
struct FlashData {
    Object values;
    Object input;

    // The data a session holds; anything else under the key (a script that
    // set it by hand) reads as nothing.
    [[nodiscard]] static FlashData from(const Value& stored);
    [[nodiscard]] Value toValue() const;
};

// Whether a form field stays out of the input kept for the next request:
// the CSRF token, and fields whose name holds "password" in any case.
[[nodiscard]] bool isSecretField(std::string_view name);

// The form's fields without the secret ones.
[[nodiscard]] Object keptInput(const Object& fields);

} // namespace halvix::server
