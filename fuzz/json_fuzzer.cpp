// JSON from request bodies, configuration, manifests and session stores:
// whatever parses must be written back and read again as the same value,
// and the member finder must agree with the whole reader about every text.
#include "lang/value.hpp"
#include "runtime/json.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using halvix::JsonStrings;
using halvix::Value;

constexpr std::size_t kNamesChecked = 8;

template <typename Read>
std::optional<Value> readOrNothing(Read&& read) {
    try {
        return read();
    } catch (const std::exception&) {
        return std::nullopt; // a request's JSON error, or a configuration's load error
    }
}

std::optional<Value> parsed(std::string_view text, JsonStrings strings) {
    return readOrNothing([&] { return halvix::parseJson(text, strings); });
}

void requireRoundTrip(const Value& value, JsonStrings strings) {
    const std::optional<Value> again = parsed(halvix::toJson(value, strings), strings);
    if (!again || !again->equals(value)) std::abort();
}

// What the finder must say about `name`, from the whole body's value.
std::optional<std::string> expectedMember(const std::optional<Value>& body, std::string_view name) {
    if (!body || !body->isObject()) return std::nullopt;
    const auto found = body->asObject()->find(name);
    if (found == body->asObject()->end() || !found->second.isString()) return std::nullopt;
    return found->second.asString();
}

void requireFinderAgrees(std::string_view text) {
    const std::optional<Value> body = readOrNothing([&] { return halvix::parseJsonBody(text); });
    std::vector<std::string> names = {"_csrf", "a", ""};
    if (body && body->isObject()) {
        for (const auto& [name, member] : *body->asObject()) {
            if (names.size() == kNamesChecked) break;
            names.push_back(name);
        }
    }
    for (const std::string& name : names) {
        if (halvix::findTopLevelStringMember(text, name) != expectedMember(body, name)) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    requireFinderAgrees(text);
    if (const std::optional<Value> value = parsed(text, JsonStrings::Utf8)) {
        requireRoundTrip(*value, JsonStrings::Utf8);
    }
    if (const std::optional<Value> bytes = parsed(text, JsonStrings::Bytes)) {
        requireRoundTrip(*bytes, JsonStrings::Bytes);
        // Whatever the strings hold, the JSON written is JSON.
        if (!parsed(halvix::toJson(*bytes), JsonStrings::Utf8)) std::abort();
    }
    return 0;
}
