#include "server/http_request.hpp"

#include "runtime/json.hpp"
#include "runtime/text.hpp"
#include "server/http_text.hpp"

#include <cctype>

namespace halvix::server {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string_view dropQuotes(std::string_view value) {
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return value;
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

[[noreturn]] void refuseCount(std::size_t limit, std::string_view what) {
    throw HttpError(413, "Request body has more than " + std::to_string(limit) + " " +
                             std::string(what) + ".");
}

class MultipartReader {
public:
    MultipartReader(std::string_view boundary, HttpRequest& request, const BodyLimits& limits)
        : body_(request.body), delimiter_("--" + std::string(boundary)), request_(request),
          limits_(limits) {}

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
            if (request_.files.size() == limits_.maxUploadFiles) {
                refuseCount(limits_.maxUploadFiles, "files");
            }
            const auto type = headers.find("content-type");
            request_.files.push_back(UploadedFile{
                field->second, fileName->second, type == headers.end() ? "" : type->second, "",
                content.size(), static_cast<std::size_t>(content.data() - body_.data())});
        } else {
            if (++fields_ > limits_.maxFormFields)
                refuseCount(limits_.maxFormFields, "form fields");
            request_.form.insert_or_assign(stripByteOrderMark(field->second), std::string(content));
        }
    }

    std::string_view body_;
    std::string delimiter_;
    HttpRequest& request_;
    const BodyLimits& limits_;
    std::size_t fields_ = 0;
};

void parseBody(HttpRequest& request, const BodyLimits& limits) {
    if (request.body.empty()) return;
    const std::string& contentType = findHeader(request, "content-type");
    if (contentType.find("application/x-www-form-urlencoded") != std::string::npos) {
        request.form = parseUrlEncoded(request.body, limits.maxFormFields);
    }
    if (contentType.find("multipart/form-data") != std::string::npos) {
        const std::optional<std::string> boundary = extractBoundary(contentType);
        if (!boundary) fail("multipart/form-data request is missing a boundary.");
        MultipartReader(*boundary, request, limits).read();
    }
    if (contentType.find("application/json") != std::string::npos) {
        try {
            request.json = parseJsonBody(request.body);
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

std::optional<std::string> findCookie(const HttpRequest& request, std::string_view name) {
    std::string_view cookies = findHeader(request, "cookie");
    while (!cookies.empty()) {
        const std::size_t end = cookies.find(';');
        const std::string_view piece = trimBlanks(cookies.substr(0, end));
        cookies = end == std::string_view::npos ? std::string_view() : cookies.substr(end + 1);
        const std::size_t equals = piece.find('=');
        if (equals == std::string_view::npos) continue;
        if (trimBlanks(piece.substr(0, equals)) == name) {
            return std::string(piece.substr(equals + 1));
        }
    }
    return std::nullopt;
}

void completeRequest(HttpRequest& request, const BodyLimits& limits) {
    if (const std::size_t question = request.target.find('?'); question != std::string::npos) {
        const std::size_t fragment = request.target.find('#', question + 1);
        request.query = parseUrlEncoded(
            std::string_view(request.target).substr(question + 1, fragment - question - 1));
    }
    parseBody(request, limits);
}

std::string_view uploadedBytes(const HttpRequest& request, const UploadedFile& file) {
    return std::string_view(request.body).substr(file.offset, file.size);
}

FieldMap parseUrlEncoded(std::string_view text, std::size_t maxFields) {
    FieldMap fields;
    std::size_t count = 0;
    forEachPiece(text, '&', [&](std::string_view piece) {
        if (piece.empty()) return;
        if (++count > maxFields) refuseCount(maxFields, "form fields");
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

std::string stripByteOrderMark(std::string text) {
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    return text;
}

} // namespace halvix::server
