#include "runtime/response_object.hpp"

namespace halvix {

std::string_view statusReasonPhrase(std::int32_t code) {
    switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    default: return "Response";
    }
}

Value makeResponseObject(std::int32_t code, std::string_view contentType, Value body,
                         Object headers) {
    Object response;
    response.emplace(std::string(kResponseMarker), Value(true));
    response.emplace("status_code", Value(code));
    response.emplace("reason_phrase", Value(statusReasonPhrase(code)));
    response.emplace("content_type", Value(contentType));
    response.emplace("body", std::move(body));
    response.emplace("headers", Value(std::move(headers)));
    return Value(std::move(response));
}

const Object* responseMembers(const Value& value) { return value.membersMarkedBy(kResponseMarker); }

} // namespace halvix
