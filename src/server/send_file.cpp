#include "server/send_file.hpp"

#include "lang/errors.hpp"
#include "runtime/response_object.hpp"
#include "server/http_text.hpp"
#include "server/mime_types.hpp"
#include "server/script_request.hpp"
#include "server/script_values.hpp"
#include "server/static_files.hpp"

#include <algorithm>
#include <filesystem>

namespace halvix::server {
namespace {

// One '_' per character the quoted fallback cannot hold: a UTF-8
// character's continuation bytes add none.
std::string asciiFallback(std::string_view name) {
    std::string fallback;
    for (const char byte : name) {
        const auto c = static_cast<unsigned char>(byte);
        if ((c & 0xC0) == 0x80) continue;
        const bool kept =
            c < 0x80 && !isControl(byte) && byte != '"' && byte != '\\' && byte != '%';
        fallback += kept ? byte : '_';
    }
    return fallback;
}

bool isHeaderText(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), isControl);
}

// The options object's members as the response object's content type and
// headers; an unknown name or a bad value fails at the call.
void applyOptions(const Object& options, std::string& contentType, Object& headers,
                  const SourceSpan& span) {
    for (const auto& [name, value] : options) {
        if (name == "content_type") {
            if (!value.isString() || !isHeaderText(value.asString())) {
                throw RuntimeError("send_file() option content_type must be a string without "
                                   "control characters.",
                                   span);
            }
            contentType = value.asString();
        } else if (name == "download_name") {
            if (!value.isString() || value.asString().empty() ||
                value.asString().size() > kMaxDownloadNameBytes) {
                throw RuntimeError("send_file() option download_name must be a string of 1 to " +
                                       std::to_string(kMaxDownloadNameBytes) + " bytes.",
                                   span);
            }
            headers.emplace("Content-Disposition", Value(attachmentDisposition(value.asString())));
        } else {
            throw RuntimeError("send_file() does not know the option '" + name +
                                   "'; it knows content_type and download_name.",
                               span);
        }
    }
}

// Outside a request (a script run by hand) only storage/ is open to it.
const SendFileFolders& foldersOf(Interpreter& interpreter) {
    if (const RequestState* state = requestState(interpreter);
        state != nullptr && state->sendFileFolders != nullptr) {
        return *state->sendFileFolders;
    }
    static const SendFileFolders storageOnly(std::filesystem::current_path(), {});
    return storageOnly;
}

Value sendFile(Interpreter& interpreter, const Arguments& arguments, const SourceSpan& span) {
    const bool fits = (arguments.size() == 1 || arguments.size() == 2) && arguments[0].isString() &&
                      (arguments.size() == 1 || arguments[1].isObject());
    if (!fits) {
        throw RuntimeError("send_file() expects a path string and an optional options object.",
                           span);
    }
    const std::string& path = arguments[0].asString();
    if (!foldersOf(interpreter).confine(path)) {
        throw RuntimeError(std::string(kSendFileRefusal), span);
    }
    std::string contentType(contentTypeFor(std::filesystem::path(path)));
    Object headers;
    if (arguments.size() == 2) applyOptions(*arguments[1].asObject(), contentType, headers, span);
    Value response = makeResponseObject(200, contentType, Value(""), std::move(headers));
    response.ownObject().emplace(std::string(kResponseFileMember), Value(path));
    return response;
}

// A header of the route's own (its Cache-Control, say) takes the place of
// the file's of that name.
void replaceHeader(HeaderList& headers, const std::string& name, std::string value) {
    const std::string lower = lowerCase(name);
    std::erase_if(headers,
                  [&](const auto& header) { return equalsIgnoringCase(header.first, lower); });
    headers.emplace_back(name, std::move(value));
}

[[noreturn]] void refuseAtRoute(const RouteHandler& route) {
    throw RouteError(route.path,
                     RuntimeError(std::string(kSendFileRefusal), route.declaration->span),
                     route.sourcePath);
}

} // namespace

std::string attachmentDisposition(std::string_view name) {
    return "attachment; filename=\"" + asciiFallback(name) + "\"; filename*=UTF-8''" +
           percentEncode(name);
}

void defineSendFile(Interpreter& interpreter) {
    interpreter.defineNative("send_file", std::nullopt, sendFile, Interpreter::Replaceable::Yes);
}

void answerWithSentFile(HttpResponse& response, const Value& value, const HttpRequest& request,
                        const SendFileFolders& folders, const RouteHandler& route) {
    const Object* members = responseMembers(value);
    if (members == nullptr) return;
    const auto file = members->find(kResponseFileMember);
    if (file == members->end()) return;
    if (!file->second.isString()) refuseAtRoute(route);
    const std::string& path = file->second.asString();
    const SentFileLookup found = folders.open(path);
    switch (found.outcome) {
    case SentFileLookup::Outcome::Refused: refuseAtRoute(route);
    case SentFileLookup::Outcome::Missing:
        // Answered as any 404 is: the project's view, or JSON when asked.
        throw HttpError(404, notFoundMessage(request.method, request.path));
    case SentFileLookup::Outcome::Opened: break;
    }
    const auto type = members->find("content_type");
    const bool typed = type != members->end() && type->second.isString();
    HttpResponse answer = staticFileResponse(
        request, {typed ? type->second.asString() : std::string(contentTypeFor(path)), found.file,
                  std::string(kSentFileCacheControl)});
    for (auto& [name, text] : response.headers)
        replaceHeader(answer.headers, name, std::move(text));
    response = std::move(answer);
}

} // namespace halvix::server
