#include "base/number_text.hpp"
#include "base/text.hpp"

#include <limits>
#include <stdexcept>

namespace halvix {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

UnsignedPrefix readUnsigned32Prefix(std::string_view text) {
    constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
    std::size_t pos = 0;
    while (pos < text.size() && isCSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos == text.size() || !isDigit(text[pos])) throw std::invalid_argument("stoul");

    std::uint64_t magnitude = 0;
    for (; pos < text.size() && isDigit(text[pos]); ++pos) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        if (magnitude > kMax32) throw std::out_of_range("stoul");
    }
    const std::uint64_t value = negative ? (kMax32 + 1 - magnitude) & kMax32 : magnitude;
    return {static_cast<std::uint32_t>(value), pos};
}

} // namespace halvix
