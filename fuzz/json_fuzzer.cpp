// JSON from request bodies, configuration and manifests: whatever parses
// must be written back and read again as the same value.
#include "lang/value.hpp"
#include "runtime/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    halvix::Value value;
    try {
        value = halvix::parseJson(text);
    } catch (const std::exception&) {
        return 0; // a request's JSON error, or a configuration's load error
    }
    const std::string written = halvix::toJson(value);
    if (!halvix::parseJson(written).equals(value)) std::abort();
    return 0;
}
