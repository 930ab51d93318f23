#include "runtime/json.hpp"

#include "lang/limits.hpp"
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
        if (negative) return value;
        if (value == std::numeric_limits<std::int64_t>::min()) fail("stoll");
        return -value;
    }

    Value readArray() {
        ++pos_;
        const DepthGuard depth(*this);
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
        const DepthGuard depth(*this);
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
            text.push_back(unescape(text_[pos_++]));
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
    class DepthGuard {
    public:
        explicit DepthGuard(JsonReader& reader) : reader_(reader) {
            if (++reader_.depth_ > kMaxJsonDepth) fail("JSON nesting is too deep.");
        }
        ~DepthGuard() { --reader_.depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        JsonReader& reader_;
    };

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

    // Only the quote, the backslash, tab, line feed and carriage return are
    // escaped; every other byte is written as it is.
    void writeString(std::string_view text) {
        out_ += '"';
        std::size_t runStart = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char escape = escapeFor(text[i]);
            if (escape == 0) continue;
            out_.append(text, runStart, i - runStart);
            out_ += '\\';
            out_ += escape;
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
