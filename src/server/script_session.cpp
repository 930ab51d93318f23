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

} // namespace

Value makeSessionValue(const std::shared_ptr<SessionHandle>& session,
                       const std::shared_ptr<CsrfGuard>& csrf) {
    Object members;
    members.emplace("id", native(
                              "session.id", 0,
                              [session](Interpreter&, const Arguments&, const SourceSpan&) {
                                  return Value(session->id());
                              },
                              NativeFunction::Use::ComputedMember));
    members.emplace(
        "get", native("session.get", 1,
                      [session](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                          const std::string& key = requireString(
                              arguments[0], "session.get() expects a string key.", span);
                          return copyForSession(session->get(key), span);
                      }));
    members.emplace(
        "set", native("session.set", 2,
                      [session](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                          const std::string& key = requireString(
                              arguments[0], "session.set() expects a string key.", span);
                          session->set(key, copyForSession(arguments[1], span));
                          return arguments[1];
                      }));
    members.emplace(
        "delete",
        native("session.delete", 1,
               [session](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
                   const std::string& key =
                       requireString(arguments[0], "session.delete() expects a string key.", span);
                   return Value(session->remove(key));
               }));
    // A log-in: no token issued before it works after it.
    members.emplace("regenerate",
                    native("session.regenerate", 0,
                           [session, csrf](Interpreter&, const Arguments&, const SourceSpan&) {
                               session->regenerate();
                               csrf->renew();
                               return Value();
                           }));
    members.emplace("destroy", native("session.destroy", 0,
                                      [session](Interpreter&, const Arguments&, const SourceSpan&) {
                                          session->destroy();
                                          return Value();
                                      }));
    return Value(std::move(members));
}

} // namespace halvix::server
