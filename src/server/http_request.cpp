#include "server/http_request.hpp"

#include "runtime/json.hpp"
#include "runtime/text.hpp"

#include <cctype>
#include <fstream>
#include <random>
#include <system_error>

namespace halvix::server {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string lowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string_view dropTrailingReturn(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string_view dropLeadingSpace(std::string_view value) {
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return value;
}

std::string_view dropQuotes(std::string_view value) {
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return value;
}

// Calls `visit` with each piece of `text` between separators.
template <typename Visit>
void forEachPiece(std::string_view text, char separator, Visit&& visit) {
    for (;;) {
        const std::size_t end = text.find(separator);
        visit(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The two bytes after a '%' read as strtol reads base 16: white space and a
// sign first, then digits up to the first non-digit. Only the low 8 bits count.
char decodeEscape(std::string_view digits) {
    std::size_t at = 0;
    while (at < digits.size() && isCSpace(digits[at])) ++at;
    bool negative = false;
    if (at < digits.size() && (digits[at] == '+' || digits[at] == '-'))
        negative = digits[at++] == '-';
    if (at == digits.size() || hexDigit(digits[at]) < 0) throw std::invalid_argument("stoi");
    int value = 0;
    for (; at < digits.size() && hexDigit(digits[at]) >= 0; ++at)
        value = value * 16 + hexDigit(digits[at]);
    return static_cast<char>(static_cast<unsigned char>(negative ? -value : value));
}

// Header lines: (lower-cased name, value without one leading space).
std::pair<std::string, std::string> splitHeader(std::string_view line, std::size_t colon) {
    return {lowerCase(line.substr(0, colon)),
            std::string(dropLeadingSpace(line.substr(colon + 1)))};
}

class MultipartReader {
public:
    MultipartReader(std::string_view body, std::string_view boundary, HttpRequest& request)
        : body_(body), delimiter_("--" + std::string(boundary)), request_(request) {}

    void read() {
        std::size_t search = 0;
        for (;;) {
            const std::size_t found = body_.find(delimiter_, search);
            if (found == std::string_view::npos) return;
            std::size_t at = found + delimiter_.size();
            if (body_.substr(at, 2) == "--") return;
            if (body_.substr(at, 2) == "\r\n") at += 2;
            const std::size_t headEnd = body_.find("\r\n\r\n", at);
            if (headEnd == std::string_view::npos) return;
            const std::size_t contentStart = headEnd + 4;
            const std::size_t next = body_.find(delimiter_, contentStart);
            if (next == std::string_view::npos) return; // an unterminated last part
            search = next;
            std::string_view content = body_.substr(contentStart, next - contentStart);
            if (content.ends_with("\r\n")) content.remove_suffix(2);
            readPart(body_.substr(at, headEnd - at), content);
        }
    }

private:
    void readPart(std::string_view headText, std::string_view content) {
        FieldMap headers;
        forEachPiece(headText, '\n', [&](std::string_view rawLine) {
            const std::string_view line = dropTrailingReturn(rawLine);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return;
            auto [name, value] = splitHeader(line, colon);
            headers.insert_or_assign(std::move(name), std::move(value));
        });
        const auto disposition = headers.find("content-disposition");
        if (disposition == headers.end()) return;
        const FieldMap parameters = parseDispositionParams(disposition->second);
        const auto field = parameters.find("name");
        if (field == parameters.end()) return;
        const auto fileName = parameters.find("filename");
        if (fileName != parameters.end() && !fileName->second.empty()) {
            const auto type = headers.find("content-type");
            const fs::path saved = saveUploadedFile(fileName->second, content);
            request_.files.push_back(UploadedFile{field->second, fileName->second,
                                                  type == headers.end() ? "" : type->second,
                                                  saved.string(), content.size()});
        } else {
            request_.form.insert_or_assign(stripByteOrderMark(field->second), std::string(content));
        }
    }

    std::string_view body_;
    std::string delimiter_;
    HttpRequest& request_;
};

void parseBody(HttpRequest& request) {
    if (request.body.empty()) return;
    const std::string& contentType = findHeader(request, "content-type");
    if (contentType.find("application/x-www-form-urlencoded") != std::string::npos) {
        request.form = parseUrlEncoded(request.body);
    }
    if (contentType.find("multipart/form-data") != std::string::npos) {
        const std::optional<std::string> boundary = extractBoundary(contentType);
        if (!boundary) fail("multipart/form-data request is missing a boundary.");
        MultipartReader(request.body, *boundary, request).read();
    }
    if (contentType.find("application/json") != std::string::npos) {
        try {
            request.json = parseJson(request.body);
        } catch (const std::exception& error) {
            request.json_error = error.what();
        }
    }
}

} // namespace

const std::string& findHeader(const HttpRequest& request, std::string_view name) {
    static const std::string kNone;
    for (const auto& [headerName, value] : request.headers) {
        if (headerName == name) return value;
    }
    return kNone;
}

HttpRequest parseHttpRequest(const std::string& text) {
    const std::size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string::npos) fail("Malformed HTTP request.");
    const std::string_view head = std::string_view(text).substr(0, headEnd);
    if (head.empty()) fail("Empty HTTP request.");

    HttpRequest request;
    const std::size_t firstLineEnd = head.find('\n');
    const std::string_view requestLine = dropTrailingReturn(head.substr(0, firstLineEnd));
    std::vector<std::string_view> tokens;
    for (std::size_t at = 0; at < requestLine.size() && tokens.size() < 3;) {
        while (at < requestLine.size() && isCSpace(requestLine[at])) ++at;
        const std::size_t start = at;
        while (at < requestLine.size() && !isCSpace(requestLine[at])) ++at;
        if (at > start) tokens.push_back(requestLine.substr(start, at - start));
    }
    if (tokens.size() < 3) fail("Malformed HTTP request line.");
    request.method = std::string(tokens[0]);
    for (char& c : request.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    request.target = std::string(tokens[1]);
    request.version = std::string(tokens[2]);
    request.path = request.target.substr(0, request.target.find_first_of("?#"));
    if (request.path.empty()) request.path = "/";
    request.body = stripByteOrderMark(text.substr(headEnd + 4));

    if (firstLineEnd != std::string_view::npos) {
        forEachPiece(head.substr(firstLineEnd + 1), '\n', [&](std::string_view rawLine) {
            const std::string_view line = dropTrailingReturn(rawLine);
            if (line.empty()) return;
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) fail("Malformed HTTP header.");
            request.headers.push_back(splitHeader(line, colon));
        });
    }
    if (const std::size_t question = request.target.find('?'); question != std::string::npos) {
        const std::size_t fragment = request.target.find('#', question + 1);
        request.query = parseUrlEncoded(
            std::string_view(request.target).substr(question + 1, fragment - question - 1));
    }
    parseBody(request);
    return request;
}

FieldMap parseUrlEncoded(std::string_view text) {
    FieldMap fields;
    forEachPiece(text, '&', [&](std::string_view piece) {
        if (piece.empty()) return;
        const std::size_t equals = piece.find('=');
        std::string key = stripByteOrderMark(urlDecode(piece.substr(0, equals)));
        std::string value =
            equals == std::string_view::npos ? std::string() : urlDecode(piece.substr(equals + 1));
        fields.insert_or_assign(std::move(key), std::move(value));
    });
    return fields;
}

std::string urlDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && text.size() - i > 2) {
            decoded += decodeEscape(text.substr(i + 1, 2));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

std::optional<std::string> extractBoundary(std::string_view contentType) {
    const std::size_t found = contentType.find("boundary=");
    if (found == std::string_view::npos) return std::nullopt;
    std::string_view boundary = contentType.substr(found + 9);
    boundary = dropTrailingReturn(boundary.substr(0, boundary.find(';')));
    boundary = dropQuotes(boundary);
    if (boundary.empty()) return std::nullopt;
    return std::string(boundary);
}

FieldMap parseDispositionParams(std::string_view value) {
    FieldMap parameters;
    bool first = true;
    forEachPiece(value, ';', [&](std::string_view piece) {
        if (std::exchange(first, false)) return; // the disposition type
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) return;
        std::string_view key = piece.substr(0, equals);
        while (!key.empty() && isCSpace(key.front())) key.remove_prefix(1);
        while (!key.empty() && isCSpace(key.back())) key.remove_suffix(1);
        parameters.insert_or_assign(std::string(key),
                                    std::string(dropQuotes(piece.substr(equals + 1))));
    });
    return parameters;
}

fs::path saveUploadedFile(std::string_view clientName, std::string_view content) {
    const fs::path directory = fs::current_path() / "storage" / "uploads";
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) fail("Unable to prepare uploads directory: " + directory.string());

    std::string safeName(clientName);
    for (char& c : safeName) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!kept) c = '_';
    }
    if (safeName.empty()) safeName = "upload.bin";
    thread_local std::mt19937_64 names{std::random_device{}()};
    const fs::path path = directory / (std::to_string(names()) + "_" + safeName);

    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) fail("Unable to write uploaded file: " + path.string());
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.flush();
    if (!file) fail("Unable to finish uploaded file: " + path.string());
    return path;
}

std::string stripByteOrderMark(std::string text) {
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

} // namespace halvix::server
