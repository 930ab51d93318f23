#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvix {

// The hash scopes index names by. Most names fit in one machine word: their
// hash is the word's bytes times an odd constant, a bijection, so equal
// hashes and equal lengths mean equal names and the bytes need no
// comparison. Longer names use FNV-1a. Only the empty name hashes to 0.
[[nodiscard]] inline std::size_t hashName(std::string_view name) {
    if (name.size() <= sizeof(std::uint64_t)) {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < name.size(); ++i) {
            word |= std::uint64_t{static_cast<unsigned char>(name[i])} << (8 * i);
        }
        return static_cast<std::size_t>(word * 0x9E3779B97F4A7C15ULL);
    }
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
}

} // namespace halvix
