#include "server/http_request.hpp"

#include "base/text.hpp"
#include "server/http_text.hpp"

#include <cctype>

namespace halvix::server {

namespace {

// Each end is looked at by itself and loses at most one quote, so a value with only an opening
// quote is cleaned too, and a lone quote becomes empty.
std::string_view dropQuotes(std::string_view value) {
    if (!value.empty() && value.front() == '"') value.remove_prefix(1);
    if (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return value;
}

[[noreturn]] void refuseCount(std::size_t limit, std::string_view what) {
    throw HttpError(413, "Request body has more than " + std::to_string(limit) + " " +
                             std::string(what) + ".");
}

// Calls `visit(key, encoded value)` for each field of a urlencoded text,
// the key decoded; empty pieces are skipped.
template <typename Visit>
void forEachEncodedField(std::string_view text, Visit&& visit) {
    forEachPiece(text, '&', [&](std::string_view piece) {
        if (piece.empty()) return;
        // Only the first '=' splits, so "a=b=c" is `a` with "b=c". A piece without one is a field
        // with an empty value: "a&b=1" gives an empty `a` and `b` as "1".
        const std::size_t equals = piece.find('=');
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
        // The mark is removed after decoding, so one written as escapes goes too. The value is
        // left encoded, so a lookup decodes only the one it wants.
        visit(stripByteOrderMark(urlDecode(piece.substr(0, equals))), value);
    });
}

// One part of a multipart body that names its field.
struct MultipartPart {
    std::string field;
    std::string fileName; // "" for a text field
    std::string contentType;
    // A view into the request body. The distance from the body's start becomes the upload's
    // offset, so this must never point at a copy.
    std::string_view content;
};

// Gives nothing for a part without a Content-Disposition or without a name in it; the walker then
// goes on to the next part. Header lines without a colon are passed over, and a repeated header
// keeps its last value.
std::optional<MultipartPart> readPart(std::string_view headText, std::string_view content) {
    FieldMap headers;
    forEachPiece(headText, '\n', [&](std::string_view rawLine) {
        const std::string_view line = dropTrailingReturn(rawLine);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return;
        auto [name, value] = splitHeader(line, colon);
        headers.insert_or_assign(std::move(name), std::move(value));
    });
    const auto disposition = headers.find("content-disposition");
    if (disposition == headers.end()) return std::nullopt;
    FieldMap parameters = parseDispositionParams(disposition->second);
    const auto field = parameters.find("name");
    if (field == parameters.end()) return std::nullopt;
    MultipartPart part{std::move(field->second), {}, {}, content};
    if (const auto fileName = parameters.find("filename"); fileName != parameters.end()) {
        part.fileName = std::move(fileName->second);
    }
    if (const auto type = headers.find("content-type"); type != headers.end()) {
        part.contentType = std::move(type->second);
    }
    return part;
}

// Calls `visit(part)` for each part of a multipart body, in body order. A
// part whose closing delimiter never arrived is dropped.
template <typename Visit>
void forEachPart(std::string_view body, std::string_view boundary, Visit&& visit) {
    const std::string delimiter = "--" + std::string(boundary);
    std::size_t search = 0;
    for (;;) {
        const std::size_t found = body.find(delimiter, search);
        if (found == std::string_view::npos) return;
        std::size_t at = found + delimiter.size();
        // Two dashes after the delimiter close the body; whatever follows is ignored.
        if (body.substr(at, 2) == "--") return;
        if (body.substr(at, 2) == "\r\n") at += 2;
        const std::size_t headEnd = body.find("\r\n\r\n", at);
        if (headEnd == std::string_view::npos) return;
        const std::size_t contentStart = headEnd + 4;
        const std::size_t next = body.find(delimiter, contentStart);
        if (next == std::string_view::npos) return;
        // The delimiter that ends this part also opens the next, so the search resumes at it and
        // not after it.
        search = next;
        std::string_view content = body.substr(contentStart, next - contentStart);
        // The line break before a delimiter belongs to the delimiter. Only one is removed, so
        // content that itself ends in a line break keeps it: "a\r\n\r\n" becomes "a\r\n".
        if (content.ends_with("\r\n")) content.remove_suffix(2);
        if (std::optional<MultipartPart> part = readPart(body.substr(at, headEnd - at), content)) {
            visit(*part);
        }
    }
}

// For parseFormBody a missing boundary is an error answered with 400, whereas findFormField treats
// it as a body without fields.
std::string multipartBoundary(std::string_view contentType) {
    std::optional<std::string> boundary = extractBoundary(contentType);
    if (!boundary) throw HttpError(400, "multipart/form-data request is missing a boundary.");
    return std::move(*boundary);
}

// Searched for and not compared, because parameters such as a charset may follow the type.
bool isUrlEncoded(std::string_view contentType) {
    return contentType.find("application/x-www-form-urlencoded") != std::string_view::npos;
}

bool isMultipart(std::string_view contentType) {
    return contentType.find("multipart/form-data") != std::string_view::npos;
}

void readMultipartForm(const HttpRequest& request, std::string_view contentType,
                       const BodyLimits& limits, FormBody& form) {
    const std::string_view body = request.body.view();
    std::size_t fields = 0;
    forEachPart(body, multipartBoundary(contentType), [&](MultipartPart& part) {
        if (part.fileName.empty()) {
            if (++fields > limits.maxFormFields) refuseCount(limits.maxFormFields, "form fields");
            form.fields.insert_or_assign(stripByteOrderMark(std::move(part.field)),
                                         std::string(part.content));
            return;
        }
        if (form.files.size() == limits.maxUploadFiles) refuseCount(limits.maxUploadFiles, "files");
        form.files.push_back(UploadedFile{
            std::move(part.field), std::move(part.fileName), std::move(part.contentType), "",
            part.content.size(), static_cast<std::uint64_t>(part.content.data() - body.data())});
    });
}

} // namespace

// The comparison is exact and the first match wins; callers here pass lower-case names. An absent
// header reads as an empty one, and the static string keeps the returned reference valid after the
// call.
const std::string& findHeader(const HttpRequest& request, std::string_view name) {
    static const std::string kNone;
    for (const auto& [headerName, value] : request.headers) {
        if (headerName == name) return value;
    }
    return kNone;
}

std::optional<std::string> findCookie(const HttpRequest& request, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [headerName, header] : request.headers) {
        if (headerName != "cookie") continue;
        const bool seen =
            forEachCookie(header, [&](std::string_view piece, std::string_view value) {
                if (piece == name) found = std::string(value);
                return found.has_value();
            });
        if (seen) break;
    }
    return found;
}

void parseQuery(HttpRequest& request) {
    if (const std::size_t question = request.target.find('?'); question != std::string::npos) {
        // In "/a?x=1#t" the '?' is at 2 and the '#' at 6, so 3 characters remain: "x=1". Without a
        // '#' the length wraps to a huge number, which substr cuts to the end of the text.
        const std::size_t fragment = request.target.find('#', question + 1);
        request.query = parseUrlEncoded(
            std::string_view(request.target).substr(question + 1, fragment - question - 1));
    }
}

FormBody parseFormBody(const HttpRequest& request, const BodyLimits& limits) {
    FormBody form;
    // Comes before the look at the type, so an empty multipart body gives an empty form even when
    // its boundary is missing.
    if (request.body.empty()) return form;
    const std::string& contentType = findHeader(request, "content-type");
    if (isUrlEncoded(contentType)) {
        form.fields = parseUrlEncoded(request.body.view(), limits.maxFormFields);
    }
    if (isMultipart(contentType)) readMultipartForm(request, contentType, limits, form);
    return form;
}

bool hasJsonBody(const HttpRequest& request) {
    return !request.body.empty() &&
           findHeader(request, "content-type").find("application/json") != std::string::npos;
}

// Reads one field without building the form. Later matches overwrite earlier ones, to give the
// value parseFormBody would keep; parts with a file name never match.
std::optional<std::string> findFormField(const HttpRequest& request, std::string_view name) {
    std::optional<std::string> found;
    if (request.body.empty()) return found;
    const std::string& contentType = findHeader(request, "content-type");
    const std::string_view body = request.body.view();
    if (isUrlEncoded(contentType)) {
        forEachEncodedField(body, [&](const std::string& key, std::string_view value) {
            if (key == name) found = urlDecode(value);
        });
    }
    if (!isMultipart(contentType)) return found;
    // Without a boundary there are no fields; the route hears why if it asks.
    if (const std::optional<std::string> boundary = extractBoundary(contentType)) {
        forEachPart(body, *boundary, [&](const MultipartPart& part) {
            if (part.fileName.empty() && stripByteOrderMark(part.field) == name) {
                found = std::string(part.content);
            }
        });
    }
    return found;
}

// `file` must come from this same request, as its offset counts from the start of this body. The
// view lasts only as long as the body does.
std::string_view uploadedBytes(const HttpRequest& request, const UploadedFile& file) {
    return request.body.view().substr(static_cast<std::size_t>(file.offset),
                                      static_cast<std::size_t>(file.size));
}

FieldMap parseUrlEncoded(std::string_view text, std::size_t maxFields) {
    FieldMap fields;
    std::size_t count = 0;
    forEachEncodedField(text, [&](std::string key, std::string_view value) {
        // Counted before the insert, so duplicates count: with a limit of 2, "a=1&a=2&a=3" is
        // refused at the third field though the map holds one.
        if (++count > maxFields) refuseCount(maxFields, "form fields");
        fields.insert_or_assign(std::move(key), urlDecode(value));
    });
    return fields;
}

std::string urlDecode(std::string_view text) {
    return *percentDecode(text, PlusSign::MeansSpace, LooseEscapes::ReadAsStrtol);
}

std::optional<std::string> extractBoundary(std::string_view contentType) {
    const std::size_t found = contentType.find("boundary=");
    if (found == std::string_view::npos) return std::nullopt;
    // 9 is the length of "boundary=". The value is cut at the next ';' before its quotes go, so
    // `boundary="xyz"; charset=utf-8` gives `xyz`.
    std::string_view boundary = contentType.substr(found + 9);
    boundary = dropTrailingReturn(boundary.substr(0, boundary.find(';')));
    boundary = dropQuotes(boundary);
    // An empty boundary counts as missing; the delimiter would otherwise be a bare "--" and match
    // dashes anywhere in the content.
    if (boundary.empty()) return std::nullopt;
    return std::string(boundary);
}

FieldMap parseDispositionParams(std::string_view value) {
    FieldMap parameters;
    bool first = true;
    // `form-data; name="a"; filename="b"` gives `name` as "a" and `filename` as "b". The blank
    // after each ';' is trimmed from the key, or the lookup of "name" would fail.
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

// Removes one mark at the very start and leaves later ones alone. Taking the text by value lets
// callers move a string in without a copy.
std::string stripByteOrderMark(std::string text) {
    if (text.starts_with(kByteOrderMark)) text.erase(0, kByteOrderMark.size());
    return text;
}

} // namespace halvix::server
