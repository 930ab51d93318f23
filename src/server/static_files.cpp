#include "server/static_files.hpp"

#include "base/text.hpp"
#include "server/http_date.hpp"

#include <charconv>

namespace halvix::server {
namespace {

// Bodies up to this size are read into the response: one write sends
// head and body. Larger ones go from the file with sendfile.
constexpr std::uint64_t kInMemoryLimit = 64 * 1024;

// An offset and a count, not two ends: an empty file is {0, 0}, which an inclusive last byte could
// not express.
struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// What a Range header asks of a file of `size` bytes.
struct RangeRequest {
    enum class Kind : std::uint8_t { Whole, Part, Unsatisfiable } kind = Kind::Whole;
    // Filled in only for Part.
    ByteRange range;
};

std::string etagOf(const platform::ReadOnlyFile& file) {
    // Two 64-bit numbers take at most 16 hexadecimal digits each, so with quotes, dash and
    // terminator 36 bytes are enough. Size 4096 and time 255 give "1000-ff", quotes included.
    char text[48];
    const int length = std::snprintf(text, sizeof text, "\"%llx-%llx\"",
                                     static_cast<unsigned long long>(file.size()),
                                     static_cast<unsigned long long>(file.modifiedNanoseconds()));
    return std::string(text, static_cast<std::size_t>(length));
}

std::int64_t modifiedSeconds(const platform::ReadOnlyFile& file) {
    // HTTP dates carry whole seconds. Keeping the fraction would make a file changed at 10.7
    // seconds look newer than the 10 the client was sent and returns.
    return file.modifiedNanoseconds() / 1'000'000'000;
}

std::string_view withoutWeakPrefix(std::string_view tag) {
    return tag.starts_with("W/") ? tag.substr(2) : tag;
}

// If-None-Match compares weakly: "W/" prefixes do not count.
bool noneMatchHits(std::string_view header, std::string_view etag) {
    while (!header.empty()) {
        const std::size_t comma = header.find(',');
        const std::string_view tag = trimBlanks(header.substr(0, comma));
        if (tag == "*" || withoutWeakPrefix(tag) == etag) return true;
        // After the last tag the header becomes empty, which ends the loop.
        header = comma == std::string_view::npos ? "" : header.substr(comma + 1);
    }
    return false;
}

bool isCurrent(const HttpRequest& request, const platform::ReadOnlyFile& file,
               std::string_view etag) {
    const std::string& noneMatch = findHeader(request, "if-none-match");
    // When If-None-Match is present it decides alone: a miss does not fall back to the date.
    if (!noneMatch.empty()) return noneMatchHits(noneMatch, etag);
    const std::optional<std::int64_t> since =
        parseHttpDate(trimBlanks(findHeader(request, "if-modified-since")));
    // A date that is missing or cannot be parsed counts as not current, so the file is sent.
    return since && modifiedSeconds(file) <= *since;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits that fit 64 bits: "", "12x", "+5" and an overflowing number
    // all give nothing.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix". Anything else
// (several ranges, another unit, a malformed one) is answered with the
// whole file, as the standard allows.
RangeRequest parseRange(std::string_view header, std::uint64_t size) {
    header = trimBlanks(header);
    if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return {};
    const std::string_view spec = trimBlanks(header.substr(6));
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    // For "bytes=-500" the text before the dash is empty, so first has no value and the number
    // after the dash is a suffix length.
    const std::optional<std::uint64_t> first = parseNumber(trimBlanks(spec.substr(0, dash)));
    const std::string_view lastText = trimBlanks(spec.substr(dash + 1));
    const std::optional<std::uint64_t> last = parseNumber(lastText);
    using Kind = RangeRequest::Kind;
    if (!first) { // a suffix: the last N bytes
        if (!last) return {};
        if (*last == 0 || size == 0) return {Kind::Unsatisfiable, {}};
        // A suffix longer than the file means all of it: of 1000 bytes, "-300" gives offset 700
        // and length 300, "-5000" gives offset 0 and length 1000.
        const std::uint64_t length = std::min(*last, size);
        return {Kind::Part, {size - length, length}};
    }
    // An end that is unreadable or before the start makes the header malformed, so the whole file
    // is sent, not a 416.
    if (!lastText.empty() && (!last || *last < *first)) return {};
    // Also turns away every range of an empty file, so size - 1 below cannot wrap around.
    if (*first >= size) return {Kind::Unsatisfiable, {}};
    // Both ends are inclusive and the end is cut to the file: "200-4999" of 1000 bytes ends at 999
    // and has length 800.
    const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
    return {Kind::Part, {*first, end - *first + 1}};
}

// If-Range: the range applies only while the client's copy is this one
// (a strong ETag, or the exact Last-Modified date).
bool rangeStillApplies(const HttpRequest& request, std::string_view etag,
                       std::string_view lastModified) {
    const std::string_view condition = trimBlanks(findHeader(request, "if-range"));
    // The condition keeps any "W/" prefix, so a weak tag does not match here, unlike in
    // noneMatchHits.
    return condition.empty() || condition == etag || condition == lastModified;
}

void attachBody(HttpResponse& response, const StaticFile& file, ByteRange range) {
    // The limit applies to the part sent, not to the file: a short range of a huge file is still
    // read into memory.
    if (range.length <= kInMemoryLimit) {
        response.body = file.file->read(range.first, static_cast<std::size_t>(range.length));
    } else {
        response.file = {file.file, range.first, range.length};
    }
}

// Needs a length of at least 1, which parseRange ensures for every Part; {200, 800} of 1000 gives
// "bytes 200-999/1000".
std::string contentRange(ByteRange range, std::uint64_t size) {
    return "bytes " + std::to_string(range.first) + "-" +
           std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
}

} // namespace

HttpResponse staticFileResponse(const HttpRequest& request, const StaticFile& file) {
    const platform::ReadOnlyFile& opened = *file.file;
    const std::string etag = etagOf(opened);
    const std::string lastModified = httpDate(modifiedSeconds(opened));
    HttpResponse response;
    response.content_type = file.content_type;
    response.headers = {{"ETag", etag},
                        {"Last-Modified", lastModified},
                        {"Cache-Control", file.cache_control},
                        {"Accept-Ranges", "bytes"}};
    // Comes before the range, so a client whose copy is current gets 304 even when it asks for a
    // part. The headers set above go with it.
    if (isCurrent(request, opened, etag)) {
        setStatus(response, 304);
        return response;
    }
    // Starts as Whole, so a failed If-Range sends the complete file.
    RangeRequest wanted;
    if (rangeStillApplies(request, etag, lastModified)) {
        wanted = parseRange(findHeader(request, "range"), opened.size());
    }
    switch (wanted.kind) {
    case RangeRequest::Kind::Unsatisfiable:
        setStatus(response, 416);
        response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(opened.size()));
        return response;
    case RangeRequest::Kind::Part:
        setStatus(response, 206);
        response.headers.emplace_back("Content-Range", contentRange(wanted.range, opened.size()));
        attachBody(response, file, wanted.range);
        return response;
    case RangeRequest::Kind::Whole: break;
    }
    attachBody(response, file, {0, opened.size()});
    return response;
}

} // namespace halvix::server
