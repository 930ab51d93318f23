#include "server/csrf_check.hpp"

#include "base/http.hpp"
#include "runtime/json.hpp"

namespace halvix::server {
namespace {

// The token a state-changing request carries: the X-CSRF-Token header, the
// _csrf form field, or a string _csrf member of a JSON object body. Only
// that one field is looked for; the body is parsed when the route asks.
std::string submittedCsrfToken(const HttpRequest& request) {
    const std::string& header = findHeader(request, "x-csrf-token");
    if (!header.empty()) return header;
    if (std::optional<std::string> field = findFormField(request, "_csrf")) return *field;
    if (!hasJsonBody(request)) return "";
    return findTopLevelStringMember(request.body.view(), "_csrf").value_or("");
}

} // namespace

bool passesCsrfCheck(const HttpRequest& request, CsrfGuard& csrf, const CsrfExemption& exempt) {
    if (!changesState(request.method) || exempt.covers(request.path)) return true;
    return csrf.expectsToken() && csrf.accepts(submittedCsrfToken(request));
}

} // namespace halvix::server
