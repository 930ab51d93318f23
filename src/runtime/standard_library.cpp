#include "runtime/standard_library.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "lang/errors.hpp"
#include "lang/interpreter.hpp"
#include "runtime/crypto.hpp"
#include "runtime/json.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace halvix {
namespace {

using Arguments = std::vector<Value>;

// Every argument error names the function and what it takes:
// "split() expects a string and a separator string.".
[[noreturn]] void expects(std::string_view function, std::string_view what,
                          const SourceSpan& span) {
    throw RuntimeError(std::string(function) + "() expects " + std::string(what) + ".", span);
}

// Both bounds are included. Functions registered without a fixed count need this before they read
// arguments by index: get with one argument would otherwise read past the end of the list.
void requireCount(const Arguments& arguments, std::size_t least, std::size_t most,
                  std::string_view function, std::string_view counts, const SourceSpan& span) {
    if (arguments.size() < least || arguments.size() > most) {
        throw RuntimeError(std::string(function) + "() accepts " + std::string(counts) + ".", span);
    }
}

// What one function checks its arguments against, so each states its
// expectation once.
struct Signature {
    std::string_view function;
    std::string_view expectation;

    void require(bool condition, const SourceSpan& span) const {
        if (!condition) expects(function, expectation, span);
    }
    const std::string& string(const Value& value, const SourceSpan& span) const {
        require(value.isString(), span);
        return value.asString();
    }
    std::int64_t integer(const Value& value, const SourceSpan& span) const {
        require(value.isInteger(), span);
        return value.asInteger();
    }
    const Value& number(const Value& value, const SourceSpan& span) const {
        require(value.isNumber(), span);
        return value;
    }
    const Array& array(const Value& value, const SourceSpan& span) const {
        require(value.isArray(), span);
        return *value.asArray();
    }
    const Object& object(const Value& value, const SourceSpan& span) const {
        require(value.isObject(), span);
        return *value.asObject();
    }
};

// A position counted from the end when negative, then kept within 0..size.
std::size_t clampPosition(std::int64_t position, std::size_t size) {
    // With size 5, position -2 becomes 3, -9 becomes 0 and 8 becomes 5. The size is made signed
    // first, because a negative position compared as unsigned would look huge.
    const auto length = static_cast<std::int64_t>(size);
    if (position < 0) position = std::max<std::int64_t>(0, position + length);
    return static_cast<std::size_t>(std::min(position, length));
}

// ---- text --------------------------------------------------------------------

constexpr Signature kLower{"lower", "a string"};
constexpr Signature kUpper{"upper", "a string"};
constexpr Signature kTrim{"trim", "a string"};

// The two cases of an ASCII letter differ only in bit 0x20: A is 0x41 and a is 0x61. Bytes outside
// from..to stay as they are, so UTF-8 characters beyond ASCII come through whole. The text is
// taken by value, so the change is made to a copy.
template <char from, char to>
std::string shiftAsciiCase(std::string text) {
    for (char& c : text) {
        if (c >= from && c <= to) c = static_cast<char>(c ^ 0x20);
    }
    return text;
}

Value lower(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return shiftAsciiCase<'A', 'Z'>(kLower.string(arguments[0], span));
}

Value upper(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return shiftAsciiCase<'a', 'z'>(kUpper.string(arguments[0], span));
}

Value trim(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    // Only the view shrinks, so the argument is untouched; a text of nothing but space ends as the
    // empty string.
    std::string_view text = kTrim.string(arguments[0], span);
    while (!text.empty() && isCSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isCSpace(text.back())) text.remove_suffix(1);
    return text;
}

constexpr Signature kSplit{"split", "a string and a separator string"};

// Checked piece by piece: a text of a few megabytes may hold more pieces
// than an array may.
void addPiece(Array& pieces, std::string_view piece, const SourceSpan& span) {
    requireMembersFit(pieces.size() + 1, span);
    pieces.emplace_back(piece);
}

// An empty separator splits the text into its characters.
Value split(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string_view text = kSplit.string(arguments[0], span);
    const std::string_view separator = kSplit.string(arguments[1], span);
    Array pieces;
    if (separator.empty()) {
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t length = utf8CharacterLength(text, at);
            addPiece(pieces, text.substr(at, length), span);
            at += length;
        }
        return Value(std::move(pieces));
    }
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(separator, start)) != std::string_view::npos;) {
        addPiece(pieces, text.substr(start, found - start), span);
        start = found + separator.size();
    }
    addPiece(pieces, text.substr(start), span);
    return Value(std::move(pieces));
}

constexpr Signature kJoin{"join", "an array and a separator string"};

// Puts the separator between elements only, so a single element gives just its text and an empty
// array gives an empty string. Elements are not checked for kind; appendTo writes each one. The
// length is checked after each element, so an oversized result stops early.
Value join(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const Array& elements = kJoin.array(arguments[0], span);
    const std::string& separator = kJoin.string(arguments[1], span);
    std::string joined;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i > 0) joined += separator;
        elements[i].appendTo(joined);
        requireStringFits(joined.size(), span);
    }
    return joined;
}

constexpr Signature kReplace{"replace", "a string, a non-empty string to find and its replacement"};

Value replace(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string_view text = kReplace.string(arguments[0], span);
    const std::string_view old = kReplace.string(arguments[1], span);
    const std::string_view replacement = kReplace.string(arguments[2], span);
    // An empty search string would match at the current start without moving it, and the loop
    // below would make no progress.
    kReplace.require(!old.empty(), span);
    std::string result;
    std::size_t start = 0;
    for (std::size_t found; (found = text.find(old, start)) != std::string_view::npos;) {
        result.append(text.substr(start, found - start)).append(replacement);
        requireStringFits(result.size(), span);
        // Continues after the match, so matches do not overlap and replacements are not searched:
        // replace("aaa", "aa", "b") gives "ba".
        start = found + old.size();
    }
    result.append(text.substr(start));
    requireStringFits(result.size(), span);
    return result;
}

constexpr Signature kStartsWith{"starts_with", "a string and a prefix string"};
constexpr Signature kEndsWith{"ends_with", "a string and a suffix string"};

Value startsWith(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return std::string_view(kStartsWith.string(arguments[0], span))
        .starts_with(kStartsWith.string(arguments[1], span));
}

Value endsWith(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return std::string_view(kEndsWith.string(arguments[0], span))
        .ends_with(kEndsWith.string(arguments[1], span));
}

constexpr Signature kRepeat{"repeat", "a string and a count of 0 or more"};

Value repeat(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string& text = kRepeat.string(arguments[0], span);
    const std::int64_t count = kRepeat.integer(arguments[1], span);
    kRepeat.require(count >= 0, span);
    const auto times = static_cast<std::size_t>(count);
    // A product that overflows is past the limit too.
    const bool overflows =
        !text.empty() && times > std::numeric_limits<std::size_t>::max() / text.size();
    requireStringFits(overflows ? std::numeric_limits<std::size_t>::max() : text.size() * times,
                      span);
    std::string repeated;
    // Reserved only after the length was accepted, so too large a count fails with the limit's
    // error and not in the allocation.
    repeated.reserve(text.size() * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) repeated += text;
    return repeated;
}

constexpr Signature kCharCount{"char_count", "a string"};
constexpr Signature kCharAt{"char_at", "a string and an integer position"};

Value charCount(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string& text = kCharCount.string(arguments[0], span);
    return static_cast<std::int64_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return !continuesUtf8Character(byte); }));
}

Value charAt(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string_view text = kCharAt.string(arguments[0], span);
    std::int64_t wanted = kCharAt.integer(arguments[1], span);
    if (wanted >= 0) {
        for (std::size_t at = 0; at < text.size(); at += utf8CharacterLength(text, at)) {
            if (wanted-- == 0) return text.substr(at, utf8CharacterLength(text, at));
        }
    }
    throw RuntimeError("char_at() position out of range.", span);
}

// ---- text or array -------------------------------------------------------------

constexpr Signature kSlice{"slice", "a string or an array, then integer positions"};

// For slice("hello", -3, -1) the positions become 2 and 4, and the result is "ll". Positions
// beyond either end are clamped, and an end at or before the start gives an empty result, not an
// error. In a text the positions are bytes, so a cut can fall inside a UTF-8 character.
Value slice(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireCount(arguments, 2, 3, "slice", "two or three arguments", span);
    const Value& subject = arguments[0];
    kSlice.require(subject.isString() || subject.isArray(), span);
    const std::size_t size =
        subject.isString() ? subject.asString().size() : subject.asArray()->size();
    const std::size_t start = clampPosition(kSlice.integer(arguments[1], span), size);
    const std::size_t end =
        arguments.size() == 3 ? clampPosition(kSlice.integer(arguments[2], span), size) : size;
    // Both are unsigned, so subtracting a larger start would wrap to a huge count.
    const std::size_t count = end > start ? end - start : 0;
    if (subject.isString()) return subject.asString().substr(start, count);
    const Array& elements = *subject.asArray();
    const auto first = elements.begin() + static_cast<std::ptrdiff_t>(start);
    return Value(Array(first, first + static_cast<std::ptrdiff_t>(count)));
}

// The byte position of a part of a text, or the index of an equal element
// of an array; -1 when there is none.
std::int64_t positionOf(const Signature& signature, const Arguments& arguments,
                        const SourceSpan& span) {
    const Value& subject = arguments[0];
    if (subject.isString()) {
        // The second argument must be a string only when the subject is one; in an array any kind
        // may be looked for. An empty string is found at 0.
        const std::size_t found = subject.asString().find(signature.string(arguments[1], span));
        return found == std::string::npos ? -1 : static_cast<std::int64_t>(found);
    }
    // A subject that is neither kind is refused here, with the calling function's signature in the
    // message.
    const Array& elements = signature.array(subject, span);
    const auto found = std::find_if(elements.begin(), elements.end(), [&](const Value& element) {
        return element.equals(arguments[1]);
    });
    return found == elements.end() ? -1 : found - elements.begin();
}

constexpr Signature kContains{"contains", "a string and a string to find, or an array and a value"};
constexpr Signature kIndexOf{"index_of", "a string and a string to find, or an array and a value"};

Value contains(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return positionOf(kContains, arguments, span) >= 0;
}

Value indexOf(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return positionOf(kIndexOf, arguments, span);
}

// ---- kinds ---------------------------------------------------------------------

// The kind's name as the language's pages write it; a function is a
// "function" whether the script or the host defined it.
Value typeOf(Interpreter&, const Arguments& arguments, const SourceSpan&) {
    const Value& value = arguments[0];
    return std::string(value.isCallable() ? "function" : value.typeName());
}

// ---- numbers -------------------------------------------------------------------

constexpr Signature kInt{"int", "a string or a number"};

constexpr double kTwoTo63 = 9223372036854775808.0;

// The integer of a float's whole part, or nothing when it has none in the
// 64-bit range (NaN, the infinities, 2^63 and beyond).
std::optional<std::int64_t> wholePart(double number) {
    const double whole = std::trunc(number);
    if (!(whole >= -kTwoTo63 && whole < kTwoTo63)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
}

// An integral float as an integer when it fits, as Lua's math.floor gives.
Value integralResult(double whole) {
    const std::optional<std::int64_t> integer = wholePart(whole);
    return integer ? Value(*integer) : Value(whole);
}

// A whole decimal integer with an optional sign; nil for anything else,
// including one out of the 64-bit range. A float is truncated toward zero.
Value toInteger(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    if (arguments[0].isInteger()) return arguments[0];
    if (arguments[0].isFloat()) {
        const std::optional<std::int64_t> whole = wholePart(arguments[0].asFloat());
        return whole ? Value(*whole) : Value();
    }
    std::string_view text = kInt.string(arguments[0], span);
    const bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    if (text.empty()) return Value();
    // Accumulated as a negative number, which reaches the most negative integer.
    std::int64_t value = 0;
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    for (const char c : text) {
        if (c < '0' || c > '9') return Value();
        const int digit = c - '0';
        if (value < (kLowest + digit) / 10) return Value();
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == kLowest) return Value();
        value = -value;
    }
    return value;
}

constexpr Signature kFloat{"float", "a string or a number"};

// Decimal digits with an optional sign, fraction and exponent (`12.99`,
// `-1e3`, `.5`); nil for any other text, `inf` and `nan` included, and for
// a number beyond the double range.
Value toFloat(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    if (arguments[0].isNumber()) return arguments[0].asDouble();
    std::string_view text = kFloat.string(arguments[0], span);
    if (text.starts_with('+')) text.remove_prefix(1);
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (digits.empty() ||
        !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '.'))
        return Value();
    double number = 0;
    const auto [end, error] =
        std::from_chars(text.data(), text.data() + text.size(), number, std::chars_format::general);
    if (error != std::errc{} || end != text.data() + text.size()) return Value();
    return number;
}

constexpr Signature kMin{"min", "numbers, or one array of numbers"};
constexpr Signature kMax{"max", "numbers, or one array of numbers"};

template <typename Better>
Value extreme(const Signature& signature, const Arguments& arguments, const SourceSpan& span,
              Better better) {
    const Array& values =
        arguments.size() == 1 && arguments[0].isArray() ? *arguments[0].asArray() : arguments;
    signature.require(!values.empty(), span);
    const Value* best = &signature.number(values[0], span);
    for (const Value& value : values) {
        if (better(compareNumbers(signature.number(value, span), *best))) best = &value;
    }
    return *best;
}

// Numbers of both kinds by value; the one chosen keeps its kind.
Value minimum(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return extreme(kMin, arguments, span, std::is_lt);
}

Value maximum(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return extreme(kMax, arguments, span, std::is_gt);
}

constexpr Signature kAbs{"abs", "a number"};

Value absolute(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    if (kAbs.number(arguments[0], span).isFloat()) return std::fabs(arguments[0].asFloat());
    const std::int64_t value = arguments[0].asInteger();
    if (value == std::numeric_limits<std::int64_t>::min()) {
        throw RuntimeError("abs() result is out of the integer range.", span);
    }
    return value < 0 ? -value : value;
}

constexpr Signature kFloor{"floor", "a number"};
constexpr Signature kCeil{"ceil", "a number"};

// An integer stays as it is; a float's result is an integer when it fits.
Value floorOf(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const Value& number = kFloor.number(arguments[0], span);
    return number.isInteger() ? number : integralResult(std::floor(number.asFloat()));
}

Value ceilOf(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const Value& number = kCeil.number(arguments[0], span);
    return number.isInteger() ? number : integralResult(std::ceil(number.asFloat()));
}

constexpr Signature kRound{"round", "a number and optional digits from -308 to 308"};
constexpr std::int64_t kMaxRoundDigits = 308;

// Halves away from zero, on the double nearest the written number: 1.005
// is stored just below itself, so it rounds to 1.0 at two digits.
double roundToDigits(double number, std::int64_t digits) {
    const double scale = std::pow(10.0, static_cast<double>(digits));
    const double scaled = number * scale;
    // Too large to have a fraction at these digits.
    if (!std::isfinite(scaled)) return number;
    return std::round(scaled) / scale;
}

// round(x) is the nearest integer (a float past the 64-bit range stays a
// float); round(x, digits) is a float with that many decimal digits.
Value roundOf(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireCount(arguments, 1, 2, "round", "one or two arguments", span);
    const Value& number = kRound.number(arguments[0], span);
    if (arguments.size() == 1) {
        return number.isInteger() ? number : integralResult(std::round(number.asFloat()));
    }
    const std::int64_t digits = kRound.integer(arguments[1], span);
    kRound.require(digits >= -kMaxRoundDigits && digits <= kMaxRoundDigits, span);
    return roundToDigits(number.asDouble(), digits);
}

constexpr Signature kFormatNumber{
    "format_number", "a number, decimals from 0 to 100 and optional separator strings"};
constexpr std::int64_t kMaxFormatDecimals = 100;

// The digits of a number with `decimals` digits after the point, rounded as
// round() rounds; a minus sign only when a digit is not zero.
std::string plainDecimal(const Value& number, std::int64_t decimals) {
    const auto precision = static_cast<int>(decimals);
    // 309 digits before the point at most, then the decimals.
    char text[512];
    const auto [end, error] =
        number.isInteger()
            ? std::to_chars(text, text + sizeof text, number.asInteger())
            : std::to_chars(text, text + sizeof text, roundToDigits(number.asFloat(), decimals),
                            std::chars_format::fixed, precision);
    std::string digits(text, end);
    if (number.isInteger() && decimals > 0) digits += '.' + std::string(precision, '0');
    if (digits.starts_with('-') && digits.find_first_of("123456789") == std::string::npos)
        digits.erase(0, 1);
    return digits;
}

// The whole part in groups of three, then the fraction after `point`.
std::string groupDigits(std::string_view digits, std::string_view separator,
                        std::string_view point) {
    std::string out;
    if (digits.starts_with('-')) {
        out += '-';
        digits.remove_prefix(1);
    }
    const std::size_t pointAt = std::min(digits.find('.'), digits.size());
    for (std::size_t i = 0; i < pointAt; ++i) {
        if (i > 0 && (pointAt - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    if (pointAt < digits.size()) out.append(point).append(digits.substr(pointAt + 1));
    return out;
}

// format_number(x, decimals[, thousands_separator[, decimal_point]]):
// format_number(1234.5, 2, ",") is "1,234.50". Infinities and NaN keep
// their text form.
Value formatNumber(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireCount(arguments, 2, 4, "format_number", "two to four arguments", span);
    const Value& number = kFormatNumber.number(arguments[0], span);
    const std::int64_t decimals = kFormatNumber.integer(arguments[1], span);
    kFormatNumber.require(decimals >= 0 && decimals <= kMaxFormatDecimals, span);
    const std::string_view separator =
        arguments.size() > 2 ? kFormatNumber.string(arguments[2], span) : std::string_view();
    const std::string_view point =
        arguments.size() > 3 ? kFormatNumber.string(arguments[3], span) : std::string_view(".");
    if (number.isFloat() && !std::isfinite(number.asFloat())) return number.toString();
    std::string text = groupDigits(plainDecimal(number, decimals), separator, point);
    requireStringFits(text.size(), span);
    return text;
}

constexpr Signature kIsNan{"is_nan", "a number"};
constexpr Signature kIsFinite{"is_finite", "a number"};

bool isNan(const Value& number) { return number.isFloat() && std::isnan(number.asFloat()); }

Value isNan(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return isNan(kIsNan.number(arguments[0], span));
}

Value isFinite(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const Value& number = kIsFinite.number(arguments[0], span);
    return number.isInteger() || std::isfinite(number.asFloat());
}

constexpr Signature kRandomInt{"random_int", "two integers, low <= high"};

// Uniform over low..high, both included: draws outside the largest whole
// number of ranges are drawn again, so no value is favoured.
Value randomInt(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::int64_t low = kRandomInt.integer(arguments[0], span);
    const std::int64_t high = kRandomInt.integer(arguments[1], span);
    kRandomInt.require(low <= high, span);
    // Subtracted as unsigned, since high - low can exceed the signed range. The result is one less
    // than the number of possible values.
    const std::uint64_t width = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
    std::uint64_t draw = 0;
    const auto next = [&draw] {
        randomBytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw);
        return draw;
    };
    // Here the range covers all 2^64 integers: width + 1 would wrap to 0 and the remainder below
    // would divide by zero, while any draw is already a valid result.
    if (width == std::numeric_limits<std::uint64_t>::max())
        return static_cast<std::int64_t>(next());
    const std::uint64_t count = width + 1;
    const std::uint64_t rejected = (0 - count) % count; // 2^64 mod count
    // For random_int(1, 10) count is 10 and rejected is 6: draws 0 to 5 are repeated, which leaves
    // a multiple of 10 values. The accepted value stays in draw, so 17 gives 1 + 7 = 8.
    while (next() < rejected) {}
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(low) + draw % count);
}

// ---- secrets -----------------------------------------------------------------

constexpr Signature kRandomToken{"random_token", "an optional byte count from 1 to 1024"};
constexpr Signature kSha256{"sha256", "a string"};
constexpr Signature kHmacSha256{"hmac_sha256", "a key string and a message string"};
constexpr Signature kSecureCompare{"secure_compare", "two strings"};

constexpr std::int64_t kDefaultTokenBytes = 32;
constexpr std::int64_t kMaxTokenBytes = 1024;

// Hexadecimal, so a token fits a URL, a header or a cookie as it is.
Value randomToken(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    kRandomToken.require(arguments.size() <= 1, span);
    const std::int64_t bytes =
        arguments.empty() ? kDefaultTokenBytes : kRandomToken.integer(arguments[0], span);
    kRandomToken.require(bytes >= 1 && bytes <= kMaxTokenBytes, span);
    return randomHex(static_cast<std::size_t>(bytes));
}

Value sha256Of(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return digestHex(Sha256().digest(kSha256.string(arguments[0], span)));
}

Value hmacSha256Of(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return digestHex(
        hmacSha256(kHmacSha256.string(arguments[0], span), kHmacSha256.string(arguments[1], span)));
}

Value secureCompare(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return constantTimeEquals(kSecureCompare.string(arguments[0], span),
                              kSecureCompare.string(arguments[1], span));
}

// ---- objects and arrays ----------------------------------------------------------

constexpr Signature kKeys{"keys", "an object"};
constexpr Signature kValues{"values", "an object"};
constexpr Signature kHas{"has", "an object and a member name string"};
constexpr Signature kGet{"get", "an object, a member name string and an optional default"};
constexpr Signature kMerge{"merge", "two objects"};

// Walks the object in the same order as values does, so for one object the two results match
// position by position.
Value keys(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    Array names;
    for (const auto& [name, value] : kKeys.object(arguments[0], span)) names.emplace_back(name);
    return Value(std::move(names));
}

Value values(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    Array members;
    for (const auto& [name, value] : kValues.object(arguments[0], span)) members.push_back(value);
    return Value(std::move(members));
}

Value has(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    return kHas.object(arguments[0], span).contains(kHas.string(arguments[1], span));
}

Value get(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireCount(arguments, 2, 3, "get", "two or three arguments", span);
    const Object& members = kGet.object(arguments[0], span);
    const auto found = members.find(kGet.string(arguments[1], span));
    // A member that exists wins even when it holds nil; the default serves only for a missing
    // name, and without a default the answer is nil.
    if (found != members.end()) return found->second;
    return arguments.size() == 3 ? arguments[2] : Value();
}

// Starts from a copy of the first object and lets the second's members win. Members are replaced
// whole, not merged in turn: {a: {x: 1}} with {a: {y: 2}} keeps only y under a.
Value merge(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    Object merged = kMerge.object(arguments[0], span);
    for (const auto& [name, value] : kMerge.object(arguments[1], span)) {
        merged.insert_or_assign(name, value);
    }
    requireMembersFit(merged.size(), span);
    return Value(std::move(merged));
}

constexpr Signature kRemove{"remove", "an object and a member name, or an array and an index"};

// A new object without the member (the same members when it is missing),
// or a new array without the element; the argument is unchanged.
Value remove(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    if (arguments[0].isObject()) {
        Object members = *arguments[0].asObject();
        members.erase(kRemove.string(arguments[1], span));
        return Value(std::move(members));
    }
    const Array& elements = kRemove.array(arguments[0], span);
    const std::int64_t index = kRemove.integer(arguments[1], span);
    if (index < 0 || static_cast<std::uint64_t>(index) >= elements.size()) {
        throw RuntimeError("remove() index out of range.", span);
    }
    Array kept = elements;
    kept.erase(kept.begin() + index);
    return Value(std::move(kept));
}

constexpr Signature kReverse{"reverse", "an array"};
constexpr Signature kSort{"sort", "an array of numbers or an array of strings"};

Value reverse(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const Array& elements = kReverse.array(arguments[0], span);
    return Value(Array(elements.rbegin(), elements.rend()));
}

// Numbers by value, a NaN after every other number (so the order stays
// strict and weak), integers against each other without conversion.
bool numberBefore(const Value& a, const Value& b) {
    if (a.isInteger() && b.isInteger()) return a.asInteger() < b.asInteger();
    const std::partial_ordering order = compareNumbers(a, b);
    if (order == std::partial_ordering::unordered) return !isNan(a) && isNan(b);
    return order < 0;
}

// Numbers by value, strings by their bytes; never a mix.
Value sort(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    Array sorted = kSort.array(arguments[0], span);
    if (sorted.empty()) return Value(std::move(sorted));
    const bool numbers = sorted.front().isNumber();
    kSort.require(numbers || sorted.front().isString(), span);
    for (const Value& element : sorted) {
        kSort.require(numbers ? element.isNumber() : element.isString(), span);
    }
    if (numbers) {
        std::stable_sort(sorted.begin(), sorted.end(), numberBefore);
    } else {
        std::stable_sort(sorted.begin(), sorted.end(), [](const Value& a, const Value& b) {
            return a.asString() < b.asString();
        });
    }
    return Value(std::move(sorted));
}

constexpr Signature kRange{"range", "integers"};

// range(n) is 0..n-1 and range(a, b) is a..b-1; empty when the end is not
// past the start.
Value range(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    requireCount(arguments, 1, 2, "range", "one or two arguments", span);
    const std::int64_t start = arguments.size() == 2 ? kRange.integer(arguments[0], span) : 0;
    const std::int64_t end = kRange.integer(arguments.back(), span);
    if (end <= start) return Value(Array());
    // Subtracted as unsigned, because the distance from a very negative start to a large end may
    // not fit a signed integer. For range(2, 5) the count is 3 and the result 2, 3, 4.
    const std::uint64_t count = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    // Checked before the array is reserved, so a huge range fails without allocating.
    requireMembersFit(count, span);
    Array numbers;
    numbers.reserve(count);
    for (std::int64_t n = start; n < end; ++n) numbers.emplace_back(n);
    return Value(std::move(numbers));
}

// ---- time ----------------------------------------------------------------------

Value now(Interpreter&, const Arguments&, const SourceSpan&) {
    // Whole seconds since the start of 1970 in UTC, the unit format_time takes.
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
}

constexpr Signature kFormatTime{"format_time", "integer seconds and a pattern string"};
// Patterns are short by nature; the bound keeps the output buffer small.
constexpr std::size_t kMaxTimePattern = 1024;

Value formatTime(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::int64_t seconds = kFormatTime.integer(arguments[0], span);
    const std::string& pattern = kFormatTime.string(arguments[1], span);
    if (pattern.size() > kMaxTimePattern) {
        // The message spells out the bound, so it has to change together with kMaxTimePattern.
        throw RuntimeError("format_time() pattern is longer than 1024 bytes.", span);
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // Splits the time in UTC, not in the machine's zone, and fails when the year does not fit
    // std::tm.
    if (gmtime_r(&time, &parts) == nullptr) {
        throw RuntimeError("format_time() seconds are out of range.", span);
    }
    // No conversion writes more than a few dozen bytes.
    std::string text(64 + 64 * pattern.size(), '\0');
    // The call returns the number of bytes written without the closing zero, and the resize cuts
    // the buffer to them. format_time(0, "%Y-%m-%d") starts with 576 bytes and keeps the 10 of
    // 1970-01-01.
    text.resize(std::strftime(text.data(), text.size(), pattern.c_str(), &parts));
    return text;
}

// ---- web -----------------------------------------------------------------------

constexpr Signature kUrlEncode{"url_encode", "a string"};
constexpr Signature kUrlDecode{"url_decode", "a string"};
constexpr Signature kJsonParse{"json_parse", "a string"};

// Checked against the longest encoding first, so no oversized text is
// ever built.
Value urlEncode(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string& text = kUrlEncode.string(arguments[0], span);
    // The longest encoding writes a byte as a percent sign and two digits, hence the factor 3.
    requireStringFits(text.size() * 3, span);
    return percentEncode(text);
}

// Decodes as form fields and query strings are: a plus is a space. Nil
// when an escape is not two hexadecimal digits.
Value urlDecode(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    std::optional<std::string> decoded =
        percentDecode(kUrlDecode.string(arguments[0], span), PlusSign::MeansSpace);
    return decoded ? Value(std::move(*decoded)) : Value();
}

Value jsonParse(Interpreter&, const Arguments& arguments, const SourceSpan& span) {
    const std::string& text = kJsonParse.string(arguments[0], span);
    // parseJson gets only the text and cannot know where the call stands, so its errors are thrown
    // again with the position and the function's name.
    try {
        return parseJson(text);
    } catch (const std::exception& error) {
        throw RuntimeError("json_parse(): " + std::string(error.what()), span);
    }
}

struct LibraryFunction {
    const char* name;
    std::optional<std::size_t> arity;
    Value (*body)(Interpreter&, const Arguments&, const SourceSpan&);
};

// Empty, for functions that judge their own count: slice, get and range through requireCount, min
// and max by refusing an empty list.
constexpr std::optional<std::size_t> kAnyCount;

const LibraryFunction kLibrary[] = {
    {"lower", 1, lower},
    {"upper", 1, upper},
    {"trim", 1, trim},
    {"split", 2, split},
    {"join", 2, join},
    {"replace", 3, replace},
    {"contains", 2, contains},
    {"starts_with", 2, startsWith},
    {"ends_with", 2, endsWith},
    {"index_of", 2, indexOf},
    {"slice", kAnyCount, slice},
    {"repeat", 2, repeat},
    {"char_count", 1, charCount},
    {"char_at", 2, charAt},
    {"type_of", 1, typeOf},
    {"int", 1, toInteger},
    {"float", 1, toFloat},
    {"round", kAnyCount, roundOf},
    {"floor", 1, floorOf},
    {"ceil", 1, ceilOf},
    {"format_number", kAnyCount, formatNumber},
    {"is_nan", 1, isNan},
    {"is_finite", 1, isFinite},
    {"min", kAnyCount, minimum},
    {"max", kAnyCount, maximum},
    {"abs", 1, absolute},
    {"random_int", 2, randomInt},
    {"random_token", kAnyCount, randomToken},
    {"sha256", 1, sha256Of},
    {"hmac_sha256", 2, hmacSha256Of},
    {"secure_compare", 2, secureCompare},
    {"keys", 1, keys},
    {"values", 1, values},
    {"has", 2, has},
    {"get", kAnyCount, get},
    {"merge", 2, merge},
    {"remove", 2, remove},
    {"reverse", 1, reverse},
    {"sort", 1, sort},
    {"range", kAnyCount, range},
    {"now", 0, now},
    {"format_time", 2, formatTime},
    {"url_encode", 1, urlEncode},
    {"url_decode", 1, urlDecode},
    {"json_parse", 1, jsonParse},
};

} // namespace

// Adding a function takes a body and a row in kLibrary; nothing here changes.
void registerStandardLibrary(Interpreter& interpreter) {
    for (const LibraryFunction& function : kLibrary) {
        interpreter.defineNative(function.name, function.arity, function.body,
                                 Interpreter::Replaceable::Yes);
    }
}

} // namespace halvix
