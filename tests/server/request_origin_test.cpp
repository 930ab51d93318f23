#include "server/request_origin.hpp"

#include "base/json_text.hpp"
#include "platform/ip_address.hpp"
#include "runtime/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvix::server {
namespace {

std::vector<platform::AddressRange> rangesOf(std::initializer_list<std::string_view> texts) {
    std::vector<platform::AddressRange> ranges;
    for (const std::string_view text : texts) ranges.push_back(*platform::parseAddressRange(text));
    return ranges;
}

TEST(AddressRange, ParsesAndMatches) {
    const struct {
        std::string_view range;
        std::string_view address;
        bool contained;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.0.0.0/8", "10.200.3.4", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.128/25", "192.168.1.200", true},
        {"192.168.1.128/25", "192.168.1.100", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        // A peer reaching an IPv6 listener over IPv4 is the IPv4 address.
        {"127.0.0.1", "::ffff:127.0.0.1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.range) + " " + std::string(c.address));
        const auto range = platform::parseAddressRange(c.range);
        const auto address = platform::parseIpAddress(c.address);
        ASSERT_TRUE(range && address);
        EXPECT_EQ(range->contains(*address), c.contained);
    }
    for (const std::string_view bad : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/",
                                       "10.0.0.0/8x", "1.2.3", "10.0.0.0/-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(platform::parseAddressRange(bad));
    }
    EXPECT_EQ(platform::formatIpAddress(*platform::parseIpAddress("::ffff:10.1.2.3")), "10.1.2.3");
    EXPECT_EQ(platform::formatIpAddress(*platform::parseIpAddress("FD00:0::1")), "fd00::1");
}

// Who a request is from and its id, by its peer and the headers it carries.
TEST(RequestOrigin, BelievesOnlyTrustedPeers) {
    const std::string manyHops = [] {
        std::string list = "203.0.113.9";
        for (std::size_t i = 0; i < kMaxForwardedForEntries; ++i) list += ", 127.0.0.1";
        return list;
    }();
    const struct {
        std::string_view name;
        std::string_view peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string_view client;
        std::string_view id; // "" for a generated one
    } cases[] = {
        {"no headers", "127.0.0.1", {}, "127.0.0.1", ""},
        {"untrusted peer",
         "192.0.2.1",
         {{"x-forwarded-for", "203.0.113.9"}, {"x-request-id", "forged"}},
         "192.0.2.1",
         ""},
        {"trusted proxy",
         "127.0.0.1",
         {{"x-forwarded-for", "203.0.113.9"}, {"x-request-id", "edge-42"}},
         "203.0.113.9",
         "edge-42"},
        {"rightmost untrusted wins",
         "127.0.0.1",
         {{"x-forwarded-for", "6.6.6.6, 203.0.113.9, 10.1.1.1"}},
         "203.0.113.9",
         ""},
        {"every hop trusted",
         "127.0.0.1",
         {{"x-forwarded-for", "10.0.0.5, 10.0.0.6"}},
         "10.0.0.5",
         ""},
        {"two headers read as one list",
         "127.0.0.1",
         {{"x-forwarded-for", "6.6.6.6"}, {"x-forwarded-for", "203.0.113.9"}},
         "203.0.113.9",
         ""},
        {"garbage ends the walk",
         "127.0.0.1",
         {{"x-forwarded-for", "6.6.6.6, junk, 10.0.0.5"}},
         "10.0.0.5",
         ""},
        {"only garbage", "127.0.0.1", {{"x-forwarded-for", "junk"}}, "127.0.0.1", ""},
        {"too many hops", "127.0.0.1", {{"x-forwarded-for", manyHops}}, "127.0.0.1", ""},
        {"IPv6 client", "127.0.0.1", {{"x-forwarded-for", "2001:db8::7"}}, "2001:db8::7", ""},
        {"id with a space", "127.0.0.1", {{"x-request-id", "a b"}}, "127.0.0.1", ""},
        {"id too long",
         "127.0.0.1",
         {{"x-request-id", std::string(kMaxRequestIdBytes + 1, 'a')}},
         "127.0.0.1",
         ""},
        {"id at the limit",
         "127.0.0.1",
         {{"x-request-id", std::string(kMaxRequestIdBytes, 'a')}},
         "127.0.0.1",
         std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")},
    };
    const std::vector<platform::AddressRange> trusted = rangesOf({"127.0.0.1", "10.0.0.0/8"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request;
        request.peer = platform::parseIpAddress(c.peer);
        request.headers = c.headers;
        identifyClient(request, trusted);
        EXPECT_EQ(clientText(request), c.client);
        if (c.id.empty()) {
            EXPECT_EQ(request.requestId.size(), 32U) << request.requestId;
        } else {
            EXPECT_EQ(request.requestId, c.id);
        }
    }
}

TEST(RequestOrigin, NothingIsTrustedByDefault) {
    HttpRequest request;
    request.peer = platform::parseIpAddress("127.0.0.1");
    request.headers = {{"x-forwarded-for", "203.0.113.9"}, {"x-request-id", "forged"}};
    identifyClient(request, {});
    EXPECT_EQ(clientText(request), "127.0.0.1");
    EXPECT_NE(request.requestId, "forged");
}

TEST(RequestOrigin, GeneratedIdsAreDistinctHex) {
    std::set<std::string> ids;
    for (int i = 0; i < 1000; ++i) ids.insert(newRequestId());
    EXPECT_EQ(ids.size(), 1000U);
    for (const std::string& id : ids) {
        ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
}

// What appendJsonString writes parses back to the text, or to the text
// with U+FFFD for each ill-formed UTF-8 sequence; with bytes kept, the
// reader that keeps them gives the text back.
TEST(JsonText, QuotesAnyBytes) {
    const struct {
        std::string_view text;
        std::string_view written;
        std::string_view parsed;
    } cases[] = {
        {"plain", R"("plain")", "plain"},
        {"a\"b\\c", R"("a\"b\\c")", "a\"b\\c"},
        {"line\nnext\ttab\r", R"("line\nnext\ttab\r")", "line\nnext\ttab\r"},
        {"\x1b[2J\x7f\b\f",
         R"("\u001b[2J)"
         "\x7f"
         R"(\b\f")",
         "\x1b[2J\x7f\b\f"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad \xC3 \xFF \xED\xA0\x80",
         "\"bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"",
         "bad \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::string written;
        appendJsonString(written, c.text);
        EXPECT_EQ(written, c.written);
        EXPECT_EQ(parseJson(written).asString(), c.parsed);
        std::string kept;
        appendJsonString(kept, c.text, JsonStrings::Bytes);
        EXPECT_EQ(parseJson(kept, JsonStrings::Bytes).asString(), c.text);
    }
}

} // namespace
} // namespace halvix::server
