// Answering one routed request: session and CSRF, the script objects, the
// route run in a session over the loaded program image, and the response.
#include "base/http.hpp"
#include "base/printable.hpp"
#include "runtime/crypto.hpp"
#include "runtime/database_object.hpp"
#include "server/csrf_check.hpp"
#include "server/error_pages.hpp"
#include "server/route_value.hpp"
#include "server/script_request.hpp"
#include "server/script_session.hpp"
#include "server/send_file.hpp"
#include "server/web_application.hpp"

#include <chrono>
#include <cstdio>

namespace halvix::server {
namespace {

using Clock = std::chrono::steady_clock;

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

// Said when the route ended, by any path, with a transaction still open.
std::string openTransactionWarning(const HttpRequest& request) {
    return "Route " + request.method + " " + request.path +
           " left a transaction open; it was rolled back.";
}

} // namespace

// Developers see what failed and where; anyone else a reference that the
// log line repeats beside the whole report.
HttpResponse WebApplication::failureResponse(const HttpRequest& request,
                                             const std::exception& error) const {
    const RequestFailure failure = describeFailure(error);
    if (settings_.showErrors) return developmentErrorPage(failure, request);
    const std::string reference = randomHex(4);
    Object extra;
    extra.emplace("reference", Value(reference));
    HttpResponse page = errorAnswer(productionErrorPage(reference),
                                    {kFailureMessage, &request, this, std::move(extra)});
    page.error = "Reference: " + reference + "\n" + failure.report +
                 "\nRequest: " + printable(requestLine(request));
    page.errorMessage = failure.message;
    return page;
}

// The route is matched once, here, before anything else happens. The
// session is read only when the request needs it: the CSRF check of a
// state-changing request does, a route may; a GET that never touches its
// session answers without the store. A request that read its session drops
// the flash data it was left once it is answered.
std::optional<HttpResponse> WebApplication::routeRequest(const HttpRequest& request) {
    const Clock::time_point start = Clock::now();
    const std::optional<RouteTable::Match> route = routes_.match(request.method, request.path);
    if (!route) return std::nullopt;
    const RequestGuards guards = guardsFor(request);
    const auto& [session, csrf] = guards;
    HttpResponse response;
    try {
        response = passesCsrfCheck(request, *csrf, csrfExemption_)
                       ? runRoute(request, *route, session, csrf)
                       : errorAnswer(forbiddenPage(), {kCsrfFailureMessage, &request, this});
        session->finish();
    } catch (const SessionStoreUnavailable&) {
        // The check could not read the token; the failure is noted below.
    }
    if (session->failure()) {
        HttpResponse unavailable = errorAnswer(sessionsUnavailablePage(*session->failure()),
                                               {kSessionsUnavailableMessage, &request, this});
        unavailable.warnings = std::move(response.warnings);
        unavailable.sessionStoreFailed = true;
        response = std::move(unavailable);
    }
    response.route = route->handler;
    response.total_us = microsecondsSince(start);
    if (serverTiming_) response.headers.emplace_back("Server-Timing", serverTimingOf(response));
    for (std::string& cookie : cookiesOf(guards)) {
        response.headers.emplace_back("Set-Cookie", std::move(cookie));
    }
    return response;
}

WebApplication::RequestGuards WebApplication::guardsFor(const HttpRequest& request) {
    auto session =
        std::make_shared<SessionHandle>(*sessions_, findCookie(request, SessionStore::kCookieName));
    auto csrf = std::make_shared<CsrfGuard>(session, csrfSigner_,
                                            findCookie(request, CsrfGuard::kCookieName));
    return {std::move(session), std::move(csrf)};
}

std::vector<std::string> WebApplication::cookiesOf(const RequestGuards& guards) const {
    std::vector<std::string> cookies;
    for (auto cookie :
         {guards.session->cookie(cookieAttributes()), guards.csrf->cookie(cookieAttributes())}) {
        if (cookie) cookies.push_back(std::move(*cookie));
    }
    return cookies;
}

WebApplication::PageToken WebApplication::csrfTokenFor(const HttpRequest& request) {
    const RequestGuards guards = guardsFor(request);
    std::string token = guards.csrf->token();
    guards.session->finish();
    return {std::move(token), cookiesOf(guards)};
}

HttpResponse WebApplication::runRoute(const HttpRequest& request, const RouteTable::Match& route,
                                      const std::shared_ptr<SessionHandle>& session,
                                      const std::shared_ptr<CsrfGuard>& csrf) const {
    RequestState state;
    state.csrf = csrf.get();
    state.request = &request;
    state.session = session.get();
    const auto content = std::make_shared<RequestContent>(request, bodyLimits_);
    state.content = content.get();
    state.sendFileFolders = &sendFileFolders_;
    const std::unique_ptr<RuntimeSession> runtime = makeRequestSession();
    RouteRegistry declared(&routes_); // goes before the session
    Interpreter& interpreter = runtime->interpreter();
    interpreter.setHostState(&state);
    interpreter.setDeclarations(&declared);
    interpreter.setCallValue("request", makeRequestValue(request, content, csrf));
    interpreter.setCallValue("session", sessionObject_);
    return runRouteIn(request, route, interpreter);
}

HttpResponse WebApplication::runRouteIn(const HttpRequest& request, const RouteTable::Match& route,
                                        Interpreter& interpreter) const {
    interpreter.setTimeBudget(settings_.requestTimeout);
    const Clock::time_point routeStart = Clock::now();
    HttpResponse response;
    try {
        const Value value = runMatch(interpreter, route);
        response = renderRouteValue(value, *route.handler);
        answerWithSentFile(response, value, request, sendFileFolders_, *route.handler);
    } catch (const HttpError& refusal) {
        // abort(), or a body the route asked for breaks a limit or cannot
        // be parsed.
        response = errorAnswer(refusal.status(), refusal.what(), request, this);
    } catch (const std::exception& error) {
        if (RequestState* state = requestState(interpreter); state && state->content) {
            state->content->discardStoredFiles();
        }
        response = failureResponse(request, error);
    }
    if (endRequestTransactions()) response.warnings.push_back(openTransactionWarning(request));
    response.route_us = microsecondsSince(routeStart);
    response.template_us = interpreter.timings().templateMicros;
    response.db_us = interpreter.timings().databaseMicros;
    return response;
}

} // namespace halvix::server
