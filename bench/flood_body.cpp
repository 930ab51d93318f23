// Writes a JSON object of keys to standard output, for the HTTP flood
// benchmark: `halvix_flood_body colliding|random COUNT`. The colliding keys
// all share one std::hash value; the random ones have the same length.
#include "support/colliding_keys.hpp"

#include <cstdlib>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: halvix_flood_body colliding|random COUNT\n";
        return 2;
    }
    const std::string_view kind = argv[1];
    const auto count = static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10));
    const auto keys = kind == "colliding" ? halvix::test::stdHashCollidingKeys(count)
                                          : halvix::test::randomKeys(count);
    std::cout << halvix::test::jsonObjectOf(keys);
    return 0;
}
