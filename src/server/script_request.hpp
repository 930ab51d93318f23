#pragma once

// The `request` object scripts see, and the built-ins that work on the
// request being answered.
#include "lang/interpreter.hpp"
#include "server/csrf_guard.hpp"
#include "server/http_request.hpp"
#include "server/request_content.hpp"

#include <memory>
#include <string_view>

namespace halvix::server {

class SendFileFolders;

// The member (true) that marks the request object; `method()` of an object
// so marked, by the host or by a script, reads its method.
inline constexpr std::string_view kRequestMarker = "__halvix_request";

// What the natives of one request share.
struct RequestState final : HostState {
    CsrfGuard* csrf = nullptr; // whose tokens verify_csrf() compares with
    RequestContent* content = nullptr;
    const HttpRequest* request = nullptr; // whose head request.header() and the like read
    SessionHandle* session = nullptr; // whose flashed input old() reads
    const SendFileFolders* sendFileFolders = nullptr; // what send_file() may read
};

// The request's state, or null when scripts run outside a request.
[[nodiscard]] inline RequestState* requestState(Interpreter& interpreter) {
    return static_cast<RequestState*>(interpreter.hostState());
}

// verify_csrf(), delete_file() and `request.method()`, on the image every
// request runs over.
void defineRequestBuiltins(Interpreter& interpreter);

[[nodiscard]] Value makeRequestValue(const HttpRequest& request,
                                     const std::shared_ptr<RequestContent>& content,
                                     const std::shared_ptr<CsrfGuard>& csrf);

} // namespace halvix::server
