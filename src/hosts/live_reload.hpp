#pragma once

#include "lang/value.hpp"
#include "server/http_server.hpp"

#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::server {

// Where the pages of the development server wait for the next reload.
inline constexpr std::string_view kLiveReloadPath = "/__halvix/reload";
// How long a page's request waits there before it is answered anyway.
inline constexpr std::chrono::seconds kLiveReloadWait{25};

// What the pages wait for: a version that changes on every reload,
// successful or failed, and the failure when the last reload failed. Any
// thread.
class LiveReloadState {
public:
    void reloaded();
    void reloadFailed(const std::exception& error);
    [[nodiscard]] std::uint64_t version() const;
    // {"version": N, "failure": null or the failure's facts}.
    [[nodiscard]] std::string json() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t version_ = 1;
    Value failure_; // nil after a successful reload
};

// The development server's application: the project's, with the
// live-reload endpoint beside its routes and a script in every HTML
// document it answers. The script waits on the endpoint; after a
// successful reload it reloads the page, after a failed one it shows the
// error over the page until the next success.
class LiveReloadApplication final : public Application {
public:
    LiveReloadApplication(Application& project, const LiveReloadState& state)
        : project_(project), state_(state) {}

    [[nodiscard]] std::optional<StaticFile> findStaticFile(const std::string& path) const override {
        return project_.findStaticFile(path);
    }
    [[nodiscard]] std::optional<HttpResponse> routeRequest(const HttpRequest& request) override;
    [[nodiscard]] std::optional<HttpResponse>
    answerOwnEndpoint(const HttpRequest& request) override {
        return project_.answerOwnEndpoint(request);
    }
    [[nodiscard]] std::string allowedMethods(const std::string& path) const override {
        return project_.allowedMethods(path);
    }
    [[nodiscard]] const ErrorViews* errorViews() const override { return project_.errorViews(); }
    // A page asking about the version it already has waits for the next.
    [[nodiscard]] bool holds(const HttpRequest& request) const override;
    // A held request's answer: the state once it changed or the wait is over.
    [[nodiscard]] std::optional<HttpResponse> release(const HttpRequest& request,
                                                      Clock::duration held) const;

private:
    Application& project_;
    const LiveReloadState& state_;
};

// Adds the live-reload script with `state` to an HTML response that is a
// document: before its last </body>, or its last </html> when it has no
// </body> (either in any case). Fragments, texts and answers without
// content are left as they are.
void addLiveReloadScript(HttpResponse& response, const LiveReloadState& state);

} // namespace halvix::server
