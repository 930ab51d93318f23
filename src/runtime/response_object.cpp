#include "runtime/response_object.hpp"

#include "base/http.hpp"

namespace halvix {

Value makeResponseObject(std::int32_t code, std::string_view contentType, Value body,
                         Object headers) {
    Object response;
    response.emplace(std::string(kResponseMarker), Value(true));
    response.emplace("status_code", Value(code));
    response.emplace("reason_phrase", Value(reasonPhraseFor(code)));
    response.emplace("content_type", Value(contentType));
    response.emplace("body", std::move(body));
    response.emplace("headers", Value(std::move(headers)));
    return Value(std::move(response));
}

const Object* responseMembers(const Value& value) { return value.membersMarkedBy(kResponseMarker); }

Object responseObjectOf(const Value& value) {
    if (const Object* members = responseMembers(value)) return *members;
    return *makeResponseObject(200, kHtmlContentType, value).asObject();
}

// A name that is no token would let a script write a line that a proxy
// reads as another header (" Content-Length").
std::optional<std::string> tokenNameRefusal(std::string_view what, std::string_view name) {
    if (isToken(name)) return std::nullopt;
    return std::string(what) + " '" + std::string(name) +
           "' is not valid: a name is letters, digits and !#$%&'*+-.^_`|~.";
}

} // namespace halvix
