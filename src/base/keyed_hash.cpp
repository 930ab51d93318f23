#include "base/keyed_hash.hpp"

#include "platform/random.hpp"

#include <bit>
#include <cstring>

namespace halvix {
namespace {

// Eight bytes as a little-endian word.
std::uint64_t loadWord(const char* bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

// The last 0 to 7 bytes as a little-endian word.
std::uint64_t loadTail(const char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = count; i > 0; --i) {
        word = (word << 8) | static_cast<unsigned char>(bytes[i - 1]);
    }
    return word;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    // One compression round per word.
    void absorb(std::uint64_t word) {
        v3 ^= word;
        round();
        v0 ^= word;
    }
};

const SipKey& processKey() {
    static const SipKey key = [] {
        SipKey drawn;
        platform::fillSecureRandom(&drawn, sizeof drawn);
        return drawn;
    }();
    return key;
}

} // namespace

std::uint64_t sipHash13(const SipKey& key, std::string_view bytes) {
    // The key over the words of "somepseudorandomlygeneratedbytes".
    SipState state{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
                   key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
    const std::size_t whole = bytes.size() & ~std::size_t{7};
    for (std::size_t at = 0; at < whole; at += 8) state.absorb(loadWord(bytes.data() + at));
    // The last word carries the length's low byte on top.
    state.absorb((static_cast<std::uint64_t>(bytes.size()) << 56) |
                 loadTail(bytes.data() + whole, bytes.size() - whole));
    state.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) state.round();
    return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::size_t keyedHash(std::string_view text) {
    return static_cast<std::size_t>(sipHash13(processKey(), text));
}

} // namespace halvix
