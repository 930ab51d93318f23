#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvix {

// Stored form: "halvix$sha256$" count "$" salt "$" digest, where the salt is
// 32 and the digest 64 lowercase hexadecimal characters.
inline constexpr std::string_view kPasswordHashPrefix = "halvix$sha256$";
inline constexpr std::uint32_t kPasswordHashRounds = 12000;
inline constexpr std::size_t kPasswordSaltBytes = 16;
// Counts above this verify as false: no stored hash needs more, and a
// crafted one must not keep a worker busy for hours.
inline constexpr std::uint32_t kMaxPasswordHashRounds = 10'000'000;

// The stored form of `password` with a fresh random salt.
[[nodiscard]] std::string hashPassword(std::string_view password);
// Whether `password` matches `stored`. Texts that are not in the stored
// form are false; a count that is not a number throws "stoul".
[[nodiscard]] bool verifyPassword(std::string_view password, std::string_view stored);
// `count` rounds of SHA-256 over key ":" password ":" salt, the key
// starting as password ":" salt and becoming each round's hex digest.
[[nodiscard]] std::string deriveKey(std::string_view password, std::string_view salt,
                                    std::uint32_t count);

} // namespace halvix
