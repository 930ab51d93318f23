#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace halvix {

using Sha256Digest = std::array<unsigned char, 32>;

// Each byte as two lowercase hexadecimal digits.
[[nodiscard]] std::string toLowerHex(std::string_view bytes);
// The same into `out`, which has room for twice as many characters.
void writeLowerHex(std::span<const unsigned char> bytes, char* out);
// A digest as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string digestHex(const Sha256Digest& digest);
// `byteCount` bytes from OpenSSL's cryptographically secure generator, as
// lowercase hexadecimal.
[[nodiscard]] std::string randomHex(std::size_t byteCount);
// Fills `out` from the same generator.
void randomBytes(unsigned char* out, std::size_t count);
// Equal lengths and equal bytes, with every byte pair examined however
// early a difference lies, so timing reveals nothing about where it is.
[[nodiscard]] bool constantTimeEquals(std::string_view a, std::string_view b);
// HMAC-SHA-256 (RFC 2104) of `message` under `key`.
[[nodiscard]] Sha256Digest hmacSha256(std::string_view key, std::string_view message);

// SHA-256 through OpenSSL with a digest context kept for reuse: the
// password hash takes twelve thousand of them per call.
class Sha256 {
public:
    Sha256();

    [[nodiscard]] Sha256Digest digest(std::string_view bytes);

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const;
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> context_;
};

} // namespace halvix
