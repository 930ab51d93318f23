#include "runtime/response_headers.hpp"

#include "base/http.hpp"
#include "base/text.hpp"
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "runtime/response_object.hpp"

#include <algorithm>
#include <memory>
#include <type_traits>

namespace halvix {
namespace {

using Arguments = std::vector<Value>;

[[noreturn]] void refuse(std::string message, const SourceSpan& span) {
    throw RuntimeError(std::move(message), span);
}

void refuseIf(std::optional<std::string> refusal, const SourceSpan& span) {
    if (refusal) refuse(std::move(*refusal), span);
}

// Header and cookie values are text; a number is written as print writes it.
std::optional<std::string> textValue(const Value& value) {
    if (value.isString()) return value.asString();
    if (value.isNumber()) return value.toString();
    return std::nullopt;
}

// A copy of the object (or array) a response holds as `member`, to change
// while the response itself stays as it was; an empty one if it has none.
template <typename Container>
Container copiedMember(const Object& members, std::string_view member) {
    const auto found = members.find(member);
    if (found == members.end()) return {};
    if constexpr (std::is_same_v<Container, Object>) {
        return found->second.isObject() ? *found->second.asObject() : Object();
    } else {
        return found->second.isArray() ? *found->second.asArray() : Array();
    }
}

// ---- header() ----

void checkHeaderName(const std::string& name, const SourceSpan& span) {
    refuseIf(tokenNameRefusal("Response header name", name), span);
    if (equalsIgnoringCase(name, "set-cookie")) {
        refuse("header() cannot set Set-Cookie: use set_cookie(), which checks the cookie and "
               "keeps the server's own.",
               span);
    }
    if (isServerHeader(name)) {
        refuse("header() cannot set '" + name +
                   "': the server writes Content-Length, Transfer-Encoding, Connection, Date "
                   "and X-Request-Id itself.",
               span);
    }
}

// Header names are case-insensitive: a member of the same name in another
// case is replaced, never sent beside the new one.
Value withHeader(const Value& response, const std::string& name, std::string value) {
    Object members = responseObjectOf(response);
    Object headers = copiedMember<Object>(members, "headers");
    const std::string lower = lowerCase(name);
    std::vector<std::string> replaced;
    for (const auto& [existing, ignored] : headers) {
        if (equalsIgnoringCase(existing, lower)) replaced.push_back(existing);
    }
    for (const std::string& existing : replaced) headers.erase(existing);
    headers.emplace(name, Value(std::move(value)));
    members.insert_or_assign("headers", Value(std::move(headers)));
    return Value(std::move(members));
}

Value header(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    if (!arguments[1].isString()) {
        refuse("header() expects a response, a header name string, and a value.", span);
    }
    const std::string& name = arguments[1].asString();
    checkHeaderName(name, span);
    std::optional<std::string> value = textValue(arguments[2]);
    if (!value) refuse("header() value must be a string or a number.", span);
    if (std::any_of(value->begin(), value->end(), isFieldControl)) {
        refuse("header() value must not contain line breaks or control characters.", span);
    }
    return withHeader(arguments[0], name, std::move(*value));
}

// ---- set_cookie() and delete_cookie() ----

// cookie-octet (RFC 6265 section 4.1.1): no control byte, space, DQUOTE,
// comma, semicolon or backslash.
constexpr bool isCookieOctet(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0x21 || (byte >= 0x23 && byte <= 0x2B) || (byte >= 0x2D && byte <= 0x3A) ||
           (byte >= 0x3C && byte <= 0x5B) || (byte >= 0x5D && byte <= 0x7E);
}

std::optional<std::string> cookiePairRefusal(std::string_view name, std::string_view value,
                                             const CookiePolicy& policy) {
    if (std::optional<std::string> refusal = tokenNameRefusal("Cookie name", name)) return refusal;
    const std::string quoted = "Cookie '" + std::string(name) + "'";
    if (std::find(policy.reservedNames.begin(), policy.reservedNames.end(), name) !=
        policy.reservedNames.end()) {
        return quoted + " is the server's own: the session and CSRF cookies stay the server's.";
    }
    if (!std::all_of(value.begin(), value.end(), isCookieOctet)) {
        return quoted + " has a byte its value cannot hold (a space, a control character, '\"', "
                        "',', ';' or '\\'): encode the value with url_encode().";
    }
    if (name.size() + value.size() > kMaxCookieBytes) {
        return quoted + " is " + std::to_string(name.size() + value.size()) +
               " bytes; a cookie's name and value may hold at most 4096.";
    }
    return std::nullopt;
}

struct CookieOptions {
    std::optional<std::int64_t> maxAge;
    std::optional<std::int64_t> expires;
    std::string path = "/";
    std::string domain;
    bool secure = false;
    bool httpOnly = true;
    std::string sameSite = "Lax";
};

// The last second of year 9999, the latest an HTTP date can write.
constexpr std::int64_t kLatestExpires = 253402300799;

// One call of set_cookie() or delete_cookie(): its messages name it.
struct CookieCall {
    std::string_view function;
    bool setsLifetime; // max_age and expires are options of set_cookie() only
    const SourceSpan& span;

    [[noreturn]] void refuse(const std::string& what) const {
        halvix::refuse(std::string(function) + " " + what, span);
    }
};

bool booleanOption(const CookieCall& call, const Value& value, const std::string& name) {
    if (!value.isBool()) call.refuse("option " + name + " must be true or false.");
    return value.asBool();
}

// Path and Domain are written as they are, so nothing in them may end
// the attribute or the line.
std::string attributeOption(const CookieCall& call, const Value& value, const std::string& name) {
    const auto ends = [](char c) { return c == ';' || isControl(c); };
    if (!value.isString() || std::any_of(value.asString().begin(), value.asString().end(), ends)) {
        call.refuse("option " + name + " must be a string without ';' or control characters.");
    }
    return value.asString();
}

std::int64_t maxAgeOption(const CookieCall& call, const Value& value) {
    if (!value.isInteger()) call.refuse("option max_age must be an integer number of seconds.");
    return value.asInteger();
}

std::int64_t expiresOption(const CookieCall& call, const Value& value) {
    if (!value.isInteger() || value.asInteger() < 0 || value.asInteger() > kLatestExpires) {
        call.refuse("option expires must be Unix seconds, an integer from 0 to 253402300799.");
    }
    return value.asInteger();
}

std::string sameSiteOption(const CookieCall& call, const Value& value) {
    if (!value.isString() ||
        (value.asString() != "Lax" && value.asString() != "Strict" && value.asString() != "None")) {
        call.refuse("option same_site must be \"Lax\", \"Strict\" or \"None\".");
    }
    return value.asString();
}

void readOption(const CookieCall& call, const std::string& name, const Value& value,
                CookieOptions& options) {
    if (call.setsLifetime && name == "max_age") {
        options.maxAge = maxAgeOption(call, value);
    } else if (call.setsLifetime && name == "expires") {
        options.expires = expiresOption(call, value);
    } else if (name == "path") {
        options.path = attributeOption(call, value, name);
    } else if (name == "domain") {
        options.domain = attributeOption(call, value, name);
    } else if (name == "secure") {
        options.secure = booleanOption(call, value, name);
    } else if (name == "http_only") {
        options.httpOnly = booleanOption(call, value, name);
    } else if (name == "same_site") {
        options.sameSite = sameSiteOption(call, value);
    } else {
        call.refuse("does not know the option '" + name + "'; its options are " +
                    (call.setsLifetime ? "max_age, expires, " : "") +
                    "path, domain, secure, http_only and same_site.");
    }
}

CookieOptions readOptions(const CookieCall& call, const Arguments& arguments, std::size_t at,
                          const CookiePolicy& policy) {
    CookieOptions options;
    options.secure = policy.secureByDefault;
    if (arguments.size() > at) {
        if (!arguments[at].isObject()) call.refuse("options must be an object.");
        for (const auto& [name, value] : *arguments[at].asObject()) {
            readOption(call, name, value, options);
        }
    }
    if (options.sameSite == "None" && !options.secure) {
        call.refuse("option same_site \"None\" needs secure: true; browsers drop such a cookie "
                    "without it.");
    }
    return options;
}

// The attributes in the order the session cookie has them.
std::string cookieLine(std::string_view name, std::string_view value,
                       const CookieOptions& options) {
    std::string line = std::string(name) + "=" + std::string(value);
    if (!options.path.empty()) line += "; Path=" + options.path;
    if (!options.domain.empty()) line += "; Domain=" + options.domain;
    if (options.maxAge) line += "; Max-Age=" + std::to_string(*options.maxAge);
    if (options.expires) line += "; Expires=" + httpDate(*options.expires);
    if (options.httpOnly) line += "; HttpOnly";
    line += "; SameSite=" + options.sameSite;
    if (options.secure) line += "; Secure";
    return line;
}

Value withCookie(const Value& response, std::string line) {
    Object members = responseObjectOf(response);
    Array cookies = copiedMember<Array>(members, kCookiesMember);
    cookies.emplace_back(std::move(line));
    members.insert_or_assign(std::string(kCookiesMember), Value(std::move(cookies)));
    return Value(std::move(members));
}

const std::string& cookieName(const CookieCall& call, const Value& name) {
    if (!name.isString()) call.refuse("cookie name must be a string.");
    return name.asString();
}

Value setCookie(const CookiePolicy& policy, const Arguments& arguments, const SourceSpan& span) {
    const CookieCall call{"set_cookie()", true, span};
    if (arguments.size() < 3 || arguments.size() > 4) {
        call.refuse("expects a response, a cookie name, a value, and optional options.");
    }
    const std::string& name = cookieName(call, arguments[1]);
    const std::optional<std::string> value = textValue(arguments[2]);
    if (!value) call.refuse("value must be a string or a number.");
    refuseIf(cookiePairRefusal(name, *value, policy), span);
    return withCookie(arguments[0],
                      cookieLine(name, *value, readOptions(call, arguments, 3, policy)));
}

// An empty value that expired at once (Max-Age) and long ago (Expires,
// for clients that know no Max-Age).
Value deleteCookie(const CookiePolicy& policy, const Arguments& arguments, const SourceSpan& span) {
    const CookieCall call{"delete_cookie()", false, span};
    if (arguments.size() < 2 || arguments.size() > 3) {
        call.refuse("expects a response, a cookie name, and optional options.");
    }
    const std::string& name = cookieName(call, arguments[1]);
    refuseIf(cookiePairRefusal(name, "", policy), span);
    CookieOptions options = readOptions(call, arguments, 2, policy);
    options.maxAge = 0;
    options.expires = 0;
    return withCookie(arguments[0], cookieLine(name, "", options));
}

} // namespace

void defineResponseBuiltins(Interpreter& interpreter) {
    interpreter.defineNative("header", 3, header, Interpreter::Replaceable::Yes);
    defineCookieBuiltins(interpreter, {});
}

void defineCookieBuiltins(Interpreter& interpreter, CookiePolicy policy) {
    constexpr std::optional<std::size_t> kAnyCount;
    const auto shared = std::make_shared<const CookiePolicy>(std::move(policy));
    interpreter.defineNative(
        "set_cookie", kAnyCount,
        [shared](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
            return setCookie(*shared, arguments, span);
        },
        Interpreter::Replaceable::Yes);
    interpreter.defineNative(
        "delete_cookie", kAnyCount,
        [shared](Interpreter&, const Arguments& arguments, const SourceSpan& span) {
            return deleteCookie(*shared, arguments, span);
        },
        Interpreter::Replaceable::Yes);
}

std::optional<std::string> setCookieRefusal(std::string_view line, const CookiePolicy& policy) {
    const std::string_view pair = line.substr(0, line.find(';'));
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
        return "Response cookie '" + std::string(pair) + "' does not start with name=value.";
    }
    const std::string_view name = pair.substr(0, equals);
    if (std::optional<std::string> refusal =
            cookiePairRefusal(name, pair.substr(equals + 1), policy)) {
        return refusal;
    }
    if (std::any_of(line.begin(), line.end(), isControl)) {
        return "Cookie '" + std::string(name) +
               "' has attributes with a line break or control character.";
    }
    return std::nullopt;
}

} // namespace halvix
