#pragma once

#include "lang/value.hpp"
#include "server/http_request.hpp"

#include <optional>
#include <string>
#include <vector>

namespace halvix::server {

// The value of an application/json body (a leading byte-order mark
// skipped), or the reader's message when it does not parse.
struct JsonBody {
    std::optional<Value> value;
    std::optional<std::string> error;
};
[[nodiscard]] JsonBody parseJsonBody(const HttpRequest& request);

// The fields as an object of strings. Takes them by value, so a form's
// texts move instead of being held twice.
[[nodiscard]] Value fieldsObject(FieldMap fields);

// The body of the request being answered, parsed when a script first asks
// for it (inside the route's time budget, after routing, middleware and
// the CSRF check) and kept for the rest of the request. It lives in the
// natives of the request's own interpreter, which ends before the request
// does.
class RequestContent {
public:
    RequestContent(const HttpRequest& request, const BodyLimits& limits)
        : request_(request), limits_(limits) {}

    [[nodiscard]] Value body() const;
    const Value& form();
    // The first file of a field, or nil.
    Value file(const std::string& field);
    const Value& files();
    const JsonBody& json();
    // The route failed: what it stored goes, so a failed request leaves no
    // file behind.
    void discardStoredFiles();

private:
    FormBody& formBody();
    // Written to storage/uploads the first time a script asks for a file.
    const std::vector<UploadedFile>& storedFiles();

    const HttpRequest& request_;
    const BodyLimits& limits_;
    std::optional<FormBody> form_;
    std::optional<Value> fields_;
    std::optional<std::vector<UploadedFile>> stored_;
    std::optional<Value> fileObjects_;
    std::optional<JsonBody> json_;
};

} // namespace halvix::server
