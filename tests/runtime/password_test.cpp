/*
 * Pins the stored form of password hashes, the key derivation behind it and the helpers for random
 * text, comparison and HMAC. A stored hash carries its own round count and salt, so verification
 * can derive the key again from the text alone. Fixed reference values guard the derivation: if
 * its results changed, hashes stored earlier would stop verifying.
 */
#include "runtime/crypto.hpp"
#include "runtime/password.hpp"

#include "support/script.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace halvix {
namespace {

using test::errorOf;

TEST(Password, HashHasTheStoredForm) {
    const std::string first = hashPassword("secret");
    const std::string second = hashPassword("secret");
    // Five fields split by dollar signs, with 32 hex digits of salt and 64 of digest.
    const std::regex form(R"(halvix\$sha256\$12000\$[0-9a-f]{32}\$[0-9a-f]{64})");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    // The prefix halvix$sha256$12000$ is 20 characters long, so the salt fills 20 to 51 and the
    // digest starts at 53. A new salt for each call makes the digests differ for one password.
    EXPECT_NE(first.substr(20, 32), second.substr(20, 32));
    EXPECT_NE(first.substr(53), second.substr(53));
}

TEST(Password, KnownDerivation) {
    // Reference values from Python's hashlib.
    EXPECT_EQ(deriveKey("pw", "salt", 0), "pw:salt");
    // One round already turns the starting text pw:salt into 64 hex digits.
    EXPECT_EQ(deriveKey("pw", "salt", 1),
              "7f8544c2ca57bf19e11ef9e08eaea23b35747b450826057147e3e90db5943cdb");
    EXPECT_EQ(deriveKey("pw", "salt", 3),
              "69766e3cca00a2cc1eccc2c3993b21da6b082f5183e3eb24da8a6bdf14653884");
    EXPECT_TRUE(verifyPassword(
        "p",
        "halvix$sha256$12000$s$5d74285b98fa78765f42fce3d9049acc0b263f42c2d2b15508a921a6852bab62"));
}

TEST(Password, Verifies) {
    const std::string stored = hashPassword("p");
    std::string upper = stored;
    // Only the digest, from position 53 on, is changed to upper case.
    for (std::size_t i = 53; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    const std::string one = "halvix$sha256$1$abc$" + deriveKey("pw", "abc", 1);
    // Comparison is case-sensitive. A digest made of decimal digits only would be unchanged by
    // upper-casing and would still verify, so that row computes its expected result. The row with
    // " +1" shows that a leading space and a plus sign are accepted in the round count. With 0
    // rounds the derived key is the plain text pw:salt.
    const struct {
        std::string_view password;
        std::string stored;
        bool expected;
    } cases[] = {
        {"p", stored, true},
        {"p ", stored, false},
        {"q", stored, false},
        {"p", upper, upper == stored},
        {"p", "sha256$12000$a$b", false},
        {"p", "halvix$sha256$12000$abc", false},
        {"p", "halvix$sha256$12000", false},
        {"pw", "halvix$sha256$0$salt$pw:salt", true},
        {"pw", "halvix$sha256$0$salt$pw:salt2", false},
        {"pw", one, true},
        {"pw", "halvix$sha256$ +1$abc$" + deriveKey("pw", "abc", 1), true},
        {"pw", "halvix$sha256$10000001$abc$x", false},
        {"pw", "halvix$sha256$4294967295$abc$x", false},
        {"pw", "halvix$sha256$-1$abc$x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(verifyPassword(c.password, c.stored), c.expected);
    }
    // A round count that cannot be converted throws instead of returning false. 4294967296 is one
    // more than the largest 32-bit unsigned value, which the table above still answers with false.
    EXPECT_EQ(errorOf([] { (void)verifyPassword("p", "halvix$sha256$x$s$d"); }), "stoul");
    EXPECT_EQ(errorOf([] { (void)verifyPassword("p", "halvix$sha256$$s$d"); }), "stoul");
    EXPECT_EQ(errorOf([] { (void)verifyPassword("p", "halvix$sha256$4294967296$s$d"); }), "stoul");
}

TEST(Crypto, HexRandomAndComparison) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string.
    EXPECT_EQ(toLowerHex(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
    const std::string token = randomHex(16);
    // Each of the 16 bytes becomes two digits.
    EXPECT_EQ(token.size(), 32U);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(randomHex(16), token);
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    // A common start is not enough; the lengths must agree too.
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    EXPECT_TRUE(constantTimeEquals("", ""));
}

// RFC 4231 test cases 1, 2 and 6 (a key longer than the block is hashed).
TEST(Crypto, HmacSha256) {
    const struct Case {
        std::string key;
        std::string message;
        std::string_view expected;
    } cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Sha256Digest mac = hmacSha256(c.key, c.message);
        // The digest is viewed as characters because toLowerHex takes text; its 32 bytes give 64
        // digits.
        EXPECT_EQ(toLowerHex({reinterpret_cast<const char*>(mac.data()), mac.size()}), c.expected);
    }
}

} // namespace
} // namespace halvix
