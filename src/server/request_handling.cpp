// Answering one routed request: session and CSRF, the script objects, the
// route run in a session over the loaded program image, and the response.
#include "lang/errors.hpp"
#include "lang/printable.hpp"
#include "lang/value_copier.hpp"
#include "runtime/crypto.hpp"
#include "runtime/database_object.hpp"
#include "runtime/http_status.hpp"
#include "runtime/response_object.hpp"
#include "server/csrf_guard.hpp"
#include "server/error_pages.hpp"
#include "server/http_text.hpp"
#include "server/session_handle.hpp"
#include "server/uploads.hpp"
#include "server/web_application.hpp"
#include "templates/template_engine.hpp"

#include <chrono>
#include <cstdio>

namespace halvix::server {
namespace {

using Clock = std::chrono::steady_clock;
using Arguments = std::vector<Value>;

std::uint64_t microsecondsSince(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// The four timings in milliseconds, as browsers' developer tools show them:
// "total;dur=1.234, route;dur=0.900, template;dur=0.400, db;dur=0.100".
std::string serverTimingOf(const HttpResponse& response) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "total;dur=%.3f, route;dur=%.3f, template;dur=%.3f, db;dur=%.3f",
                  static_cast<double>(response.total_us) / 1000.0,
                  static_cast<double>(response.route_us) / 1000.0,
                  static_cast<double>(response.template_us) / 1000.0,
                  static_cast<double>(response.db_us) / 1000.0);
    return text;
}

Value native(std::string name, std::optional<std::size_t> arity, NativeImplementation body,
             NativeFunction::Use use = NativeFunction::Use::Called) {
    return Value(CallablePtr(
        std::make_shared<NativeFunction>(std::move(name), arity, std::move(body), use)));
}

const std::string& requireString(const Value& value, const char* message, const SourceSpan& span) {
    if (!value.isString()) throw RuntimeError(message, span);
    return value.asString();
}

// Takes the fields by value, so a form's texts move instead of being held
// twice.
Value fieldsObject(FieldMap fields) {
    Object members;
    members.reserve(fields.size());
    for (auto& [key, value] : fields) members.emplace(std::move(key), Value(std::move(value)));
    return Value(std::move(members));
}

Value fileObject(const UploadedFile& file) {
    Object members;
    members.emplace("field", Value(file.field));
    members.emplace("name", Value(file.name));
    members.emplace("content_type", Value(file.content_type));
    members.emplace("path", Value(file.path));
    members.emplace("size", Value(static_cast<std::int64_t>(file.size)));
    return Value(std::move(members));
}

// The body of the request being answered, parsed when a script first asks
// for it (inside the route's time budget, after routing, middleware and
// the CSRF check) and kept for the rest of the request. It lives in the
// natives of the request's own interpreter, which ends before the request
// does.
class RequestContent {
public:
    RequestContent(const HttpRequest& request, const BodyLimits& limits)
        : request_(request), limits_(limits) {}

    // Copied straight into the value the script reads: a copy kept here
    // would only be copied again on its way out.
    Value body() const { return Value(std::string(request_.body.view())); }
    const Value& form() {
        if (!fields_) fields_ = fieldsObject(std::move(formBody().fields));
        return *fields_;
    }
    // The first file of a field, or nil.
    Value file(const std::string& field) {
        for (const UploadedFile& file : storedFiles()) {
            if (file.field == field) return fileObject(file);
        }
        return Value();
    }
    const Value& files() {
        if (!fileObjects_) {
            Array objects;
            for (const UploadedFile& file : storedFiles()) objects.push_back(fileObject(file));
            fileObjects_ = Value(std::move(objects));
        }
        return *fileObjects_;
    }
    const JsonBody& json() {
        if (!json_) json_ = parseJsonBody(request_);
        return *json_;
    }
    // The route failed: what it stored goes, so a failed request leaves no
    // file behind.
    void discardStoredFiles() {
        if (stored_) removeUploads(*stored_);
    }

private:
    FormBody& formBody() {
        if (!form_) form_ = parseFormBody(request_, limits_);
        return *form_;
    }
    // Written to storage/uploads the first time a script asks for a file.
    const std::vector<UploadedFile>& storedFiles() {
        // The parsed records move: only the stored ones are read again.
        if (!stored_) stored_ = storeUploads(request_, std::move(formBody().files));
        return *stored_;
    }

    const HttpRequest& request_;
    const BodyLimits& limits_;
    std::optional<FormBody> form_;
    std::optional<Value> fields_;
    std::optional<std::vector<UploadedFile>> stored_;
    std::optional<Value> fileObjects_;
    std::optional<JsonBody> json_;
};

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
            return content.file(requireString(
                arguments[0], "request.file() expects one string field name.", span));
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

using SharedSessionHandle = std::shared_ptr<SessionHandle>;
using SharedCsrfGuard = std::shared_ptr<CsrfGuard>;

// What the natives of one request share.
struct RequestState final : HostState {
    CsrfGuard* csrf = nullptr; // whose tokens verify_csrf() compares with
    RequestContent* content = nullptr;
};

// The request's state, or null when scripts run outside a request.
RequestState* requestState(Interpreter& interpreter) {
    return static_cast<RequestState*>(interpreter.hostState());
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

// A request object is marked so, and `request.method()` reads its method.
constexpr std::string_view kRequestMarker = "__halvix_request";

std::optional<Value> callRequestMethod(const Value& object, const Token& name,
                                       const CallExpr& call) {
    const Object* request =
        name.lexeme == "method" ? object.membersMarkedBy(kRequestMarker) : nullptr;
    if (request == nullptr) return std::nullopt;
    if (!call.arguments.empty()) {
        throw RuntimeError("request.method() does not accept arguments.", call.paren.span);
    }
    const Object& members = *request;
    const auto method = members.find("method");
    if (method == members.end() || !method->second.isString()) {
        throw RuntimeError("Request object is missing its method value.", name.span);
    }
    return method->second;
}

// The request's CSRF token: the session's, or without a session one
// signed for the CSRF cookie.
Value makeCsrfValue(const SharedCsrfGuard& csrf, std::string name, NativeFunction::Use use) {
    return native(
        std::move(name), 0,
        [csrf](Interpreter&, const Arguments&, const SourceSpan&) { return Value(csrf->token()); },
        use);
}

Value makeRequestValue(const HttpRequest& request, const std::shared_ptr<RequestContent>& content,
                       const SharedCsrfGuard& csrf) {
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

// Values cross threads through the store: arrays and objects are copied on
// the way in and out, and functions, whose scopes belong to one request's
// interpreter, are refused.
Value copyForSession(const Value& value, const SourceSpan& span) {
    ValueCopier copier([&](const CallablePtr&) -> Value {
        throw RuntimeError("session.set() cannot store functions.", span);
    });
    return copier.copy(value);
}

Value makeSessionValue(const SharedSessionHandle& session, const SharedCsrfGuard& csrf) {
    Object members;
    members.emplace("id", native(
                              "session.id", 0,
                              [session](Interpreter&, const Arguments&, const SourceSpan&) {
                                  return Value(session->id());
                              },
                              NativeFunction::Use::ComputedMember));
    members.emplace(
        "get", native("session.get", 1,
                      [session](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                          const std::string& key = requireString(
                              arguments[0], "session.get() expects a string key.", span);
                          return copyForSession(session->get(key), span);
                      }));
    members.emplace(
        "set", native("session.set", 2,
                      [session](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                          const std::string& key = requireString(
                              arguments[0], "session.set() expects a string key.", span);
                          session->set(key, copyForSession(arguments[1], span));
                          return arguments[1];
                      }));
    members.emplace(
        "delete",
        native("session.delete", 1,
               [session](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                   const std::string& key =
                       requireString(arguments[0], "session.delete() expects a string key.", span);
                   return Value(session->remove(key));
               }));
    // A log-in: no token issued before it works after it.
    members.emplace("regenerate",
                    native("session.regenerate", 0,
                           [session, csrf](Interpreter&, const Arguments&, const SourceSpan&) {
                               session->regenerate();
                               csrf->renew();
                               return Value();
                           }));
    members.emplace("destroy", native("session.destroy", 0,
                                      [session](Interpreter&, const Arguments&, const SourceSpan&) {
                                          session->destroy();
                                          return Value();
                                      }));
    return Value(std::move(members));
}

// The token a state-changing request carries: the X-CSRF-Token header, the
// _csrf form field, or a string _csrf member of a JSON object body. Only
// that one field is looked for; the body is parsed when the route asks.
std::string submittedCsrfToken(const HttpRequest& request) {
    const std::string& header = findHeader(request, "x-csrf-token");
    if (!header.empty()) return header;
    if (std::optional<std::string> field = findFormField(request, "_csrf")) return *field;
    return findJsonMember(request, "_csrf").value_or("");
}

bool changesState(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A GET needs no token, so it does not read the session for one; without
// a CSRF cookie or a session's token nothing matches, and the body is not
// looked at.
bool passesCsrfCheck(const HttpRequest& request, CsrfGuard& csrf) {
    if (!changesState(request.method)) return true;
    return csrf.expectsToken() && csrf.accepts(submittedCsrfToken(request));
}

// Said when the route ended, by any path, with a transaction still open.
std::string openTransactionWarning(const HttpRequest& request) {
    return "Route " + request.method + " " + request.path +
           " left a transaction open; it was rolled back.";
}

std::string textOf(const Value& value) { return value.isNil() ? std::string() : value.toString(); }

// A response object the route made wrong fails at the route's
// declaration: nothing nearer is known of where it was made.
[[noreturn]] void refuseResponse(const RouteHandler& route, const std::string& message) {
    throw RouteError(route.path, RuntimeError(message, route.declaration->span), route.sourcePath);
}

std::int32_t routeStatusCode(std::int64_t code, const RouteHandler& route) {
    if (std::optional<std::string> refusal = routeStatusRefusal(code)) {
        refuseResponse(route, *refusal);
    }
    return static_cast<std::int32_t>(code);
}

// Names are checked, so a script cannot write a line that a proxy reads
// as another header (" Content-Length"); values have their control bytes
// made spaces by the serializer.
void appendRouteHeaders(HttpResponse& response, const Object& headers, const RouteHandler& route) {
    for (const auto& [name, value] : headers) {
        if (!isToken(name)) {
            refuseResponse(route, "Response header name '" + name +
                                      "' is not valid: a name is letters, digits and "
                                      "!#$%&'*+-.^_`|~.");
        }
        response.headers.emplace_back(name, value.toString());
    }
}

HttpResponse convertRouteValue(const Value& value, const RouteHandler& route) {
    HttpResponse response;
    const Object* members = responseMembers(value);
    if (members == nullptr) {
        response.body = textOf(value);
        return response;
    }
    const auto member = [&](const char* name) -> const Value* {
        const auto found = members->find(name);
        return found == members->end() ? nullptr : &found->second;
    };
    if (const Value* code = member("status_code"); code != nullptr && code->isInteger()) {
        setStatus(response, routeStatusCode(code->asInteger(), route));
    }
    if (const Value* reason = member("reason_phrase"); reason != nullptr && reason->isString()) {
        response.reason_phrase = reason->asString();
    }
    if (const Value* type = member("content_type"); type != nullptr && type->isString()) {
        response.content_type = type->asString();
    }
    if (const Value* body = member("body"); body != nullptr) response.body = textOf(*body);
    if (const Value* headers = member("headers"); headers != nullptr && headers->isObject()) {
        appendRouteHeaders(response, *headers->asObject(), route);
    }
    return response;
}

} // namespace

void WebApplication::registerRequestFunctions(Interpreter& interpreter) {
    interpreter.defineNative("verify_csrf", 1, verifyCsrf);
    interpreter.defineNative("delete_file", 1, deleteFile, Interpreter::Replaceable::Yes);
    interpreter.setMemberCallHook(callRequestMethod);
}

// Developers see what failed and where; anyone else a reference that the
// log line repeats beside the whole report.
HttpResponse WebApplication::failureResponse(const HttpRequest& request,
                                             const std::exception& error) const {
    const RequestFailure failure = describeFailure(error);
    if (showErrors()) return developmentErrorPage(failure, request);
    const std::string reference = randomHex(4);
    HttpResponse page = productionErrorPage(request, reference);
    page.error = "Reference: " + reference + "\n" + failure.report +
                 "\nRequest: " + printable(requestLine(request));
    return page;
}

// The route is matched once, here, before anything else happens. The
// session is read only when the request needs it: the CSRF check of a
// state-changing request does, a route may; a GET that never touches its
// session answers without the store.
std::optional<HttpResponse> WebApplication::handleRequest(const HttpRequest& request) {
    const Clock::time_point start = Clock::now();
    const std::optional<RouteTable::Match> route = routes_.match(request.method, request.path);
    if (!route) return std::nullopt;
    const auto session =
        std::make_shared<SessionHandle>(*sessions_, findCookie(request, SessionStore::kCookieName));
    const auto csrf = std::make_shared<CsrfGuard>(session, csrfSigner_,
                                                  findCookie(request, CsrfGuard::kCookieName));
    HttpResponse response;
    try {
        response = passesCsrfCheck(request, *csrf) ? runRoute(request, *route, session, csrf)
                                                   : forbiddenPage();
    } catch (const SessionStoreUnavailable&) {
        // The check could not read the token; the failure is noted below.
    }
    if (session->failure()) {
        HttpResponse unavailable = sessionsUnavailablePage(*session->failure());
        unavailable.warnings = std::move(response.warnings);
        response = std::move(unavailable);
    }
    response.total_us = microsecondsSince(start);
    if (serverTiming_) response.headers.emplace_back("Server-Timing", serverTimingOf(response));
    for (auto cookie : {session->cookie(cookieAttributes()), csrf->cookie(cookieAttributes())}) {
        if (cookie) response.headers.emplace_back("Set-Cookie", std::move(*cookie));
    }
    return response;
}

HttpResponse WebApplication::runRoute(const HttpRequest& request, const RouteTable::Match& route,
                                      const std::shared_ptr<SessionHandle>& session,
                                      const std::shared_ptr<CsrfGuard>& csrf) const {
    RequestState state;
    state.csrf = csrf.get();
    const auto content = std::make_shared<RequestContent>(request, bodyLimits_);
    state.content = content.get();
    const std::unique_ptr<RuntimeSession> runtime = makeRequestSession();
    RouteRegistry declared(&routes_); // goes before the session
    Interpreter& interpreter = runtime->interpreter();
    interpreter.setHostState(&state);
    interpreter.setDeclarations(&declared);
    interpreter.setCallValue("request", makeRequestValue(request, content, csrf));
    interpreter.setCallValue("session", makeSessionValue(session, csrf));
    return dispatchRoute(request, route, interpreter);
}

HttpResponse WebApplication::dispatchRoute(const HttpRequest& request,
                                           const RouteTable::Match& route,
                                           Interpreter& interpreter) const {
    resetTemplateTime();
    resetDatabaseTime();
    interpreter.setTimeBudget(requestTimeout());
    const Clock::time_point routeStart = Clock::now();
    HttpResponse response;
    try {
        response = convertRouteValue(runMatchedRoute(interpreter, route), *route.handler);
    } catch (const HttpError& refusal) {
        // A body the route asked for breaks a limit, or cannot be parsed.
        response = errorPage(refusal.status(), refusal.what());
    } catch (const std::exception& error) {
        if (RequestState* state = requestState(interpreter); state && state->content) {
            state->content->discardStoredFiles();
        }
        response = failureResponse(request, error);
    }
    if (endRequestTransactions()) response.warnings.push_back(openTransactionWarning(request));
    response.route_us = microsecondsSince(routeStart);
    response.template_us = templateTimeMicros();
    response.db_us = databaseTimeMicros();
    resetTemplateTime();
    resetDatabaseTime();
    return response;
}

} // namespace halvix::server
