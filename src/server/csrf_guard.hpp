#pragma once

#include "server/session_handle.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvix::server {

// Signs values of the CSRF cookie, so that a visitor without a session gets
// a token that needs no store entry (a signed double-submit cookie): the
// token is the cookie's value followed by its MAC, and another site can
// neither read the cookie nor make the MAC. Any thread.
class CsrfSigner {
public:
    // `secret` is the configured key, or nothing for this process's own
    // random one, which lasts as long as the process.
    explicit CsrfSigner(const std::optional<std::string>& secret);

    // The token a page carries for a cookie value.
    [[nodiscard]] std::string sign(std::string_view value) const;

private:
    std::string key_; // derived from the secret for this one use
};

// The CSRF tokens of one request. A request with a session uses the
// session's token; one without gets a token signed for its HALVIX_CSRF
// cookie (issued when it has none), and the session store is not touched.
// A state-changing request passes with either. Used by the request's own
// thread only.
class CsrfGuard {
public:
    static constexpr std::string_view kCookieName = "HALVIX_CSRF";

    // `cookie` is the request's HALVIX_CSRF value, if it sent one; a value
    // this program could not have issued counts as none.
    CsrfGuard(std::shared_ptr<SessionHandle> session, const CsrfSigner& signer,
              std::optional<std::string> cookie);

    // The token for a page: the session's (created in it when missing),
    // or without a session the signed one; starts no session.
    [[nodiscard]] std::string token();
    // Whether some token could pass: without a cookie and without a
    // session's token none can, and the request's body need not be read.
    [[nodiscard]] bool expectsToken();
    // Whether `submitted` is the session's token or the one signed for the
    // cookie; constant time in what they hold.
    [[nodiscard]] bool accepts(std::string_view submitted);
    // At log-in, with the session's regeneration: a cookie the client holds
    // gets a new value, so a token someone learnt for it before stops
    // working.
    void renew();

    // The Set-Cookie value for a cookie this request issued, if any.
    [[nodiscard]] std::optional<std::string> cookie(const std::string& attributes) const;

private:
    // The cookie's value, issued when the request has none.
    const std::string& cookieValue();
    void issue();

    std::shared_ptr<SessionHandle> session_;
    const CsrfSigner& signer_;
    std::optional<std::string> value_;
    bool issued_ = false;
};

} // namespace halvix::server
