#include "server/session_flash.hpp"

#include <algorithm>
#include <cctype>

namespace halvix::server {
namespace {

constexpr std::string_view kValuesMember = "values";
constexpr std::string_view kInputMember = "input";
constexpr std::string_view kSecretPart = "password";

Object memberObject(const Object& stored, std::string_view name) {
    const auto found = stored.find(name);
    return found != stored.end() && found->second.isObject() ? *found->second.asObject() : Object();
}

bool equalsIgnoringCase(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
}

} // namespace

FlashData FlashData::from(const Value& stored) {
    if (!stored.isObject()) return {};
    const Object& members = *stored.asObject();
    return {memberObject(members, kValuesMember), memberObject(members, kInputMember)};
}

Value FlashData::toValue() const {
    return Value(Object{{std::string(kValuesMember), Value(values)},
                        {std::string(kInputMember), Value(input)}});
}

bool isSecretField(std::string_view name) {
    return name == "_csrf" || std::search(name.begin(), name.end(), kSecretPart.begin(),
                                          kSecretPart.end(), equalsIgnoringCase) != name.end();
}

Object keptInput(const Object& fields) {
    Object kept;
    for (const auto& [name, value] : fields) {
        if (!isSecretField(name)) kept.emplace(name, value);
    }
    return kept;
}

} // namespace halvix::server
