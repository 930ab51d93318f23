#include "base/keyed_hash.hpp"

#include "support/colliding_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace halvix {
namespace {

// SipHash-1-3 of the messages 00, 00 01, 00 01 02, ... (0 to 63 bytes)
// under the key 00 01 ... 0f, as the reference implementation lays out its
// SipHash-2-4 vectors; these are the ones Rust's core library checks its
// SipHasher13 against (library/core/tests/hash/sip.rs).
constexpr std::array<std::uint64_t, 64> kSipHash13Vectors = {
    0xabac0158050fc4dcULL, 0xc9f49bf37d57ca93ULL, 0x82cb9b024dc7d44dULL, 0x8bf80ab8e7ddf7fbULL,
    0xcf75576088d38328ULL, 0xdef9d52f49533b67ULL, 0xc50d2b50c59f22a7ULL, 0xd3927d989bb11140ULL,
    0x369095118d299a8eULL, 0x25a48eb36c063de4ULL, 0x79de85ee92ff097fULL, 0x70c118c1f94dc352ULL,
    0x78a384b157b4d9a2ULL, 0x306f760c1229ffa7ULL, 0x605aa111c0f95d34ULL, 0xd320d86d2a519956ULL,
    0xcc4fdd1a7d908b66ULL, 0x9cf2689063dbd80cULL, 0x8ffc389cb473e63eULL, 0xf21f9de58d297d1cULL,
    0xc0dc2f46a6cce040ULL, 0xb992abfe2b45f844ULL, 0x7ffe7b9ba320872eULL, 0x525a0e7fdae6c123ULL,
    0xf464aeb267349c8cULL, 0x45cd5928705b0979ULL, 0x3a3e35e3ca9913a5ULL, 0xa91dc74e4ade3b35ULL,
    0xfb0bed02ef6cd00dULL, 0x88d93cb44ab1e1f4ULL, 0x540f11d643c5e663ULL, 0x2370dd1f8c21d1bcULL,
    0x81157b6c16a7b60dULL, 0x4d54b9e57a8ff9bfULL, 0x759f12781f2a753eULL, 0xcea1a3bebf186b91ULL,
    0x2cf508d3ada26206ULL, 0xb6101c2da3c33057ULL, 0xb3f47496ae3a36a1ULL, 0x626b57547b108392ULL,
    0xc1d2363299e41531ULL, 0x667cc1923f1ad944ULL, 0x65704ffec8138825ULL, 0x24f280d1c28949a6ULL,
    0xc2ca1cedfaf8876bULL, 0xc2164bfc9f042196ULL, 0xa16e9c9368b1d623ULL, 0x49fb169c8b5114fdULL,
    0x9f3143f8df074c46ULL, 0xc6fdaf2412cc86b3ULL, 0x7eaf49d10a52098fULL, 0x1cf313559d292f9aULL,
    0xc44a30dda2f41f12ULL, 0x36fae98943a71ed0ULL, 0x318fb34c73f0bce6ULL, 0xa27abf3670a7e980ULL,
    0xb4bcc0db243c6d75ULL, 0x23f8d852fdb71513ULL, 0x8f035f4da67d8a08ULL, 0xd89cd0e5b7e8f148ULL,
    0xf6f4e6bcf7a644eeULL, 0xaec59ad80f1837f2ULL, 0xc3b2f6154b6694e0ULL, 0x9d199062b7bbb3a8ULL,
};

// Enough to fill one bucket of std::unordered_map for good.
constexpr std::size_t kFloodKeys = 3000;

TEST(KeyedHash, SipHash13MatchesTheReferenceVectors) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    std::string message;
    for (std::size_t length = 0; length < kSipHash13Vectors.size(); ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(sipHash13(key, message), kSipHash13Vectors[length]);
        message += static_cast<char>(length);
    }
}

// The keys that put every entry of a std::unordered_map into one bucket
// spread over a keyed map as any keys would.
TEST(KeyedHash, SpreadsKeysThatCollideUnderStdHash) {
    const std::vector<std::string> keys = test::stdHashCollidingKeys(kFloodKeys);
    std::unordered_map<std::string, std::size_t> plain;
    KeyedMap<std::size_t> keyed;
    std::unordered_set<std::size_t> hashes;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        plain.emplace(keys[i], i);
        keyed.emplace(keys[i], i);
        hashes.insert(keyedHash(keys[i]));
    }
    EXPECT_EQ(plain.bucket_size(plain.bucket(keys.front())), kFloodKeys);
    EXPECT_EQ(hashes.size(), kFloodKeys);
    std::size_t fullest = 0;
    for (std::size_t bucket = 0; bucket < keyed.bucket_count(); ++bucket) {
        fullest = std::max(fullest, keyed.bucket_size(bucket));
    }
    EXPECT_LE(fullest, 12U); // a uniform hash fills none past about 8
    for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(keyed.find(keys[i])->second, i);
}

// The key is drawn once, however many threads ask for the first hash.
TEST(KeyedHash, EveryThreadHashesWithTheSameKey) {
    constexpr std::size_t kThreads = 8;
    std::array<std::size_t, kThreads> hashes{};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kThreads; ++i) {
        threads.emplace_back([&hashes, i] { hashes[i] = keyedHash("session_id"); });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::size_t hash : hashes) EXPECT_EQ(hash, hashes.front());
}

} // namespace
} // namespace halvix
