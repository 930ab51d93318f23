#include "server/live_reload.hpp"

#include "runtime/http_status.hpp"
#include "runtime/json.hpp"
#include "server/error_pages.hpp"
#include "server/http_text.hpp"

#include <charconv>

namespace halvix::server {
namespace {

// The page's side: waits on the endpoint with the version the page was
// made with; a new version without a failure reloads the page, one with a
// failure shows it over the page (as text, never as markup). A lost
// connection (the server restarting) is retried.
constexpr std::string_view kScript = R"JS(<script>(function (state) {
  var box = null;
  function show(failure) {
    if (!box) {
      box = document.createElement("div");
      box.id = "halvix-reload-error";
      box.setAttribute("style", "position:fixed;inset:0;z-index:2147483647;overflow:auto;" +
        "margin:0;padding:2rem;background:rgba(15,23,42,.94);color:#f8fafc;" +
        "font:14px/1.5 ui-monospace,monospace;white-space:pre-wrap");
      document.body.appendChild(box);
    }
    var text = "Reload failed\n\n";
    if (failure.file) text += failure.file + ":" + failure.line + ":" + failure.column + "\n";
    text += failure.error + "\n";
    (failure.source || []).forEach(function (line) {
      text += "\n" + (line.line === failure.line ? "> " : "  ") + line.line + " | " + line.text;
    });
    box.textContent = text;
  }
  function poll() {
    fetch("/__halvix/reload?since=" + state.version, {cache: "no-store"})
      .then(function (reply) {
        if (!reply.ok) throw new Error(String(reply.status));
        return reply.json();
      })
      .then(function (next) {
        if (next.version !== state.version) {
          if (!next.failure) return location.reload();
          state = next;
          show(next.failure);
        }
        poll();
      })
      .catch(function () { setTimeout(poll, 500); });
  }
  if (state.failure) show(state.failure);
  poll();
})()JS";

constexpr std::string_view kScriptEnd = ");</script>";

// The version a request asks about: "since=N" in its query, or 0.
std::uint64_t askedVersion(const HttpRequest& request) {
    const std::size_t query = request.target.find('?');
    if (query == std::string::npos) return 0;
    const std::string_view text = std::string_view(request.target).substr(query + 1);
    const std::size_t at = text.find("since=");
    if (at == std::string_view::npos || (at > 0 && text[at - 1] != '&')) return 0;
    std::uint64_t version = 0;
    const char* start = text.data() + at + 6;
    std::from_chars(start, text.data() + text.size(), version);
    return version;
}

HttpResponse stateResponse(const LiveReloadState& state) {
    HttpResponse response;
    response.content_type = "application/json; charset=utf-8";
    response.body = state.json();
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// A page the browser shows: HTML, with content (a 204 or 304 has none).
bool isPage(const HttpResponse& response) {
    return response.content_type.starts_with("text/html") &&
           !statusForbidsContent(response.status_code);
}

// Where the script goes: before the last "</body", in any case.
std::size_t insertionPoint(const std::string& page) {
    for (std::size_t at = page.rfind("</"); at != std::string::npos;
         at = at == 0 ? std::string::npos : page.rfind("</", at - 1)) {
        if (equalsIgnoringCase(std::string_view(page).substr(at + 2, 4), "body")) return at;
    }
    return page.size();
}

} // namespace

void LiveReloadState::reloaded() {
    const std::lock_guard lock(mutex_);
    ++version_;
    failure_ = Value();
}

void LiveReloadState::reloadFailed(const std::exception& error) {
    Value facts = failureFacts(describeFailure(error));
    const std::lock_guard lock(mutex_);
    ++version_;
    failure_ = std::move(facts);
}

std::uint64_t LiveReloadState::version() const {
    const std::lock_guard lock(mutex_);
    return version_;
}

std::string LiveReloadState::json() const {
    Object state;
    const std::lock_guard lock(mutex_);
    state.emplace("version", Value(static_cast<std::int64_t>(version_)));
    state.emplace("failure", failure_);
    return toJson(Value(std::move(state)));
}

std::optional<HttpResponse> LiveReloadApplication::handleRequest(const HttpRequest& request) {
    if (request.path == kLiveReloadPath) {
        // Reached when the server would not hold one more page.
        if (holds(request)) return errorPage(503, "Too many pages wait for a reload.");
        return stateResponse(state_);
    }
    std::optional<HttpResponse> response = project_.handleRequest(request);
    if (response) addLiveReloadScript(*response, state_);
    return response;
}

bool LiveReloadApplication::holds(const HttpRequest& request) const {
    return request.path == kLiveReloadPath && request.method == "GET" &&
           askedVersion(request) == state_.version();
}

std::optional<HttpResponse> LiveReloadApplication::release(const HttpRequest& request,
                                                           Clock::duration held) const {
    if (askedVersion(request) == state_.version() && held < kLiveReloadWait) return std::nullopt;
    return stateResponse(state_);
}

void addLiveReloadScript(HttpResponse& response, const LiveReloadState& state) {
    if (!isPage(response)) return;
    std::string script(kScript);
    // The state as a script literal: "<" written as \u003c, so no text in
    // it can end the script element.
    for (const char c : state.json()) {
        if (c == '<') {
            script += "\\u003c";
        } else {
            script += c;
        }
    }
    script += kScriptEnd;
    response.body.insert(insertionPoint(response.body), script);
}

} // namespace halvix::server
