#include "server/script_request.hpp"

#include "server/http_text.hpp"
#include "server/request_headers.hpp"
#include "server/request_origin.hpp"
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

// What the callable members of one `request` read: its body, its query
// fields and its CSRF guard.
struct RequestParts {
    std::shared_ptr<RequestContent> content;
    std::shared_ptr<CsrfGuard> csrf;
    Value query;
};

// The callable members of `request`, made for every routed request in one
// block (see MemberBlock).
class RequestMember : public Callable {
public:
    using Shared = RequestParts;
    enum class Kind : std::uint8_t {
        Body,
        Query,
        Form,
        File,
        Json,
        Csrf,
        CsrfToken,
        FormData,
        FilesData,
        JsonValid,
        JsonError,
        JsonData
    };
    static constexpr std::size_t kCount = static_cast<std::size_t>(Kind::JsonData) + 1;

    RequestMember(const RequestParts& parts, Kind kind) : parts_(parts), kind_(kind) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override {
        return kind_ == Kind::Query || kind_ == Kind::Form || kind_ == Kind::File ? 1 : 0;
    }
    [[nodiscard]] bool isComputedMember() const override {
        return kind_ != Kind::Query && kind_ != Kind::Form && kind_ != Kind::File &&
               kind_ != Kind::Json && kind_ != Kind::Csrf;
    }
    [[nodiscard]] std::string toString() const override {
        return "<native " + std::string(name()) + ">";
    }

    Value call(Interpreter&, const Arguments& arguments, const SourceSpan& span) override {
        RequestContent& content = *parts_.content;
        switch (kind_) {
        case Kind::Body: return content.body();
        case Kind::Query: return lookUp(parts_.query, arguments[0], span);
        case Kind::Form: return lookUp(content.form(), arguments[0], span);
        case Kind::File:
            return content.file(
                requireString(arguments[0], "request.file() expects one string field name.", span));
        case Kind::Json: return jsonObject(span);
        case Kind::Csrf:
        case Kind::CsrfToken: return Value(parts_.csrf->token());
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
            "request.body",       "request.query",      "request.form",       "request.file",
            "request.json",       "request.csrf",       "request.csrf_token", "request.form_data",
            "request.files_data", "request.json_valid", "request.json_error", "request.json_data"};
        static_assert(std::size(kNames) == kCount);
        return kNames[static_cast<std::size_t>(kind_)];
    }

    Value jsonObject(const SourceSpan& span) {
        const std::optional<Value>& json = parts_.content->json().value;
        if (!json) return Value(Object());
        if (!json->isObject()) {
            throw RuntimeError("request.json() expects the JSON body root to be an object.", span);
        }
        return *json;
    }

    const RequestParts& parts_;
    Kind kind_;
};

// The members of `request` that read its head. They keep nothing of their
// own and read the request their interpreter is answering, so one set
// serves every request, and a request object holds them without owning
// them: making one costs no allocation and no reference count per member.
class HeadMember final : public Callable {
public:
    enum class Kind : std::uint8_t {
        Header,
        Headers,
        Cookie,
        Cookies,
        Ip,
        Scheme,
        Host,
        Url,
        Accepts
    };
    static constexpr std::size_t kCount = static_cast<std::size_t>(Kind::Accepts) + 1;

    explicit HeadMember(Kind kind) : Callable(Lifetime::Program), kind_(kind) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override { return takesName() ? 1 : 0; }
    [[nodiscard]] bool isComputedMember() const override { return !takesName(); }
    [[nodiscard]] std::string toString() const override {
        return "<native request." + std::string(name()) + ">";
    }

    Value call(Interpreter& interpreter, const Arguments& arguments,
               const SourceSpan& span) override {
        const HttpRequest& request = answered(interpreter);
        switch (kind_) {
        case Kind::Header:
            return Value(joinedHeader(
                request,
                lowerCase(requireString(
                    arguments[0], "request.header() expects one string header name.", span))));
        case Kind::Headers: return fieldsObject(headerFields(request));
        case Kind::Cookie:
            return Value(cookieValue(
                request, requireString(arguments[0],
                                       "request.cookie() expects one string cookie name.", span)));
        case Kind::Cookies: return fieldsObject(cookieFields(request));
        case Kind::Ip: return Value(clientText(request));
        case Kind::Scheme: return Value(std::string(requestScheme(request)));
        case Kind::Host: return Value(requestHost(request));
        case Kind::Url: return Value(requestUrl(request));
        case Kind::Accepts: return Value(acceptsMediaType(request, mediaType(arguments[0], span)));
        }
        return Value();
    }

    [[nodiscard]] std::string_view name() const {
        static constexpr std::string_view kNames[] = {
            "header", "headers", "cookie", "cookies", "ip", "scheme", "host", "url", "accepts"};
        static_assert(std::size(kNames) == kCount);
        return kNames[static_cast<std::size_t>(kind_)];
    }

private:
    [[nodiscard]] bool takesName() const {
        return kind_ == Kind::Header || kind_ == Kind::Cookie || kind_ == Kind::Accepts;
    }

    // Outside a request (no state, or none given) there is no head: every
    // member reads as for a request without headers.
    static const HttpRequest& answered(Interpreter& interpreter) {
        static const HttpRequest kNone;
        const RequestState* state = requestState(interpreter);
        return state != nullptr && state->request != nullptr ? *state->request : kNone;
    }

    static std::string_view mediaType(const Value& argument, const SourceSpan& span) {
        if (!argument.isString() || !isMediaType(argument.asString())) {
            throw RuntimeError(
                "request.accepts() expects one media type string such as \"application/json\".",
                span);
        }
        return argument.asString();
    }

    Kind kind_;
};

// Appends the head members, in their order, each pointing at its one
// instance, which lives as long as the program.
void appendHeadMembers(std::vector<Object::value_type>& members) {
    using Kind = HeadMember::Kind;
    static HeadMember instances[] = {
        HeadMember(Kind::Header),  HeadMember(Kind::Headers), HeadMember(Kind::Cookie),
        HeadMember(Kind::Cookies), HeadMember(Kind::Ip),      HeadMember(Kind::Scheme),
        HeadMember(Kind::Host),    HeadMember(Kind::Url),     HeadMember(Kind::Accepts)};
    static_assert(std::size(instances) == HeadMember::kCount);
    for (HeadMember& member : instances) {
        members.emplace_back(std::string(member.name()), Value(CallablePtr(&member)));
    }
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
    using Kind = RequestMember::Kind;
    const Value query = fieldsObject(request.query);
    MemberBlock<RequestMember>::Values callables =
        MemberBlock<RequestMember>::make({content, csrf, query});
    std::vector<Object::value_type> members;
    members.reserve(17 + HeadMember::kCount);
    members.emplace_back(kRequestMarker, Value(true));
    members.emplace_back("method", Value(request.method));
    members.emplace_back("path", Value(request.path));
    members.emplace_back("target", Value(request.target));
    callables.moveTo(members, {{"body", Kind::Body},
                               {"query", Kind::Query},
                               {"form", Kind::Form},
                               {"file", Kind::File},
                               {"json", Kind::Json},
                               {"csrf", Kind::Csrf},
                               {"csrf_token", Kind::CsrfToken}});
    members.emplace_back("query_data", query);
    callables.moveTo(members, {{"form_data", Kind::FormData},
                               {"files_data", Kind::FilesData},
                               {"json_valid", Kind::JsonValid},
                               {"json_error", Kind::JsonError},
                               {"json_data", Kind::JsonData}});
    appendHeadMembers(members);
    return Value(Object::fromDistinct(std::move(members)));
}

} // namespace halvix::server
