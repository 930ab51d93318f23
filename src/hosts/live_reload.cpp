#include "hosts/live_reload.hpp"

#include "base/http.hpp"
#include "base/text.hpp"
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

// An HTML answer with content (a 204 or 304 has none).
bool isHtmlWithContent(const HttpResponse& response) {
    return response.content_type.starts_with("text/html") &&
           !statusForbidsContent(response.status_code);
}

// Whether an end tag of `name` (lower case; matched in any case) starts at
// `at`: "</" and the name, then ">" or the white space an end tag may hold.
bool endTagAt(std::string_view page, std::size_t at, std::string_view name) {
    const std::size_t after = at + 2 + name.size();
    return after < page.size() && equalsIgnoringCase(page.substr(at + 2, name.size()), name) &&
           (page[after] == '>' || isBlank(page[after]) || page[after] == '\f');
}

std::size_t lastEndTag(std::string_view page, std::string_view name) {
    for (std::size_t at = page.rfind("</"); at != std::string_view::npos;
         at = at == 0 ? std::string_view::npos : page.rfind("</", at - 1)) {
        if (endTagAt(page, at, name)) return at;
    }
    return std::string_view::npos;
}

// Where the script goes in a document: before its last </body>, or its
// last </html> when it has no body end tag. Anything else (a fragment a
// script fetches, a token an API client reads) is left as it is: npos.
std::size_t insertionPoint(std::string_view page) {
    const std::size_t body = lastEndTag(page, "body");
    return body != std::string_view::npos ? body : lastEndTag(page, "html");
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

std::optional<HttpResponse> LiveReloadApplication::routeRequest(const HttpRequest& request) {
    if (request.path == kLiveReloadPath) {
        // Reached when the server would not hold one more page.
        if (holds(request)) return errorPage(503, "Too many pages wait for a reload.");
        return stateResponse(state_);
    }
    std::optional<HttpResponse> response = project_.routeRequest(request);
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
    if (!isHtmlWithContent(response)) return;
    const std::size_t at = insertionPoint(response.body);
    if (at == std::string::npos) return;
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
    response.body.insert(at, script);
}

} // namespace halvix::server
