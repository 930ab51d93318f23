#pragma once

#include "lang/value.hpp"
#include "server/session_flash.hpp"
#include "server/session_store.hpp"

#include <memory>
#include <optional>
#include <string>

namespace halvix::server {

// The session of one request. A session is created only when the request
// needs one (it stores a value, asks for its id or a CSRF token, or
// regenerates), so visitors who only read pages leave nothing in the store
// and get no cookie. Its values are read from the store once, when the
// request first uses its session (one round trip to a store on another
// machine), so a request that never does is never held up by the store;
// what the request writes goes to the store at once. A store that cannot be
// reached throws SessionStoreUnavailable from any of these, and again at
// once from every later one. Used by the request's own thread only.
class SessionHandle {
public:
    // Reads nothing yet.
    SessionHandle(SessionStore& store, std::optional<std::string> requestedId);

    // The session's id, creating the session when there is none.
    const std::string& id();
    // Whether the request has a live session; creates nothing.
    [[nodiscard]] bool exists();
    // The session's CSRF token, or "" when it has none; creates nothing.
    [[nodiscard]] std::string storedToken();
    // The session's CSRF token, creating the session and the token when
    // missing.
    std::string token();

    [[nodiscard]] Value get(const std::string& key);
    void set(const std::string& key, Value value);
    bool remove(const std::string& key);
    // A new id for the session, its data kept and its CSRF token replaced;
    // the old id is gone. Without a session, a new empty one.
    void regenerate();
    // Ends the session, its flash data too; the client's cookie is expired.
    void destroy();

    // Flash data: what this request flashes is stored at once, for the
    // next request that uses the session; what the previous one flashed
    // stays readable through this request and is dropped at its end.
    void flash(const std::string& key, Value value);
    // Keeps the form's fields, all but the secret ones (see isSecretField),
    // and returns what it kept.
    Object flashInput(const Object& fields);
    // What the previous request flashed under the key, or nil.
    [[nodiscard]] Value flashed(const std::string& key);
    // The field of the form the previous request kept, or nil.
    [[nodiscard]] Value oldInput(const std::string& name);
    // Once the request is answered: drops the flash data it received, in
    // one write, unless it flashed its own (which replaced it). A request
    // that never used its session does nothing.
    void finish();

    // The one Set-Cookie value the response carries for the session, if
    // any: the id when it is new to the client or its data changed, an
    // expired cookie when this request ended the client's session.
    [[nodiscard]] std::optional<std::string> cookie(const std::string& attributes) const;

    // Why the store could not be reached, if it could not at some point of
    // the request: the request then fails, whatever the script made of it.
    [[nodiscard]] const std::optional<std::string>& failure() const { return failure_; }

private:
    // Made only for a request that meets flash data, so the others carry
    // one pointer.
    struct FlashState {
        FlashData received;          // from the previous request
        FlashData sent;              // for the next one
        bool receivedStored = false; // the store holds `received` until finish()
        bool sentStored = false;     // the store holds `sent`
    };

    // Resumes the requested session, if alive, the first time it is needed.
    void load();
    // Moves the flash data the session holds out of its values.
    void takeReceivedFlash();
    // Stores the value, creating the session when there is none.
    void write(const std::string& key, Value value);
    // Stores what this request flashed, creating the session when there is
    // none.
    void storeFlash();
    [[nodiscard]] FlashState& flashState();
    // Stores and returns a new CSRF token.
    std::string renewToken();
    // Runs a store call, noting a SessionStoreUnavailable before it goes on.
    template <typename Call>
    auto reach(Call call) -> decltype(call());

    SessionStore& store_;
    std::optional<std::string> requestedId_;
    bool loaded_ = false;
    std::optional<std::string> id_;
    SessionStore::Values values_; // as the request sees them
    bool changed_ = false;        // data set or removed: the cookie is sent again
    bool destroyed_ = false;
    std::unique_ptr<FlashState> flash_;
    std::optional<std::string> failure_;
};

} // namespace halvix::server
