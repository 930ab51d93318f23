#include "server/request_content.hpp"

#include "runtime/json.hpp"
#include "server/uploads.hpp"

namespace halvix::server {

JsonBody parseJsonBody(const HttpRequest& request) {
    JsonBody json;
    if (!hasJsonBody(request)) return json;
    try {
        json.value = halvix::parseJsonBody(request.body.view());
    } catch (const std::exception& error) {
        json.error = error.what();
    }
    return json;
}
namespace {

Value fileObject(const UploadedFile& file) {
    Object members;
    members.emplace("field", Value(file.field));
    members.emplace("name", Value(file.name));
    members.emplace("content_type", Value(file.content_type));
    members.emplace("path", Value(file.path));
    members.emplace("size", Value(static_cast<std::int64_t>(file.size)));
    return Value(std::move(members));
}

} // namespace

Value fieldsObject(FieldMap fields) {
    Object members;
    members.reserve(fields.size());
    for (auto& [key, value] : fields) members.emplace(std::move(key), Value(std::move(value)));
    return Value(std::move(members));
}

// Copied straight into the value the script reads: a copy kept here would
// only be copied again on its way out.
Value RequestContent::body() const { return Value(std::string(request_.body.view())); }

const Value& RequestContent::form() {
    if (!fields_) fields_ = fieldsObject(std::move(formBody().fields));
    return *fields_;
}

Value RequestContent::file(const std::string& field) {
    for (const UploadedFile& file : storedFiles()) {
        if (file.field == field) return fileObject(file);
    }
    return Value();
}

const Value& RequestContent::files() {
    if (!fileObjects_) {
        Array objects;
        for (const UploadedFile& file : storedFiles()) objects.push_back(fileObject(file));
        fileObjects_ = Value(std::move(objects));
    }
    return *fileObjects_;
}

const JsonBody& RequestContent::json() {
    if (!json_) json_ = parseJsonBody(request_);
    return *json_;
}

void RequestContent::discardStoredFiles() {
    if (stored_) removeUploads(*stored_);
}

FormBody& RequestContent::formBody() {
    if (!form_) form_ = parseFormBody(request_, limits_);
    return *form_;
}

const std::vector<UploadedFile>& RequestContent::storedFiles() {
    // The parsed records move: only the stored ones are read again.
    if (!stored_) stored_ = storeUploads(request_, std::move(formBody().files));
    return *stored_;
}

} // namespace halvix::server
