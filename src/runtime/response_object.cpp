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

} // namespace halvix
