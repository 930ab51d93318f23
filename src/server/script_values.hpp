#pragma once

// Small makers and checks that the script objects of a request share.
#include "lang/errors.hpp"
#include "lang/value.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvix::server {

using Arguments = std::vector<Value>;

inline Value native(std::string name, std::optional<std::size_t> arity, NativeImplementation body,
                    NativeFunction::Use use = NativeFunction::Use::Called) {
    return Value(CallablePtr(
        std::make_shared<NativeFunction>(std::move(name), arity, std::move(body), use)));
}

inline const std::string& requireString(const Value& value, const char* message,
                                        const SourceSpan& span) {
    if (!value.isString()) throw RuntimeError(message, span);
    return value.asString();
}

} // namespace halvix::server
