// Requests as they arrive on a connection: the input is cut into pieces at
// the positions its first bytes choose, framed by the request reader (head,
// fixed and chunked bodies, several requests in a row), then read as a
// route would: query, the CSRF field, urlencoded and multipart fields,
// JSON, cookies.
#include "runtime/json.hpp"
#include "server/http_request.hpp"
#include "server/request_content.hpp"
#include "server/request_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace {

constexpr std::size_t kMaxBodySize = 64 * 1024;
constexpr int kMaxRequests = 8;

void frame(std::string_view input, std::size_t pieceSize) {
    using halvix::server::RequestReader;
    RequestReader reader(kMaxBodySize);
    int requests = 0;
    for (std::size_t at = 0; at < input.size() && requests < kMaxRequests; at += pieceSize) {
        reader.append(input.substr(at, pieceSize));
        while (requests < kMaxRequests && reader.advance() == RequestReader::Progress::Complete) {
            (void)reader.takeContinueRequest();
            halvix::server::HttpRequest request = reader.take();
            ++requests;
            halvix::server::parseQuery(request);
            (void)halvix::server::findCookie(request, "HALVIX_SESSION");
            (void)halvix::server::findFormField(request, "_csrf");
            (void)halvix::findTopLevelStringMember(request.body.view(), "_csrf");
            (void)halvix::server::parseJsonBody(request);
            (void)halvix::server::parseFormBody(request, {50, 5});
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t pieceSize = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        frame(input, pieceSize);
    } catch (const std::exception&) {
        // What the server answers with an error page: HttpError with its
        // status, anything else from parsing with 400.
    }
    return 0;
}
