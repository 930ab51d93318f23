#include "runtime/password.hpp"

#include "base/number_text.hpp"
#include "runtime/crypto.hpp"

namespace halvix {
namespace {

constexpr std::size_t kHexDigestSize = 64;

} // namespace

std::string deriveKey(std::string_view password, std::string_view salt, std::uint32_t count) {
    const std::string suffix = ":" + std::string(password) + ":" + std::string(salt);
    std::string key = std::string(password) + ":" + std::string(salt);
    if (count == 0) return key;

    Sha256 sha;
    // From the second round on, the input is the 64-digit key followed by
    // the same suffix: rewrite the key in place instead of rebuilding it.
    std::string input = key + suffix;
    // 64 places for digits, then the suffix; the size stays fixed, so each round overwrites
    // exactly the digits of the round before.
    std::string buffer(kHexDigestSize, '\0');
    buffer += suffix;
    writeLowerHex(sha.digest(input), buffer.data());
    // Round 0 ran above, so a count of 1 skips the loop.
    for (std::uint32_t round = 1; round < count; ++round) {
        writeLowerHex(sha.digest(buffer), buffer.data());
    }
    buffer.resize(kHexDigestSize);
    return buffer;
}

std::string hashPassword(std::string_view password) {
    const std::string salt = randomHex(kPasswordSaltBytes);
    return std::string(kPasswordHashPrefix) + std::to_string(kPasswordHashRounds) + "$" + salt +
           "$" + deriveKey(password, salt, kPasswordHashRounds);
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    if (!stored.starts_with(kPasswordHashPrefix)) return false;
    // The prefix holds '$' itself, so the search for the count's end starts past it.
    const std::size_t countEnd = stored.find('$', kPasswordHashPrefix.size());
    if (countEnd == std::string_view::npos) return false;
    const std::size_t saltEnd = stored.find('$', countEnd + 1);
    if (saltEnd == std::string_view::npos) return false;

    const std::string_view countText =
        stored.substr(kPasswordHashPrefix.size(), countEnd - kPasswordHashPrefix.size());
    // "-1" wraps to 4294967295 here, which the limit below then refuses.
    const std::uint32_t count = readUnsigned32Prefix(countText).value;
    if (count > kMaxPasswordHashRounds) return false;
    const std::string_view salt = stored.substr(countEnd + 1, saltEnd - countEnd - 1);
    const std::string_view digest = stored.substr(saltEnd + 1);
    return constantTimeEquals(deriveKey(password, salt, count), digest);
}

} // namespace halvix
