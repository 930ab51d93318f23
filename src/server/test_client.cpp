#include "server/test_client.hpp"

#include "base/http.hpp"
#include "base/text.hpp"
#include "runtime/crypto.hpp"
#include "runtime/json.hpp"
#include "server/cookie_jar.hpp"
#include "server/error_answers.hpp"
#include "server/request_origin.hpp"
#include "server/request_reader.hpp"

#include <algorithm>
#include <array>
#include <ctime>

namespace halvix::server {
namespace {

using Arguments = std::vector<Value>;

struct Verb {
    std::string_view name;
    std::string_view method;
};
constexpr std::array<Verb, 5> kMethods = {
    {{"get", "GET"}, {"post", "POST"}, {"put", "PUT"}, {"patch", "PATCH"}, {"delete", "DELETE"}}};
constexpr std::string_view kHost = "localhost";

// One call of a client method, for its messages: "client.post() ...".
struct Call {
    std::string name;
    const SourceSpan& span;

    [[noreturn]] void refuse(const std::string& message) const {
        throw RuntimeError(name + " " + message, span);
    }
};

struct FilePart {
    std::string field;
    std::string name;
    std::string content;
    std::string contentType;
};

// What a call's options ask for. Without csrf given the client sends the
// page's token; false sends none; a string sends that one.
struct RequestOptions {
    HeaderList form;
    std::optional<std::string> json;
    std::vector<FilePart> files;
    HeaderList headers;
    bool sendsToken = true;
    std::optional<std::string> token;
};

bool isHeaderValue(std::string_view text) {
    return std::none_of(text.begin(), text.end(), isFieldControl);
}

// A name or file name goes into a quoted multipart parameter.
bool isPartName(std::string_view text) {
    return !text.empty() && isHeaderValue(text) && text.find('"') == std::string_view::npos;
}

const Object& objectOption(const Call& call, const Value& value, std::string_view option) {
    if (!value.isObject()) call.refuse("option " + std::string(option) + " must be an object.");
    return *value.asObject();
}

std::string fieldText(const Call& call, const std::string& field, const Value& value) {
    if (value.isString()) return value.asString();
    if (value.isNumber() || value.isBool()) return value.toString();
    call.refuse("option form: field '" + field + "' must be a string, a number or a boolean, not " +
                std::string(value.typeName()) + ".");
}

HeaderList readForm(const Call& call, const Value& value) {
    HeaderList fields;
    for (const auto& [field, fieldValue] : objectOption(call, value, "form")) {
        fields.emplace_back(field, fieldText(call, field, fieldValue));
    }
    return fields;
}

std::string stringMember(const Call& call, const Object& file, const std::string& field,
                         const char* member) {
    const auto found = file.find(member);
    if (found == file.end() || !found->second.isString()) {
        call.refuse("option files: file '" + field + "' needs " + member + " as a string.");
    }
    return found->second.asString();
}

FilePart readFile(const Call& call, const std::string& field, const Value& value) {
    if (!value.isObject()) {
        call.refuse("option files: file '" + field + "' must be an object {name, content}.");
    }
    const Object& file = *value.asObject();
    for (const auto& [member, ignored] : file) {
        if (member != "name" && member != "content" && member != "content_type") {
            call.refuse("option files: file '" + field + "' does not know '" + member +
                        "'; it knows name, content and content_type.");
        }
    }
    FilePart part{field, stringMember(call, file, field, "name"),
                  stringMember(call, file, field, "content"), "application/octet-stream"};
    if (file.contains("content_type"))
        part.contentType = stringMember(call, file, field, "content_type");
    if (!isPartName(field)) call.refuse("option files: '" + field + "' cannot name a part.");
    if (!isPartName(part.name) || !isHeaderValue(part.contentType) || part.contentType.empty()) {
        call.refuse("option files: file '" + field +
                    "' needs a name and content_type without quotes or control characters.");
    }
    return part;
}

std::vector<FilePart> readFiles(const Call& call, const Value& value) {
    std::vector<FilePart> files;
    for (const auto& [field, file] : objectOption(call, value, "files")) {
        files.push_back(readFile(call, field, file));
    }
    return files;
}

// The client frames the body itself; a header naming another framing
// would make the request another one than the test wrote.
HeaderList readHeaders(const Call& call, const Value& value) {
    HeaderList headers;
    for (const auto& [name, header] : objectOption(call, value, "headers")) {
        if (!isToken(name)) call.refuse("option headers: '" + name + "' is not a header name.");
        if (equalsIgnoringCase(name, "content-length") ||
            equalsIgnoringCase(name, "transfer-encoding")) {
            call.refuse("option headers cannot set " + name + "; the client frames the body.");
        }
        if (!header.isString() || !isHeaderValue(header.asString())) {
            call.refuse("option headers: the value of '" + name +
                        "' must be a string without line breaks or control characters.");
        }
        headers.emplace_back(name, header.asString());
    }
    return headers;
}

std::string jsonText(const Call& call, const Value& value) {
    try {
        return toJson(value);
    } catch (const std::exception& error) {
        call.refuse("option json cannot be written as JSON: " + std::string(error.what()));
    }
}

void readCsrf(const Call& call, const Value& value, RequestOptions& options) {
    if (value.isBool()) {
        options.sendsToken = value.asBool();
    } else if (value.isString() && isHeaderValue(value.asString())) {
        options.token = value.asString();
    } else {
        call.refuse("option csrf must be true, false or a token string without control "
                    "characters.");
    }
}

RequestOptions readOptions(const Call& call, const Value& value) {
    RequestOptions options;
    for (const auto& [name, option] : objectOption(call, value, "options")) {
        if (name == "form") {
            options.form = readForm(call, option);
        } else if (name == "json") {
            options.json = jsonText(call, option);
        } else if (name == "files") {
            options.files = readFiles(call, option);
        } else if (name == "headers") {
            options.headers = readHeaders(call, option);
        } else if (name == "csrf") {
            readCsrf(call, option, options);
        } else {
            call.refuse("does not know the option '" + name +
                        "'; its options are form, json, files, headers and csrf.");
        }
    }
    if (options.json && (!options.form.empty() || !options.files.empty())) {
        call.refuse("cannot send json together with form or files; a body is one or the other.");
    }
    return options;
}

// A target the request line can carry: the server refuses the others
// with a 400 no browser would cause.
const std::string& readTarget(const Call& call, const Value& value) {
    const bool fits = value.isString() && value.asString().starts_with('/') &&
                      std::none_of(value.asString().begin(), value.asString().end(),
                                   [](char c) { return c == ' ' || isControl(c); });
    if (!fits) {
        call.refuse("expects a path starting with '/' and without spaces or control characters "
                    "(percent-encode them).");
    }
    return value.asString();
}

std::string urlEncoded(const HeaderList& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty()) body += '&';
        body += percentEncode(name) + "=" + percentEncode(value);
    }
    return body;
}

std::string multipart(const RequestOptions& options, const std::string& boundary) {
    std::string body;
    const auto start = [&](const std::string& field) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
    };
    for (const auto& [field, value] : options.form) {
        start(field);
        body += "\r\n\r\n" + value + "\r\n";
    }
    for (const FilePart& file : options.files) {
        start(file.field);
        body += "; filename=\"" + file.name + "\"\r\nContent-Type: " + file.contentType +
                "\r\n\r\n" + file.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// The body the options make and its content type; none without one.
std::pair<std::string, std::string> bodyOf(const Call& call, const RequestOptions& options) {
    if (options.json) return {*options.json, "application/json"};
    if (options.files.empty()) {
        if (options.form.empty()) return {};
        return {urlEncoded(options.form), "application/x-www-form-urlencoded"};
    }
    for (const auto& [field, value] : options.form) {
        if (!isPartName(field)) call.refuse("option form: '" + field + "' cannot name a part.");
    }
    const std::string boundary = "halvix-test-" + randomHex(16);
    return {multipart(options, boundary), "multipart/form-data; boundary=" + boundary};
}

// Sets a header, replacing one of the same name in any case.
void setHeader(HeaderList& headers, const std::string& name, std::string value) {
    std::erase_if(headers, [&](const auto& header) {
        return equalsIgnoringCase(header.first, lowerCase(name));
    });
    headers.emplace_back(name, std::move(value));
}

std::string pathOf(const std::string& target) {
    return target.substr(0, target.find_first_of("?#"));
}

std::int64_t unixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The response's head lines as sent, by lower-case name: a header sent
// more than once joined with ", " (RFC 9110 5.3), except set-cookie, which
// cannot be joined and is always an array.
Value headersValue(std::string_view head) {
    Object headers;
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2)); // the status line
    while (!head.empty()) {
        const std::string_view line = head.substr(0, head.find("\r\n"));
        head.remove_prefix(std::min(head.size(), line.size() + 2));
        const std::size_t colon = line.find(':');
        const std::string name = lowerCase(line.substr(0, colon));
        const Value value(trimBlanks(line.substr(colon + 1)));
        const auto [known, added] =
            headers.emplace(name, name == "set-cookie" ? Value(Array{value}) : value);
        if (added) continue;
        if (name == "set-cookie") {
            known->second.ownArray().push_back(value);
        } else {
            known->second.ownString() += ", " + value.asString();
        }
    }
    return Value(std::move(headers));
}

Value jsonMethod(std::string body, std::string contentType, std::int32_t status) {
    return Value(makeRef<NativeFunction>(
        "response.json", 0,
        [body = std::move(body), contentType = std::move(contentType),
         status](Interpreter&, const Arguments&, const SourceSpan& span) {
            try {
                return parseJsonBody(body);
            } catch (const std::exception& error) {
                throw RuntimeError("response.json(): the body of this " + std::to_string(status) +
                                       " answer (" + contentType + ") is not JSON: " + error.what(),
                                   span);
            }
        }));
}

class TestClient {
public:
    explicit TestClient(WebApplication& application) : application_(application) {}

    Value send(const std::string& method, const Call& call, const Arguments& arguments) {
        if (arguments.empty() || arguments.size() > 2) {
            call.refuse("expects a path and an optional options object.");
        }
        const std::string& target = readTarget(call, arguments[0]);
        const RequestOptions options =
            arguments.size() == 2 ? readOptions(call, arguments[1]) : RequestOptions{};
        HttpRequest request;
        const Routed routed = answer(requestText(method, target, call, options), request);
        return responseValue(routed.response, request);
    }

private:
    std::string requestText(const std::string& method, const std::string& target, const Call& call,
                            const RequestOptions& options) {
        const auto [body, contentType] = bodyOf(call, options);
        HeaderList headers{{"Host", std::string(kHost)}};
        if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
        if (changesState(method) && options.sendsToken) {
            headers.emplace_back("X-CSRF-Token", options.token ? *options.token : pageToken());
        }
        const std::string cookies = cookies_.header(pathOf(target), unixNow());
        if (!cookies.empty()) headers.emplace_back("Cookie", cookies);
        for (const auto& [name, value] : options.headers) setHeader(headers, name, value);
        if (!body.empty() || changesState(method)) {
            headers.emplace_back("Content-Length", std::to_string(body.size()));
        }
        std::string text = method + " " + target + " HTTP/1.1\r\n";
        for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
        return text + "\r\n" + body;
    }

    // As a form page would carry it: the token request.csrf() gives for
    // the cookies the client holds, keeping any cookie issuing it sets.
    std::string pageToken() {
        HttpRequest page;
        page.headers.emplace_back("cookie", cookies_.header("/", unixNow()));
        WebApplication::PageToken made = application_.csrfTokenFor(page);
        for (const std::string& cookie : made.cookies) cookies_.store(cookie, "/", unixNow());
        return made.token;
    }

    // Framed by the reader every connection has, so the server's limits
    // refuse what they refuse on a socket (bodies stay in memory), then
    // answered as the server answers; `request` is what was framed.
    Routed answer(const std::string& text, HttpRequest& request) {
        RequestReader reader(application_.serverSettings().maxBodySize);
        try {
            reader.append(text);
            if (reader.advance() != RequestReader::Progress::Complete) reader.failCutShort();
        } catch (const HttpError& error) {
            if (reader.head() != nullptr) request = *reader.head();
            return {readingErrorAnswer(error.status(), error.what(), reader.head()), false};
        }
        request = reader.take();
        request.received = std::chrono::steady_clock::now();
        identifyClient(request, application_.serverSettings().trustedProxies);
        return answerFramedRequest(application_, request);
    }

    Value responseValue(const HttpResponse& response, const HttpRequest& request) {
        const ResponseFraming framing{false, request.method == "HEAD", request.requestId};
        const std::string text = serializeResponse(response, framing);
        const std::size_t headEnd = text.find("\r\n\r\n");
        std::string body = text.substr(headEnd + 4);
        if (response.file.file && sendsBody(response, framing)) {
            body += response.file.file->read(response.file.offset,
                                             static_cast<std::size_t>(response.file.length));
        }
        Value headers = headersValue(std::string_view(text).substr(0, headEnd));
        if (const auto set = headers.asObject()->find("set-cookie");
            set != headers.asObject()->end()) {
            for (const Value& cookie : *set->second.asArray()) {
                cookies_.store(cookie.asString(), request.path, unixNow());
            }
        }
        Object members;
        members.emplace("status", Value(response.status_code));
        members.emplace("headers", headers);
        members.emplace("json", jsonMethod(body, response.content_type, response.status_code));
        members.emplace("body", Value(std::move(body)));
        return Value(std::move(members));
    }

    WebApplication& application_;
    CookieJar cookies_;
};

} // namespace

Value makeTestClient(WebApplication& application) {
    const auto client = std::make_shared<TestClient>(application);
    Object members;
    for (const Verb& verb : kMethods) {
        const std::string method(verb.method);
        const std::string callName = "client." + std::string(verb.name);
        auto send = [client, method, callName](Interpreter&, const Arguments& arguments,
                                               const SourceSpan& span) {
            return client->send(method, Call{callName + "()", span}, arguments);
        };
        members.emplace(std::string(verb.name),
                        Value(makeRef<NativeFunction>(callName, std::nullopt, send)));
    }
    return Value(std::move(members));
}

} // namespace halvix::server
