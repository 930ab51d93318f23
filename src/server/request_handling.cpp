// Answering one routed request: session and CSRF, the script objects, the
// route run in a session over the loaded program image, and the response.
#include "lang/errors.hpp"
#include "lang/printable.hpp"
#include "lang/value_copier.hpp"
#include "runtime/crypto.hpp"
#include "runtime/database_object.hpp"
#include "runtime/http_status.hpp"
#include "runtime/response_object.hpp"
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

Object fieldsObject(const FieldMap& fields) {
    Object members;
    for (const auto& [key, value] : fields) members.emplace(key, Value(value));
    return members;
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

// Looks keys up in the object that `*_data` exposes, so the fields are held
// once however large the body.
Value makeLookupFunctionValue(std::string name, const Value& fields) {
    return native(std::move(name), 1,
                  [fields](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                      const std::string& key = requireString(
                          arguments[0], "Request lookup expects one string key.", span);
                      const Object& members = *fields.asObject();
                      const auto found = members.find(key);
                      return found == members.end() ? Value(std::string()) : found->second;
                  });
}

Value makeFileLookupValue(const std::vector<UploadedFile>& files) {
    auto shared = std::make_shared<const std::vector<UploadedFile>>(files);
    return native("request.file", 1,
                  [shared](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                      const std::string& field = requireString(
                          arguments[0], "request.file() expects one string field name.", span);
                      for (const UploadedFile& file : *shared) {
                          if (file.field == field) return fileObject(file);
                      }
                      return Value();
                  });
}

Value makeJsonLookupValue(const HttpRequest& request) {
    const std::optional<Value> json = request.json;
    return native("request.json", 0,
                  [json](Interpreter&, const Arguments&, const SourceSpan& span) {
                      if (!json) return Value(Object());
                      if (!json->isObject()) {
                          throw RuntimeError(
                              "request.json() expects the JSON body root to be an object.", span);
                      }
                      return *json;
                  });
}

using SharedSessionHandle = std::shared_ptr<SessionHandle>;

// Whether `submitted` is the session's token; without a session (an empty
// token) nothing is.
bool isSessionToken(const std::string& token, const std::string& submitted) {
    return !token.empty() && constantTimeEquals(submitted, token);
}

// What the natives of one request share.
struct RequestState final : HostState {
    std::string csrfToken; // what verify_csrf() compares with; empty without a session
};

// The request's state, or null when scripts run outside a request.
RequestState* requestState(Interpreter& interpreter) {
    return static_cast<RequestState*>(interpreter.hostState());
}

void setCsrfToken(Interpreter& interpreter, std::string token) {
    if (RequestState* state = requestState(interpreter)) state->csrfToken = std::move(token);
}

Value verifyCsrf(Interpreter& interpreter, const Arguments& arguments, const SourceSpan& span) {
    const std::string& submitted =
        requireString(arguments[0], "verify_csrf() expects a token string.", span);
    const RequestState* state = requestState(interpreter);
    return state != nullptr && isSessionToken(state->csrfToken, submitted);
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

// The session's CSRF token (created on first use), also handed to
// verify_csrf().
Value makeCsrfValue(const SharedSessionHandle& session, std::string name, NativeFunction::Use use) {
    return native(
        std::move(name), 0,
        [session](Interpreter& interpreter, const Arguments&, const SourceSpan&) {
            std::string token = session->token();
            setCsrfToken(interpreter, token);
            return Value(std::move(token));
        },
        use);
}

Value makeRequestValue(const HttpRequest& request, const std::vector<UploadedFile>& files,
                       const SharedSessionHandle& session) {
    Object members;
    members.emplace(std::string(kRequestMarker), Value(true));
    members.emplace("method", Value(request.method));
    members.emplace("path", Value(request.path));
    members.emplace("target", Value(request.target));
    members.emplace("body", Value(request.body));
    const Value query(fieldsObject(request.query));
    const Value form(fieldsObject(request.form));
    members.emplace("query", makeLookupFunctionValue("request.query", query));
    members.emplace("form", makeLookupFunctionValue("request.form", form));
    members.emplace("file", makeFileLookupValue(files));
    members.emplace("json", makeJsonLookupValue(request));
    members.emplace("csrf", makeCsrfValue(session, "request.csrf", NativeFunction::Use::Called));
    members.emplace("csrf_token", makeCsrfValue(session, "request.csrf_token",
                                                NativeFunction::Use::ComputedMember));
    members.emplace("query_data", query);
    members.emplace("form_data", form);
    Array fileObjects;
    for (const UploadedFile& file : files) fileObjects.push_back(fileObject(file));
    members.emplace("files_data", Value(std::move(fileObjects)));
    members.emplace("json_valid", Value(!request.json_error.has_value()));
    members.emplace("json_error", Value(request.json_error.value_or("")));
    members.emplace("json_data",
                    request.json && request.json->isObject() ? *request.json : Value());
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

Value makeSessionValue(const SharedSessionHandle& session) {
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
    members.emplace("regenerate",
                    native("session.regenerate", 0,
                           [session](Interpreter&, const Arguments&, const SourceSpan&) {
                               session->regenerate();
                               return Value();
                           }));
    members.emplace(
        "destroy", native("session.destroy", 0,
                          [session](Interpreter& interpreter, const Arguments&, const SourceSpan&) {
                              session->destroy();
                              setCsrfToken(interpreter, {});
                              return Value();
                          }));
    return Value(std::move(members));
}

// The token a state-changing request carries: the X-CSRF-Token header, the
// _csrf form field, or a string _csrf member of a JSON object body.
std::string submittedCsrfToken(const HttpRequest& request) {
    const std::string& header = findHeader(request, "x-csrf-token");
    if (!header.empty()) return header;
    if (const auto field = request.form.find("_csrf"); field != request.form.end())
        return field->second;
    if (request.json && request.json->isObject()) {
        const Object& members = *request.json->asObject();
        const auto member = members.find("_csrf");
        if (member != members.end() && member->second.isString()) return member->second.asString();
    }
    return {};
}

bool changesState(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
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

// The page says only what failed; the log line also says where.
HttpResponse uploadFailurePage(const std::exception& error) {
    HttpResponse page = errorPage(500, "The uploaded files could not be stored.");
    page.error = printable(error.what());
    return page;
}

} // namespace

void WebApplication::registerRequestFunctions(Interpreter& interpreter) {
    interpreter.defineNative("verify_csrf", 1, verifyCsrf);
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

// The route is matched once, here, before anything else happens.
std::optional<HttpResponse> WebApplication::handleRequest(const HttpRequest& request) {
    const Clock::time_point start = Clock::now();
    const std::optional<RouteTable::Match> route = routes_.match(request.method, request.path);
    if (!route) return std::nullopt;
    std::shared_ptr<SessionHandle> session;
    try {
        session = std::make_shared<SessionHandle>(*sessions_,
                                                  findCookie(request, SessionStore::kCookieName));
    } catch (const SessionStoreUnavailable& error) {
        return sessionsUnavailablePage(error.what());
    }
    const std::string token = session->storedToken();
    HttpResponse response =
        changesState(request.method) && !isSessionToken(token, submittedCsrfToken(request))
            ? forbiddenPage()
            : runRoute(request, *route, session, token);
    if (session->failure()) response = sessionsUnavailablePage(*session->failure());
    response.total_us = microsecondsSince(start);
    if (serverTiming_) response.headers.emplace_back("Server-Timing", serverTimingOf(response));
    if (auto cookie = session->cookie(cookieAttributes())) {
        response.headers.emplace_back("Set-Cookie", std::move(*cookie));
    }
    return response;
}

// Uploads are written only now that the request has passed routing and
// the CSRF check.
HttpResponse WebApplication::runRoute(const HttpRequest& request, const RouteTable::Match& route,
                                      const std::shared_ptr<SessionHandle>& session,
                                      const std::string& token) const {
    std::vector<UploadedFile> files;
    try {
        files = storeUploads(request);
    } catch (const std::exception& error) {
        return uploadFailurePage(error);
    }
    RequestState state;
    state.csrfToken = token;
    const std::unique_ptr<RuntimeSession> runtime = makeRequestSession();
    RouteRegistry declared(&routes_); // goes before the session
    Interpreter& interpreter = runtime->interpreter();
    interpreter.setHostState(&state);
    interpreter.setDeclarations(&declared);
    interpreter.setCallValue("request", makeRequestValue(request, files, session));
    interpreter.setCallValue("session", makeSessionValue(session));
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
    } catch (const std::exception& error) {
        response = failureResponse(request, error);
    }
    response.route_us = microsecondsSince(routeStart);
    response.template_us = templateTimeMicros();
    response.db_us = databaseTimeMicros();
    resetTemplateTime();
    resetDatabaseTime();
    return response;
}

} // namespace halvix::server
