#include "server/script_session.hpp"

#include "lang/value_copier.hpp"
#include "server/request_content.hpp"
#include "server/script_request.hpp"
#include "server/script_values.hpp"

namespace halvix::server {
namespace {

// Values cross threads through the store: arrays and objects are copied on
// the way in and out, and functions, whose scopes belong to one request's
// interpreter, are refused with `refusal`.
Value copyForSession(const Value& value, const SourceSpan& span,
                     const char* refusal = "session.set() cannot store functions.") {
    ValueCopier copier([&](const CallablePtr&) -> Value { throw RuntimeError(refusal, span); });
    return copier.copy(value);
}

// The members of `session` share nothing but the request they are called
// in: they find its session and CSRF guard in its state.
struct SessionParts {};

// The members of `session`, made once in one block (see MemberBlock) and
// shared by every request, so a request pays nothing for them.
class SessionMember : public Callable {
public:
    using Shared = SessionParts;
    enum class Kind : std::uint8_t { Id, Get, Set, Delete, Regenerate, Destroy, Flash, FlashInput };
    static constexpr std::size_t kCount = static_cast<std::size_t>(Kind::FlashInput) + 1;

    SessionMember(const SessionParts&, Kind kind) : kind_(kind) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override {
        switch (kind_) {
        case Kind::Get:
        case Kind::Delete: return 1;
        case Kind::Set: return 2;
        case Kind::Flash: return std::nullopt; // a key, or a key and a value
        default: return 0;
        }
    }
    [[nodiscard]] bool isComputedMember() const override { return kind_ == Kind::Id; }
    [[nodiscard]] std::string toString() const override {
        return "<native " + std::string(name()) + ">";
    }

    Value call(Interpreter& interpreter, const Arguments& arguments,
               const SourceSpan& span) override {
        RequestState* state = requestState(interpreter);
        if (state == nullptr || state->session == nullptr) {
            throw RuntimeError("session is only available while a request is answered.", span);
        }
        SessionHandle& session = *state->session;
        switch (kind_) {
        case Kind::Id: return Value(session.id());
        case Kind::Get:
            return copyForSession(session.get(requireString(
                                      arguments[0], "session.get() expects a string key.", span)),
                                  span);
        case Kind::Set: {
            // The key is checked before the value is copied.
            const std::string& key =
                requireString(arguments[0], "session.set() expects a string key.", span);
            session.set(key, copyForSession(arguments[1], span));
            return arguments[1];
        }
        case Kind::Delete:
            return Value(session.remove(
                requireString(arguments[0], "session.delete() expects a string key.", span)));
        case Kind::Regenerate:
            // A log-in: no token issued before it works after it.
            session.regenerate();
            state->csrf->renew();
            return Value();
        case Kind::Destroy: session.destroy(); return Value();
        case Kind::Flash: return flash(session, arguments, span);
        case Kind::FlashInput: return flashInput(session, *state);
        }
        return Value();
    }

private:
    // With a value, flashes it for the next request and returns it;
    // with the key alone, reads what the previous request flashed.
    static Value flash(SessionHandle& session, const Arguments& arguments, const SourceSpan& span) {
        if (arguments.empty() || arguments.size() > 2) {
            throw RuntimeError("session.flash() accepts a key, or a key and a value.", span);
        }
        const std::string& key =
            requireString(arguments[0], "session.flash() expects a string key.", span);
        if (arguments.size() == 1) return copyForSession(session.flashed(key), span);
        session.flash(
            key, copyForSession(arguments[1], span, "session.flash() cannot store functions."));
        return arguments[1];
    }

    static Value flashInput(SessionHandle& session, RequestState& state) {
        return Value(session.flashInput(*state.content->form().asObject()));
    }

    [[nodiscard]] std::string_view name() const {
        static constexpr std::string_view kNames[] = {
            "session.id",         "session.get",     "session.set",   "session.delete",
            "session.regenerate", "session.destroy", "session.flash", "session.flash_input"};
        static_assert(std::size(kNames) == kCount);
        return kNames[static_cast<std::size_t>(kind_)];
    }

    Kind kind_;
};

// old(name[, default]): the field of the form the previous request kept
// with session.flash_input(); "" or the default when it kept none.
Value oldInput(Interpreter& interpreter, const Arguments& arguments, const SourceSpan& span) {
    if (arguments.empty() || arguments.size() > 2) {
        throw RuntimeError("old() accepts a field name, or a name and a default.", span);
    }
    const std::string& name =
        requireString(arguments[0], "old() expects a field name string.", span);
    const RequestState* state = requestState(interpreter);
    const Value kept =
        state != nullptr && state->session != nullptr ? state->session->oldInput(name) : Value();
    if (!kept.isNil()) return copyForSession(kept, span);
    return arguments.size() == 2 ? arguments[1] : Value("");
}

} // namespace

void defineSessionBuiltins(Interpreter& interpreter) {
    interpreter.defineNative("old", std::nullopt, oldInput, Interpreter::Replaceable::Yes);
}

Value makeSessionValue() {
    using Kind = SessionMember::Kind;
    MemberBlock<SessionMember>::Values callables = MemberBlock<SessionMember>::make({});
    std::vector<Object::value_type> members;
    members.reserve(SessionMember::kCount);
    callables.moveTo(members, {{"id", Kind::Id},
                               {"get", Kind::Get},
                               {"set", Kind::Set},
                               {"delete", Kind::Delete},
                               {"regenerate", Kind::Regenerate},
                               {"destroy", Kind::Destroy},
                               {"flash", Kind::Flash},
                               {"flash_input", Kind::FlashInput}});
    return Value(Object::fromDistinct(std::move(members)));
}

} // namespace halvix::server
