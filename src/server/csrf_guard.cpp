/*
 * Makes and checks the tokens of state-changing requests, which come either from the session or
 * from a MAC over the cookie's value. The signer keeps only a key derived from the secret, while
 * the guard tracks one request's cookie value and whether it was issued here. Both token() and
 * renew() may issue a value, so cookie() has to be asked after them.
 */
#include "server/csrf_guard.hpp"

#include "runtime/crypto.hpp"

#include <algorithm>

namespace halvix::server {
namespace {

constexpr std::size_t kValueBytes = 16;
// Half of HMAC-SHA-256, as RFC 4868 truncates it: 128 bits cannot be
// guessed online.
constexpr std::size_t kMacBytes = 16;
// Keys made from the secret for other uses will carry other labels.
constexpr std::string_view kPurpose = "halvix csrf cookie";

// The local static is initialized once even when threads race, so signers without a configured
// secret share one key.
const std::string& processSecret() {
    static const std::string secret = randomHex(32);
    return secret;
}

std::string digestBytes(const Sha256Digest& digest, std::size_t count) {
    return {reinterpret_cast<const char*>(digest.data()), count};
}

// What randomHex(kValueBytes) gives: a cookie made elsewhere is not used.
bool isIssuedValue(std::string_view value) {
    // With 16 bytes this asks for 32 characters; uppercase hex digits fail too.
    return value.size() == 2 * kValueBytes && std::all_of(value.begin(), value.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

CsrfSigner::CsrfSigner(const std::optional<std::string>& secret)
    : key_(digestBytes(hmacSha256(secret.value_or(processSecret()), kPurpose),
                       Sha256Digest().size())) {}

std::string CsrfSigner::sign(std::string_view value) const {
    return std::string(value) + toLowerHex(digestBytes(hmacSha256(key_, value), kMacBytes));
}

CsrfGuard::CsrfGuard(std::shared_ptr<SessionHandle> session, const CsrfSigner& signer,
                     std::optional<std::string> cookie)
    : session_(std::move(session)), signer_(signer) {
    if (cookie && isIssuedValue(*cookie)) value_ = std::move(cookie);
}

std::string CsrfGuard::token() {
    return session_->exists() ? session_->token() : signer_.sign(cookieValue());
}

bool CsrfGuard::expectsToken() { return value_ || !session_->storedToken().empty(); }

// The signed token first: it needs no store.
bool CsrfGuard::accepts(std::string_view submitted) {
    if (value_ && constantTimeEquals(submitted, signer_.sign(*value_))) return true;
    const std::string stored = session_->storedToken();
    // An empty stored token means there is none; without the first test an empty submission would
    // equal it.
    return !stored.empty() && constantTimeEquals(submitted, stored);
}

void CsrfGuard::renew() {
    if (value_) issue();
}

std::optional<std::string> CsrfGuard::cookie(const std::string& attributes) const {
    // issue() sets value_ and issued_ together and nothing clears value_, so the dereference below
    // is valid.
    if (!issued_) return std::nullopt;
    return std::string(kCookieName) + "=" + *value_ + attributes;
}

const std::string& CsrfGuard::cookieValue() {
    if (!value_) issue();
    return *value_;
}

void CsrfGuard::issue() {
    value_ = randomHex(kValueBytes);
    issued_ = true;
}

} // namespace halvix::server
