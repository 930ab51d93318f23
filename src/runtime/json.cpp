#include "runtime/json.hpp"

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/nesting.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "lang/limits.hpp"
#include "platform/files.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace halvix {
namespace {

// The reader's refusals, each worded here only.
constexpr std::string_view kEndOfText = "Unexpected end of JSON.";
constexpr std::string_view kTrailingText = "Unexpected trailing characters in JSON.";
constexpr std::string_view kNoDigitAfterMinus = "A JSON number needs a digit after its minus sign.";
constexpr std::string_view kLeadingZero = "Leading zeros are not allowed in JSON numbers.";
constexpr std::string_view kNoDigitAfterPoint =
    "A JSON number needs a digit after its decimal point.";
constexpr std::string_view kNoExponentDigit = "A JSON number needs a digit in its exponent.";
constexpr std::string_view kOutOfRange = "JSON number out of range: ";
constexpr std::string_view kControlByte = "Control characters must be escaped in JSON strings.";
constexpr std::string_view kInvalidUtf8 = "Invalid UTF-8 in JSON string.";
constexpr std::string_view kUnsupportedEscape = "Unsupported JSON escape sequence.";
constexpr std::string_view kUnterminatedEscape = "Unterminated JSON escape sequence.";
constexpr std::string_view kNotHex = "Expected four hexadecimal digits after \\u in JSON.";
constexpr std::string_view kUnpairedSurrogate = "Unpaired surrogate in JSON \\u escape.";
constexpr std::string_view kTooDeep = "JSON nesting is too deep.";

// U+FFFD, what the writer puts in place of ill-formed UTF-8.

// What the reader throws: callers see a std::runtime_error, and the member
// finder tells a malformed text from any other failure.
class MalformedJson : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string_view message) { throw MalformedJson(std::string(message)); }

[[noreturn]] void expected(char byte) { fail(std::string("Expected '") + byte + "' in JSON."); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool startsFractionOrExponent(char c) { return c == '.' || c == 'e' || c == 'E'; }

char unescape(char letter) {
    for (const auto& [escape, byte] : kJsonShortEscapes) {
        if (escape == letter) return byte;
    }
    fail(kUnsupportedEscape);
}

template <typename Text>
void appendUtf8(Text& out, char32_t point) {
    const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
    char bytes[4];
    std::size_t length = 0;
    if (point < 0x80) {
        bytes[length++] = byte(point);
    } else if (point < 0x800) {
        bytes[length++] = byte(0xC0 | (point >> 6));
        bytes[length++] = byte(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        bytes[length++] = byte(0xE0 | (point >> 12));
        bytes[length++] = byte(0x80 | ((point >> 6) & 0x3F));
        bytes[length++] = byte(0x80 | (point & 0x3F));
    } else {
        bytes[length++] = byte(0xF0 | (point >> 18));
        bytes[length++] = byte(0x80 | ((point >> 12) & 0x3F));
        bytes[length++] = byte(0x80 | ((point >> 6) & 0x3F));
        bytes[length++] = byte(0x80 | (point & 0x3F));
    }
    out.append(std::string_view(bytes, length));
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// An out-of-range number's error, quoting no more than its first digits.
[[noreturn]] void failOutOfRange(std::string_view number) {
    if (number.size() <= kMaxQuotedJsonNumber) fail(std::string(kOutOfRange) + std::string(number));
    fail(std::string(kOutOfRange) + std::string(number.substr(0, kMaxQuotedJsonNumber)) + "...");
}

// Stand-ins for what a value that is only checked would have built: they
// are made from anything and take what the containers take, keeping
// nothing.
struct SkippedText {
    void append(std::string_view) {}
    void push_back(char) {}
};

struct Skipped {
    Skipped() = default;
    template <typename Piece>
    explicit Skipped(const Piece&) {}
    void push_back(const Skipped&) {}
    void insert_or_assign(const SkippedText&, const Skipped&) {}
};

// What the scanner makes of the values it reads: the document's values, or
// nothing when a value is only checked and passed over.
struct BuildValues {
    using Result = Value;
    using Text = std::string;
    using Elements = Array;
    using Members = Object;
};

struct SkipValues {
    using Result = Skipped;
    using Text = SkippedText;
    using Elements = Skipped;
    using Members = Skipped;
};

// One pass over the text with a single read position. Reading a document
// and looking for one member take the same steps, so both accept exactly
// the same texts.
class JsonScanner {
public:
    JsonScanner(std::string_view text, JsonStrings strings) : text_(text), strings_(strings) {}

    // value = false / null / true / object / array / number / string
    template <typename Build>
    typename Build::Result readValue() {
        skipWhiteSpace();
        if (atEnd()) fail(kEndOfText);
        const char c = text_[pos_];
        using Result = typename Build::Result;
        if (c == '"') return Result(readString<typename Build::Text>());
        if (c == '-' || isDigit(c)) return Result(readNumber());
        if (c == '[') return readArray<Build>();
        if (c == '{') return readObject<Build>();
        if (consumeWord("true")) return Result(true);
        if (consumeWord("false")) return Result(false);
        if (consumeWord("null")) return Result();
        fail(std::string("Unexpected JSON token starting with '") + c + "'.");
    }

    // object = begin-object [ member *( value-separator member ) ] end-object
    // member = string name-separator value
    // The object starts at the position; for each member, its name is
    // decoded into what `makeName` makes and handed to `onMember`, which
    // reads the value.
    template <typename MakeName, typename OnMember>
    void readMembers(MakeName&& makeName, OnMember&& onMember) {
        ++pos_;
        const NestingLevel level = nestingLevel();
        skipWhiteSpace();
        if (consume('}')) return;
        for (;;) {
            skipWhiteSpace();
            auto name = makeName();
            readString(name);
            skipWhiteSpace();
            if (!consume(':')) expected(':');
            onMember(std::move(name));
            skipWhiteSpace();
            if (consume('}')) return;
            if (!consume(',')) expected(',');
        }
    }

    // string = quotation-mark *char quotation-mark, decoded into `out`
    // (anything with append(std::string_view) and push_back(char)).
    template <typename Text>
    void readString(Text& out) {
        if (!consume('"')) expected('"');
        std::size_t runStart = pos_;
        for (;;) {
            pos_ = plainRunEnd();
            if (atEnd()) expected('"');
            const JsonStringByte kind = jsonStringByte(text_[pos_]);
            if (kind == JsonStringByte::NonAscii) {
                pos_ += characterLength();
                continue;
            }
            if (kind == JsonStringByte::Control) fail(kControlByte);
            out.append(text_.substr(runStart, pos_ - runStart));
            ++pos_;
            if (kind == JsonStringByte::Quote) return;
            readEscape(out);
            runStart = pos_;
        }
    }

    // ws = *( space / tab / line feed / carriage return )
    void skipWhiteSpace() {
        while (!atEnd() && isBlank(text_[pos_])) ++pos_;
    }

    // JSON-text = ws value ws: only white space follows the root value.
    void requireEnd() {
        skipWhiteSpace();
        if (!atEnd()) fail(kTrailingText);
    }

    [[nodiscard]] bool at(char c) const { return !atEnd() && text_[pos_] == c; }

private:
    template <typename Text>
    Text readString() {
        Text text;
        readString(text);
        return text;
    }

    // array = begin-array [ value *( value-separator value ) ] end-array
    template <typename Build>
    typename Build::Result readArray() {
        ++pos_;
        const NestingLevel level = nestingLevel();
        typename Build::Elements elements;
        skipWhiteSpace();
        if (consume(']')) return typename Build::Result(std::move(elements));
        for (;;) {
            elements.push_back(readValue<Build>());
            skipWhiteSpace();
            if (consume(']')) return typename Build::Result(std::move(elements));
            if (!consume(',')) expected(',');
        }
    }

    template <typename Build>
    typename Build::Result readObject() {
        typename Build::Members members;
        using Text = typename Build::Text;
        readMembers(
            [] { return Text(); },
            [&](Text&& name) { members.insert_or_assign(std::move(name), readValue<Build>()); });
        return typename Build::Result(std::move(members));
    }

    // number = [ minus ] int [ frac ] [ exp ]; int = zero / ( digit1-9 *DIGIT )
    // An integer that fits 64 bits stays an integer; a fraction, an
    // exponent or more digits make a float.
    Value readNumber() {
        constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
        const std::size_t start = pos_;
        const bool negative = consume('-');
        if (!atDigit()) fail(kNoDigitAfterMinus);
        const std::size_t digitsStart = pos_;
        // Summed as a negative number, whose range reaches one further.
        std::int64_t value = 0;
        bool inRange = true;
        for (; atDigit(); ++pos_) {
            const int digit = text_[pos_] - '0';
            inRange = inRange && value >= (kMin + digit) / 10;
            if (inRange) value = value * 10 - digit;
        }
        if (text_[digitsStart] == '0' && pos_ - digitsStart > 1) fail(kLeadingZero);
        const bool fraction = !atEnd() && startsFractionOrExponent(text_[pos_]);
        if (fraction) skipFractionAndExponent();
        if (fraction || !inRange || (!negative && value == kMin)) {
            return readFloat(text_.substr(start, pos_ - start));
        }
        return negative ? value : -value;
    }

    // frac = decimal-point 1*DIGIT; exp = e [ minus / plus ] 1*DIGIT
    void skipFractionAndExponent() {
        if (consume('.')) skipDigits(kNoDigitAfterPoint);
        if (consume('e') || consume('E')) {
            if (!consume('+')) (void)consume('-');
            skipDigits(kNoExponentDigit);
        }
    }

    // A number beyond a double's range (1e400) is refused; one too small
    // for it reads as zero, as strtod rounds it.
    static double readFloat(std::string_view number) {
        double value = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), value);
        if (error == std::errc::result_out_of_range && !isTiny(number)) failOutOfRange(number);
        return error == std::errc{} ? value : 0.0;
    }

    // Whether a number whose double is out of range is below it, not above.
    static bool isTiny(std::string_view number) {
        const std::size_t exponent = number.find_first_of("eE");
        return exponent != std::string_view::npos &&
               number.find('-', exponent) != std::string_view::npos;
    }

    // 1*DIGIT, or the failure `missing`.
    void skipDigits(std::string_view missing) {
        if (!atDigit()) fail(missing);
        while (atDigit()) ++pos_;
    }

    // Where the run of plain string bytes from the position ends.
    [[nodiscard]] std::size_t plainRunEnd() const {
        const std::string_view text = text_;
        std::size_t end = pos_;
        while (end < text.size() && jsonStringByte(text[end]) == JsonStringByte::Plain) ++end;
        return end;
    }

    [[nodiscard]] bool atDigit() const { return !atEnd() && isDigit(text_[pos_]); }

    // The bytes of the character at the position, which starts with a byte
    // from 0x80 up.
    [[nodiscard]] std::size_t characterLength() const {
        if (strings_ == JsonStrings::Bytes) return 1;
        const Utf8Sequence sequence = utf8SequenceAt(text_, pos_);
        if (!sequence.wellFormed) fail(kInvalidUtf8);
        return sequence.length;
    }

    // escape = %x5C ( %x22 / %x5C / %x2F / b / f / n / r / t / uXXXX ),
    // after its backslash.
    template <typename Text>
    void readEscape(Text& out) {
        if (atEnd()) fail(kUnterminatedEscape);
        const char letter = text_[pos_++];
        if (letter == 'u') {
            appendUtf8(out, readEscapedCodePoint());
        } else {
            out.push_back(unescape(letter));
        }
    }

    // \uXXXX, or two of them for a surrogate pair: the code point.
    char32_t readEscapedCodePoint() {
        const char32_t first = readHexQuad();
        if (isLowSurrogate(first)) fail(kUnpairedSurrogate);
        if (!isHighSurrogate(first)) return first;
        if (!consumeWord("\\u")) fail(kUnpairedSurrogate);
        const char32_t second = readHexQuad();
        if (!isLowSurrogate(second)) fail(kUnpairedSurrogate);
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    char32_t readHexQuad() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (atEnd()) fail(kUnterminatedEscape);
            const int digit = hexDigit(text_[pos_++]);
            if (digit < 0) fail(kNotHex);
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    }

    // Bounds the recursion of nested arrays and objects.
    [[nodiscard]] NestingLevel nestingLevel() {
        return NestingLevel(depth_, kMaxJsonDepth, [] { fail(kTooDeep); });
    }

    [[nodiscard]] bool atEnd() const { return pos_ == text_.size(); }

    bool consume(char c) {
        if (!at(c)) return false;
        ++pos_;
        return true;
    }

    bool consumeWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::string_view text_;
    JsonStrings strings_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Compares a member's name, as it is decoded, with the one sought, without
// keeping a copy.
class NameMatch {
public:
    explicit NameMatch(std::string_view sought) : rest_(sought) {}
    void append(std::string_view part) {
        matches_ = matches_ && rest_.starts_with(part);
        if (matches_) rest_.remove_prefix(part.size());
    }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    [[nodiscard]] bool matches() const { return matches_ && rest_.empty(); }

private:
    std::string_view rest_;
    bool matches_ = true;
};

std::optional<std::string> findStringMember(JsonScanner& scanner, std::string_view name) {
    scanner.skipWhiteSpace();
    if (!scanner.at('{')) return std::nullopt;
    std::optional<std::string> found;
    const auto matcher = [name] { return NameMatch(name); };
    scanner.readMembers(matcher, [&](const NameMatch& member) {
        scanner.skipWhiteSpace();
        if (!member.matches() || !scanner.at('"')) {
            (void)scanner.readValue<SkipValues>();
            if (member.matches()) found.reset();
            return;
        }
        scanner.readString(found.emplace());
    });
    scanner.requireEnd();
    return found;
}

// Builds the whole text in one string; callers hand it on in one piece.
class JsonWriter {
public:
    JsonWriter(std::string& out, JsonStrings strings) : out_(out), strings_(strings) {}

    void write(const Value& value, int level) {
        switch (value.kind()) {
        case ValueKind::Nil: out_ += "null"; break;
        case ValueKind::Boolean: out_ += value.asBool() ? "true" : "false"; break;
        case ValueKind::Integer: out_ += std::to_string(value.asInteger()); break;
        case ValueKind::Float: writeFloat(value.asFloat()); break;
        case ValueKind::String: writeString(value.asString()); break;
        case ValueKind::Array: writeArray(*value.asArray(), level); break;
        case ValueKind::Object: writeObject(*value.asObject(), level); break;
        case ValueKind::Callable:
            throw std::runtime_error("Cannot serialize value of type '" +
                                     std::string(value.typeName()) + "' to JSON.");
        }
    }

private:
    void writeFloat(double number) {
        if (!std::isfinite(number)) {
            throw std::runtime_error("Cannot serialize " + Value(number).toString() +
                                     " to JSON: JSON numbers are finite.");
        }
        appendFloatText(out_, number);
    }

    void writeArray(const Array& elements, int level) {
        if (elements.empty()) {
            out_ += "[]";
            return;
        }
        requireStackForNesting();
        out_ += "[\n";
        for (std::size_t i = 0; i < elements.size(); ++i) {
            indent(level + 1);
            write(elements[i], level + 1);
            if (i + 1 < elements.size()) out_ += ',';
            out_ += '\n';
        }
        indent(level);
        out_ += ']';
    }

    void writeObject(const Object& members, int level) {
        if (members.empty()) {
            out_ += "{}";
            return;
        }
        requireStackForNesting();
        out_ += "{\n";
        std::size_t remaining = members.size();
        for (const auto& [name, member] : members) {
            indent(level + 1);
            writeString(name);
            out_ += ": ";
            write(member, level + 1);
            if (--remaining > 0) out_ += ',';
            out_ += '\n';
        }
        indent(level);
        out_ += '}';
    }

    void writeString(std::string_view text) { appendJsonString(out_, text, strings_); }

    void indent(int level) { out_.append(static_cast<std::size_t>(2 * level), ' '); }

    std::string& out_;
    JsonStrings strings_;
};

} // namespace

Value parseJson(std::string_view text, JsonStrings strings) {
    JsonScanner scanner(text, strings);
    Value value = scanner.readValue<BuildValues>();
    scanner.requireEnd();
    return value;
}

Value parseJsonBody(std::string_view body) { return parseJson(withoutByteOrderMark(body)); }

std::optional<std::string> findTopLevelStringMember(std::string_view text, std::string_view name) {
    JsonScanner scanner(withoutByteOrderMark(text), JsonStrings::Utf8);
    try {
        return findStringMember(scanner, name);
    } catch (const MalformedJson&) {
        return std::nullopt;
    }
}

Value loadJsonObjectFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return Value(Object());
    Value root = parseJson(platform::readWholeFileOr(path, "Unable to open config file: "));
    if (!root.isObject()) throw std::runtime_error("Configuration root must be a JSON object.");
    return root;
}

void writeJson(std::ostream& out, const Value& value, int level, JsonStrings strings) {
    std::string text;
    JsonWriter(text, strings).write(value, level);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string toJson(const Value& value, JsonStrings strings) {
    std::string text;
    JsonWriter(text, strings).write(value, 0);
    text += '\n';
    return text;
}

} // namespace halvix
