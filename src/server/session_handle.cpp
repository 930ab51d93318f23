#include "server/session_handle.hpp"

#include "runtime/crypto.hpp"

namespace halvix::server {
namespace {

const std::string kTokenKey(SessionStore::kTokenKey);
const std::string kFlashKey(SessionStore::kFlashKey);
constexpr std::size_t kTokenBytes = 16;

std::string cookieFor(std::string_view id) {
    std::string cookie(SessionStore::kCookieName);
    cookie += '=';
    cookie += id;
    return cookie;
}

} // namespace

// After one failure the request fails whatever it asks, without waiting
// on the store again.
template <typename Call>
auto SessionHandle::reach(Call call) -> decltype(call()) {
    if (failure_) throw SessionStoreUnavailable(*failure_);
    try {
        return call();
    } catch (const SessionStoreUnavailable& error) {
        failure_ = error.what();
        throw;
    }
}

SessionHandle::SessionHandle(SessionStore& store, std::optional<std::string> requestedId)
    : store_(store), requestedId_(std::move(requestedId)) {}

void SessionHandle::load() {
    if (loaded_) return;
    if (requestedId_ && !requestedId_->empty()) {
        std::optional<SessionStore::Values> values =
            reach([&] { return store_.load(*requestedId_); });
        if (values) {
            id_ = requestedId_;
            values_ = std::move(*values);
            takeReceivedFlash();
        }
    }
    loaded_ = true;
}

const std::string& SessionHandle::id() {
    load();
    if (!id_) {
        id_ = reach([&] { return store_.create(); });
        values_.clear();
    }
    return *id_;
}

bool SessionHandle::exists() {
    load();
    return id_.has_value();
}

std::string SessionHandle::storedToken() {
    const Value stored = get(kTokenKey);
    return stored.isString() ? stored.asString() : std::string();
}

std::string SessionHandle::token() {
    std::string token = storedToken();
    return token.empty() ? renewToken() : token;
}

std::string SessionHandle::renewToken() {
    std::string token = randomHex(kTokenBytes);
    write(kTokenKey, Value(token));
    return token;
}

Value SessionHandle::get(const std::string& key) {
    load();
    const auto found = values_.find(key);
    return found == values_.end() ? Value() : found->second;
}

void SessionHandle::set(const std::string& key, Value value) {
    write(key, std::move(value));
    // renewToken() calls write() directly, so a new token alone does not send the cookie again for
    // a resumed session.
    changed_ = true;
}

void SessionHandle::write(const std::string& key, Value value) {
    const std::string& session = id();
    // The store comes first: if it throws, the request's copy stays as it was. The value is not
    // moved here because the copy needs it next.
    reach([&] { store_.set(session, key, value); });
    values_.insert_or_assign(key, std::move(value));
}

bool SessionHandle::remove(const std::string& key) {
    load();
    const bool removed = id_ && reach([&] { return store_.remove(*id_, key); });
    values_.erase(key);
    changed_ = changed_ || removed;
    return removed;
}

// The values move with the session; a request without one starts empty.
// The store is asked to regenerate even then, so it knows the session for
// a log-in. Whoever planted the old id could know its token: a new one
// replaces it.
void SessionHandle::regenerate() {
    load();
    if (!id_) values_.clear();
    id_ = reach([&] { return store_.regenerate(id_.value_or(std::string())); });
    // Must follow the change of id_, since the token is written under whatever id is current.
    if (values_.contains(kTokenKey)) (void)renewToken();
}

void SessionHandle::destroy() {
    load();
    if (id_) reach([&] { store_.destroy(*id_); });
    values_.clear();
    flash_.reset();
    id_.reset();
    changed_ = false;
    destroyed_ = true;
}

// The flash data is not one of the values scripts get and set.
void SessionHandle::takeReceivedFlash() {
    const auto found = values_.find(kFlashKey);
    if (found == values_.end()) return;
    FlashState& state = flashState();
    state.received = FlashData::from(found->second);
    state.receivedStored = true;
    values_.erase(found);
}

SessionHandle::FlashState& SessionHandle::flashState() {
    if (!flash_) flash_ = std::make_unique<FlashState>();
    return *flash_;
}

void SessionHandle::flash(const std::string& key, Value value) {
    load();
    flashState().sent.values.insert_or_assign(key, std::move(value));
    storeFlash();
}

Object SessionHandle::flashInput(const Object& fields) {
    load();
    FlashState& state = flashState();
    state.sent.input = keptInput(fields);
    storeFlash();
    return state.sent.input;
}

void SessionHandle::storeFlash() {
    const std::string& session = id();
    reach([&] { store_.set(session, kFlashKey, flash_->sent.toValue()); });
    flash_->sentStored = true;
    changed_ = true;
}

Value SessionHandle::flashed(const std::string& key) {
    load();
    if (!flash_) return Value();
    const auto found = flash_->received.values.find(key);
    return found == flash_->received.values.end() ? Value() : found->second;
}

Value SessionHandle::oldInput(const std::string& name) {
    load();
    if (!flash_) return Value();
    const auto found = flash_->received.input.find(name);
    return found == flash_->received.input.end() ? Value() : found->second;
}

void SessionHandle::finish() {
    if (!flash_ || !flash_->receivedStored || flash_->sentStored || !id_) return;
    reach([&] { (void)store_.remove(*id_, kFlashKey); });
    flash_->receivedStored = false;
}

std::optional<std::string> SessionHandle::cookie(const std::string& attributes) const {
    // With "a" sent and "b" held after regenerate(), the ids differ and "b" goes out even if no
    // data changed. A stale id with no session made since passes neither test and gets no cookie.
    if (id_ && (changed_ || id_ != requestedId_)) {
        return cookieFor(*id_) + attributes;
    }
    if (!id_ && destroyed_ && requestedId_) return cookieFor({}) + attributes + "; Max-Age=0";
    return std::nullopt;
}

} // namespace halvix::server
