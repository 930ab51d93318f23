#include "server/session_handle.hpp"

#include "runtime/crypto.hpp"

namespace halvix::server {
namespace {

const std::string kTokenKey(SessionStore::kTokenKey);

std::string cookieFor(std::string_view id) {
    std::string cookie(SessionStore::kCookieName);
    cookie += '=';
    cookie += id;
    return cookie;
}

} // namespace

template <typename Call>
auto SessionHandle::reach(Call call) const -> decltype(call()) {
    try {
        return call();
    } catch (const SessionStoreUnavailable& error) {
        failure_ = error.what();
        throw;
    }
}

SessionHandle::SessionHandle(SessionStore& store, std::optional<std::string> requestedId)
    : store_(store), requestedId_(std::move(requestedId)) {
    if (requestedId_ && !requestedId_->empty() && store_.resume(*requestedId_)) id_ = requestedId_;
}

const std::string& SessionHandle::id() {
    if (!id_) id_ = reach([&] { return store_.create(); });
    return *id_;
}

std::string SessionHandle::storedToken() const {
    const Value stored = get(kTokenKey);
    return stored.isString() ? stored.asString() : std::string();
}

std::string SessionHandle::token() {
    std::string token = storedToken();
    if (token.empty()) {
        token = randomHex(16);
        const std::string& session = id();
        reach([&] { store_.set(session, kTokenKey, Value(token)); });
    }
    return token;
}

Value SessionHandle::get(const std::string& key) const {
    return id_ ? reach([&] { return store_.get(*id_, key); }) : Value();
}

void SessionHandle::set(const std::string& key, Value value) {
    const std::string& session = id();
    reach([&] { store_.set(session, key, std::move(value)); });
    changed_ = true;
}

bool SessionHandle::remove(const std::string& key) {
    const bool removed = id_ && reach([&] { return store_.remove(*id_, key); });
    changed_ = changed_ || removed;
    return removed;
}

void SessionHandle::regenerate() {
    id_ = reach([&] { return id_ ? store_.regenerate(*id_) : store_.create(); });
}

void SessionHandle::destroy() {
    if (id_) reach([&] { store_.destroy(*id_); });
    id_.reset();
    changed_ = false;
    destroyed_ = true;
}

std::optional<std::string> SessionHandle::cookie(const std::string& attributes) const {
    if (id_ && (changed_ || id_ != requestedId_)) {
        return cookieFor(*id_) + attributes;
    }
    if (!id_ && destroyed_ && requestedId_) return cookieFor({}) + attributes + "; Max-Age=0";
    return std::nullopt;
}

} // namespace halvix::server
