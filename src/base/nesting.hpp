#pragma once

namespace halvix {

// One level of a recursive descent over outside input (JSON, template
// directives), counted in `depth` for its lifetime. With `limit` levels
// open already, `fail` (which throws) runs instead, so no input nests
// deeper than the stack allows.
class NestingLevel {
public:
    template <typename Fail>
    NestingLevel(int& depth, int limit, Fail&& fail) : depth_(depth) {
        if (depth_ >= limit) fail();
        ++depth_;
    }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    int& depth_;
};

} // namespace halvix
