// Multipart bodies: the input is the body of a form upload whose boundary
// is "b0undary", with the field and file limits the server applies.
#include "server/http_request.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvix::server::HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/upload";
    request.version = "HTTP/1.1";
    request.headers = {{"content-type", "multipart/form-data; boundary=b0undary"}};
    request.body = halvix::server::RequestBody(std::string(reinterpret_cast<const char*>(data), size));
    try {
        (void)halvix::server::findFormField(request, "_csrf");
        const halvix::server::FormBody form = halvix::server::parseFormBody(request, {50, 5});
        for (const halvix::server::UploadedFile& file : form.files) {
            (void)halvix::server::uploadedBytes(request, file);
        }
    } catch (const std::exception&) {
        // Answered with an error page, as the server does.
    }
    return 0;
}
