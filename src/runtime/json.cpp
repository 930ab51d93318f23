#include "runtime/json.hpp"

#include "lang/hex.hpp"
#include "lang/limits.hpp"
#include "lang/nesting.hpp"
#include "platform/files.hpp"
#include "runtime/text.hpp"

#include <ostream>
#include <stdexcept>
#include <system_error>

namespace halvix {
namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

[[noreturn]] void expected(char byte) { fail(std::string("Expected '") + byte + "' in JSON."); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text with a single read position.
class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    Value readDocument() {
        Value value = readValue();
        skipWhiteSpace();
        if (pos_ != text_.size()) fail("Unexpected trailing characters in JSON.");
        return value;
    }

private:
    Value readValue() {
        skipWhiteSpace();
        if (atEnd()) fail("Unexpected end of JSON.");
        const char c = text_[pos_];
        if (c == '"') return readString();
        if (c == '-' || isDigit(c)) return readInteger();
        if (c == '[') return readArray();
        if (c == '{') return readObject();
        if (consumeWord("true")) return true;
        if (consumeWord("false")) return false;
        if (consumeWord("null")) return Value();
        fail(std::string("Unexpected JSON token starting with '") + c + "'.");
    }

    Value readInteger() {
        const bool negative = text_[pos_] == '-';
        if (negative) ++pos_;
        const std::size_t digitsStart = pos_;
        // Accumulated as a negative number, whose range reaches one further.
        std::int64_t value = 0;
        bool inRange = true;
        for (; !atEnd() && isDigit(text_[pos_]); ++pos_) {
            const int digit = text_[pos_] - '0';
            if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) inRange = false;
            if (inRange) value = value * 10 - digit;
        }
        if (pos_ == digitsStart || !inRange) fail("stoll");
        // A fraction or an exponent would otherwise meet the next reader as
        // a misleading "Expected ','".
        if (!atEnd() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
            fail("JSON numbers with a fraction or exponent are not supported.");
        }
        if (negative) return value;
        if (value == std::numeric_limits<std::int64_t>::min()) fail("stoll");
        return -value;
    }

    Value readArray() {
        ++pos_;
        const NestingLevel level = nestingLevel();
        Array elements;
        skipWhiteSpace();
        if (consume(']')) return Value(std::move(elements));
        for (;;) {
            elements.push_back(readValue());
            skipWhiteSpace();
            if (consume(']')) return Value(std::move(elements));
            if (!consume(',')) expected(',');
        }
    }

    Value readObject() {
        ++pos_;
        const NestingLevel level = nestingLevel();
        Object members;
        skipWhiteSpace();
        if (consume('}')) return Value(std::move(members));
        for (;;) {
            skipWhiteSpace();
            std::string name = readStringText();
            skipWhiteSpace();
            if (!consume(':')) expected(':');
            members.insert_or_assign(std::move(name), readValue());
            skipWhiteSpace();
            if (consume('}')) return Value(std::move(members));
            if (!consume(',')) expected(',');
        }
    }

    Value readString() { return readStringText(); }

    std::string readStringText() {
        if (!consume('"')) expected('"');
        std::string text;
        for (;;) {
            const std::size_t runStart = pos_;
            while (!atEnd() && text_[pos_] != '"' && text_[pos_] != '\\') ++pos_;
            text.append(text_, runStart, pos_ - runStart);
            if (atEnd()) expected('"');
            if (text_[pos_++] == '"') return text;
            if (atEnd()) fail("Unterminated JSON escape sequence.");
            const char escape = text_[pos_++];
            if (escape == 'u') {
                appendUtf8(text, readCodePoint());
            } else {
                text.push_back(unescape(escape));
            }
        }
    }

    // \uXXXX, and a second one after a high surrogate: the code point.
    char32_t readCodePoint() {
        const char32_t first = readHexQuad();
        if (first >= 0xDC00 && first <= 0xDFFF) fail("Invalid JSON unicode escape.");
        if (first < 0xD800 || first > 0xDBFF) return first;
        if (!consumeWord("\\u")) fail("Invalid JSON unicode escape.");
        const char32_t second = readHexQuad();
        if (second < 0xDC00 || second > 0xDFFF) fail("Invalid JSON unicode escape.");
        return 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
    }

    char32_t readHexQuad() {
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (atEnd()) fail("Unterminated JSON escape sequence.");
            const int digit = hexDigit(text_[pos_++]);
            if (digit < 0) fail("Invalid JSON unicode escape.");
            value = value * 16 + static_cast<char32_t>(digit);
        }
        return value;
    }

    static void appendUtf8(std::string& out, char32_t point) {
        const auto byte = [](char32_t bits) { return static_cast<char>(bits); };
        if (point < 0x80) {
            out += byte(point);
        } else if (point < 0x800) {
            out += byte(0xC0 | (point >> 6));
            out += byte(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += byte(0xE0 | (point >> 12));
            out += byte(0x80 | ((point >> 6) & 0x3F));
            out += byte(0x80 | (point & 0x3F));
        } else {
            out += byte(0xF0 | (point >> 18));
            out += byte(0x80 | ((point >> 12) & 0x3F));
            out += byte(0x80 | ((point >> 6) & 0x3F));
            out += byte(0x80 | (point & 0x3F));
        }
    }

    static char unescape(char c) {
        switch (c) {
        case '"':
        case '/':
        case '\\': return c;
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        default: fail("Unsupported JSON escape sequence.");
        }
    }

    // Bounds the recursion of nested arrays and objects.
    [[nodiscard]] NestingLevel nestingLevel() {
        return NestingLevel(depth_, kMaxJsonDepth, [] { fail("JSON nesting is too deep."); });
    }

    [[nodiscard]] bool atEnd() const { return pos_ == text_.size(); }

    void skipWhiteSpace() {
        while (!atEnd() && isCSpace(text_[pos_])) ++pos_;
    }

    bool consume(char c) {
        if (atEnd() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

    bool consumeWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Builds the whole text in one string; callers hand it on in one piece.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void write(const Value& value, int level) {
        switch (value.kind()) {
        case ValueKind::Nil: out_ += "null"; break;
        case ValueKind::Boolean: out_ += value.asBool() ? "true" : "false"; break;
        case ValueKind::Integer: out_ += std::to_string(value.asInteger()); break;
        case ValueKind::String: writeString(value.asString()); break;
        case ValueKind::Array: writeArray(*value.asArray(), level); break;
        case ValueKind::Object: writeObject(*value.asObject(), level); break;
        case ValueKind::Callable:
            fail("Cannot serialize value of type '" + std::string(value.typeName()) + "' to JSON.");
        }
    }

private:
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

    // The quote, the backslash, tab, line feed and carriage return get their
    // short escapes, other bytes below 0x20 \u00XX (JSON allows no raw
    // control byte in a string); every other byte is written as it is.
    void writeString(std::string_view text) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_ += '"';
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char escape = escapeFor(text[i]);
            const auto byte = static_cast<unsigned char>(text[i]);
            if (escape == 0 && byte >= 0x20) continue;
            out_.append(text, runStart, i - runStart);
            if (escape != 0) {
                out_ += '\\';
                out_ += escape;
            } else {
                out_ += "\\u00";
                out_ += kHex[byte >> 4];
                out_ += kHex[byte & 0xF];
            }
            runStart = i + 1;
        }
        out_.append(text, runStart);
        out_ += '"';
    }

    static char escapeFor(char c) {
        switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\t': return 't';
        case '\n': return 'n';
        case '\r': return 'r';
        default: return 0;
        }
    }

    void indent(int level) { out_.append(static_cast<std::size_t>(2 * level), ' '); }

    std::string& out_;
};

} // namespace

Value parseJson(std::string_view text) { return JsonReader(text).readDocument(); }

Value loadJsonObjectFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (status.type() == std::filesystem::file_type::not_found) return Value(Object());
    Value root = parseJson(platform::readWholeFileOr(path, "Unable to open config file: "));
    if (!root.isObject()) fail("Configuration root must be a JSON object.");
    return root;
}

void writeJson(std::ostream& out, const Value& value, int level) {
    std::string text;
    JsonWriter(text).write(value, level);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string toJson(const Value& value) {
    std::string text;
    JsonWriter(text).write(value, 0);
    text += '\n';
    return text;
}

} // namespace halvix
