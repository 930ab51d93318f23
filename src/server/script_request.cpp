#include "server/script_request.hpp"

#include "server/script_values.hpp"
#include "server/uploads.hpp"

#include <filesystem>

namespace halvix::server {
namespace {

Value lookUp(const Value& fields, const Value& key, const SourceSpan& span) {
    const Object& members = *fields.asObject();
    const auto found =
        members.find(requireString(key, "Request lookup expects one string key.", span));
    return found == members.end() ? Value(std::string()) : found->second;
}

// The members of `request` that read its body: one small callable each,
// made for every routed request, so they cost one allocation apiece.
class ContentMember final : public Callable {
public:
    enum class Kind : std::uint8_t {
        Body,
        Form,
        File,
        Json,
        FormData,
        FilesData,
        JsonValid,
        JsonError,
        JsonData
    };

    ContentMember(std::shared_ptr<RequestContent> content, Kind kind)
        : content_(std::move(content)), kind_(kind) {}

    static Value make(const std::shared_ptr<RequestContent>& content, Kind kind) {
        return Value(CallablePtr(std::make_shared<ContentMember>(content, kind)));
    }

    [[nodiscard]] std::optional<std::size_t> arity() const override {
        return kind_ == Kind::Form || kind_ == Kind::File ? 1 : 0;
    }
    [[nodiscard]] bool isComputedMember() const override {
        return kind_ != Kind::Form && kind_ != Kind::File && kind_ != Kind::Json;
    }
    [[nodiscard]] std::string toString() const override {
        return "<native " + std::string(name()) + ">";
    }

    Value call(Interpreter&, const Arguments& arguments, const SourceSpan& span) override {
        RequestContent& content = *content_;
        switch (kind_) {
        case Kind::Body: return content.body();
        case Kind::Form: return lookUp(content.form(), arguments[0], span);
        case Kind::File:
            return content.file(
                requireString(arguments[0], "request.file() expects one string field name.", span));
        case Kind::Json: return jsonObject(span);
        case Kind::FormData: return content.form();
        case Kind::FilesData: return content.files();
        case Kind::JsonValid: return Value(!content.json().error.has_value());
        case Kind::JsonError: return Value(content.json().error.value_or(""));
        case Kind::JsonData: {
            const std::optional<Value>& json = content.json().value;
            return json && json->isObject() ? *json : Value();
        }
        }
        return Value();
    }

private:
    [[nodiscard]] std::string_view name() const {
        static constexpr std::string_view kNames[] = {
            "request.body",       "request.form",       "request.file",
            "request.json",       "request.form_data",  "request.files_data",
            "request.json_valid", "request.json_error", "request.json_data"};
        return kNames[static_cast<std::size_t>(kind_)];
    }

    Value jsonObject(const SourceSpan& span) {
        const std::optional<Value>& json = content_->json().value;
        if (!json) return Value(Object());
        if (!json->isObject()) {
            throw RuntimeError("request.json() expects the JSON body root to be an object.", span);
        }
        return *json;
    }

    std::shared_ptr<RequestContent> content_;
    Kind kind_;
};

Value lookUpQuery(const Value& query) {
    return native("request.query", 1,
                  [query](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                      return lookUp(query, arguments[0], span);
                  });
}

Value verifyCsrf(Interpreter& interpreter, const Arguments& arguments, const SourceSpan& span) {
    const std::string& submitted =
        requireString(arguments[0], "verify_csrf() expects a token string.", span);
    const RequestState* state = requestState(interpreter);
    return state != nullptr && state->csrf->accepts(submitted);
}

// Removes an uploaded file; anything outside storage/uploads is refused,
// so a path that comes from a request cannot reach the project's files.
Value deleteFile(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string& path =
        requireString(arguments[0], "delete_file() expects a path string.", span);
    const std::optional<std::filesystem::path> upload = resolveUploadedFile(path);
    if (!upload) throw RuntimeError("delete_file() removes only files in storage/uploads.", span);
    std::error_code error;
    return Value(std::filesystem::remove(*upload, error));
}

// `request.method()`, on the request or any object marked as one.
Value readRequestMethod(const Object& request, const SourceSpan& name) {
    const auto method = request.find("method");
    if (method == request.end() || !method->second.isString()) {
        throw RuntimeError("Request object is missing its method value.", name);
    }
    return method->second;
}

// The request's CSRF token: the session's, or without a session one
// signed for the CSRF cookie.
Value makeCsrfValue(const std::shared_ptr<CsrfGuard>& csrf, std::string name,
                    NativeFunction::Use use) {
    return native(
        std::move(name), 0,
        [csrf](Interpreter&, const Arguments&, const SourceSpan&) { return Value(csrf->token()); },
        use);
}

} // namespace

void defineRequestBuiltins(Interpreter& interpreter) {
    interpreter.defineNative("verify_csrf", 1, verifyCsrf);
    interpreter.defineNative("delete_file", 1, deleteFile, Interpreter::Replaceable::Yes);
    interpreter.defineMarkedMethod({std::string(kRequestMarker), "method",
                                    "request.method() does not accept arguments.",
                                    readRequestMethod});
}

Value makeRequestValue(const HttpRequest& request, const std::shared_ptr<RequestContent>& content,
                       const std::shared_ptr<CsrfGuard>& csrf) {
    using Kind = ContentMember::Kind;
    Object members;
    members.reserve(20);
    members.emplace(std::string(kRequestMarker), Value(true));
    members.emplace("method", Value(request.method));
    members.emplace("path", Value(request.path));
    members.emplace("target", Value(request.target));
    members.emplace("body", ContentMember::make(content, Kind::Body));
    const Value query = fieldsObject(request.query);
    members.emplace("query", lookUpQuery(query));
    members.emplace("form", ContentMember::make(content, Kind::Form));
    members.emplace("file", ContentMember::make(content, Kind::File));
    members.emplace("json", ContentMember::make(content, Kind::Json));
    members.emplace("csrf", makeCsrfValue(csrf, "request.csrf", NativeFunction::Use::Called));
    members.emplace("csrf_token",
                    makeCsrfValue(csrf, "request.csrf_token", NativeFunction::Use::ComputedMember));
    members.emplace("query_data", query);
    members.emplace("form_data", ContentMember::make(content, Kind::FormData));
    members.emplace("files_data", ContentMember::make(content, Kind::FilesData));
    members.emplace("json_valid", ContentMember::make(content, Kind::JsonValid));
    members.emplace("json_error", ContentMember::make(content, Kind::JsonError));
    members.emplace("json_data", ContentMember::make(content, Kind::JsonData));
    return Value(std::move(members));
}

} // namespace halvix::server
