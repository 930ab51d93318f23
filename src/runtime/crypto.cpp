#include "runtime/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace halvix {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Fetched once: an implicit fetch on every digest costs more than the
// digest of a short text.
const EVP_MD* sha256Algorithm() {
    // Initialised once even when threads race here, and kept until the process ends. A failed
    // fetch is kept as null, so later calls throw too.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (algorithm == nullptr) throw std::runtime_error("SHA-256 is not available.");
    return algorithm;
}

} // namespace

void writeLowerHex(std::span<const unsigned char> bytes, char* out) {
    // The high half comes first: 0x2F gives '2', then 'f'.
    for (const unsigned char byte : bytes) {
        *out++ = kHexDigits[byte >> 4];
        *out++ = kHexDigits[byte & 0x0F];
    }
}

std::string toLowerHex(std::string_view bytes) {
    std::string hex(bytes.size() * 2, '\0');
    writeLowerHex({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}, hex.data());
    return hex;
}

std::string digestHex(const Sha256Digest& digest) {
    return toLowerHex({reinterpret_cast<const char*>(digest.data()), digest.size()});
}

void randomBytes(unsigned char* out, std::size_t count) {
    while (count > 0) {
        // RAND_bytes takes an int, so large requests go in chunks of at most 1 MiB: 3000000 bytes
        // take three calls.
        const int chunk = static_cast<int>(std::min<std::size_t>(count, 1 << 20));
        if (RAND_bytes(out, chunk) != 1) {
            throw std::runtime_error("The secure random source failed.");
        }
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

// The text is twice as long as asked in bytes: 16 bytes give 32 digits.
std::string randomHex(std::size_t byteCount) {
    std::string bytes(byteCount, '\0');
    randomBytes(reinterpret_cast<unsigned char*>(bytes.data()), byteCount);
    return toLowerHex(bytes);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Lengths are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Sha256Digest hmacSha256(std::string_view key, std::string_view message) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (HMAC(sha256Algorithm(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA-256 failed.");
    }
    return digest;
}

void Sha256::FreeContext::operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::runtime_error("SHA-256 is not available.");
}

Sha256Digest Sha256::digest(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // The init call resets the context, so nothing of the previous text carries over into this
    // digest.
    if (EVP_DigestInit_ex2(context_.get(), sha256Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1) {
        throw std::runtime_error("SHA-256 failed.");
    }
    return digest;
}

} // namespace halvix
