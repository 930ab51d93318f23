#pragma once

#include "lang/value.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvix {

class Interpreter;

// What set_cookie() assumes and refuses: the server's settings, and the
// cookies it sets itself (a script run outside the server has none).
struct CookiePolicy {
    bool secureByDefault = false;
    std::vector<std::string> reservedNames;
};

// A cookie's name and value together may hold this many bytes: browsers
// keep no more (RFC 6265 section 6.1 asks them for at least as much).
inline constexpr std::size_t kMaxCookieBytes = 4096;

// header(), set_cookie() and delete_cookie(), replaceable by a program's
// own functions of those names.
void defineResponseBuiltins(Interpreter& interpreter);
// set_cookie() and delete_cookie() again, for the server's settings.
void defineCookieBuiltins(Interpreter& interpreter, CookiePolicy policy);

// Why a Set-Cookie value cannot be sent, or nothing: its name and value
// are checked as set_cookie() checks them, its attributes hold no control
// byte. A response object's cookies may have been written by hand.
[[nodiscard]] std::optional<std::string> setCookieRefusal(std::string_view line,
                                                          const CookiePolicy& policy);

} // namespace halvix
