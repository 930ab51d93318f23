#include "server/script_session.hpp"

#include "lang/value_copier.hpp"
#include "server/script_values.hpp"

namespace halvix::server {
namespace {

// Values cross threads through the store: arrays and objects are copied on
// the way in and out, and functions, whose scopes belong to one request's
// interpreter, are refused.
Value copyForSession(const Value& value, const SourceSpan& span) {
    ValueCopier copier([&](const CallablePtr&) -> Value {
        throw RuntimeError("session.set() cannot store functions.", span);
    });
    return copier.copy(value);
}

// What the members of one `session` work on.
struct SessionParts {
    std::shared_ptr<SessionHandle> session;
    std::shared_ptr<CsrfGuard> csrf;
};

// The members of `session`, made for every routed request in one block
// (see MemberBlock).
class SessionMember final : public Callable {
public:
    using Shared = SessionParts;
    enum class Kind : std::uint8_t { Id, Get, Set, Delete, Regenerate, Destroy };
    static constexpr std::size_t kCount = static_cast<std::size_t>(Kind::Destroy) + 1;

    SessionMember(const SessionParts& parts, Kind kind) : parts_(parts), kind_(kind) {}

    [[nodiscard]] std::optional<std::size_t> arity() const override {
        switch (kind_) {
        case Kind::Get:
        case Kind::Delete: return 1;
        case Kind::Set: return 2;
        default: return 0;
        }
    }
    [[nodiscard]] bool isComputedMember() const override { return kind_ == Kind::Id; }
    [[nodiscard]] std::string toString() const override {
        return "<native " + std::string(name()) + ">";
    }

    Value call(Interpreter&, const Arguments& arguments, const SourceSpan& span) override {
        SessionHandle& session = *parts_.session;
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
            parts_.csrf->renew();
            return Value();
        case Kind::Destroy: session.destroy(); return Value();
        }
        return Value();
    }

private:
    [[nodiscard]] std::string_view name() const {
        static constexpr std::string_view kNames[] = {"session.id",         "session.get",
                                                      "session.set",        "session.delete",
                                                      "session.regenerate", "session.destroy"};
        static_assert(std::size(kNames) == kCount);
        return kNames[static_cast<std::size_t>(kind_)];
    }

    const SessionParts& parts_;
    Kind kind_;
};

} // namespace

Value makeSessionValue(const std::shared_ptr<SessionHandle>& session,
                       const std::shared_ptr<CsrfGuard>& csrf) {
    using Kind = SessionMember::Kind;
    MemberBlock<SessionMember>::Values callables =
        MemberBlock<SessionMember>::make({session, csrf});
    std::vector<Object::value_type> members;
    members.reserve(SessionMember::kCount);
    callables.moveTo(members, {{"id", Kind::Id},
                               {"get", Kind::Get},
                               {"set", Kind::Set},
                               {"delete", Kind::Delete},
                               {"regenerate", Kind::Regenerate},
                               {"destroy", Kind::Destroy}});
    return Value(Object::fromDistinct(std::move(members)));
}

} // namespace halvix::server
