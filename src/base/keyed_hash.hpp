#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvix {

// A SipHash key: bytes 0-7 and 8-15 as little-endian words.
struct SipKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

// SipHash-1-3 (Aumasson and Bernstein, "SipHash: a fast short-input PRF",
// 2012, with one compression and three finalization rounds, as Python's
// and Rust's hash tables use it): whoever does not know the key cannot
// choose inputs that collide.
[[nodiscard]] std::uint64_t sipHash13(const SipKey& key, std::string_view bytes);

// The hash of every table whose keys may come from outside: object
// members, request fields, session values, scope names. SipHash-1-3 under
// one key per process, 128 bits from the system's secure random source
// drawn on first use (from any thread): each run hashes differently, so no
// one can prepare keys that collide.
[[nodiscard]] std::size_t keyedHash(std::string_view text);

// keyedHash for the standard containers; transparent, so a lookup by
// std::string_view or a literal builds no std::string.
struct KeyedHash {
    using is_transparent = void;
    [[nodiscard]] std::size_t operator()(std::string_view text) const { return keyedHash(text); }
};

// A hash map from text that outside input cannot flood.
template <typename Mapped>
using KeyedMap = std::unordered_map<std::string, Mapped, KeyedHash, std::equal_to<>>;

} // namespace halvix
