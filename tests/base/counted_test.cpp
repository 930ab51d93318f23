#include "base/counted.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvix {
namespace {

// Counts its own destruction, for a type held in a cell.
struct Tracked {
    explicit Tracked(int& destroyed) : destroyed_(destroyed) {}
    ~Tracked() { ++destroyed_; }
    int& destroyed_;
};

class Base : public RefCounted {
public:
    explicit Base(int& destroyed) : destroyed_(destroyed) {}
    ~Base() override { ++destroyed_; }

private:
    int& destroyed_;
};

class Derived final : public Base {
public:
    using Base::Base;
};

// Lives outside any Ref; only counts how often its last reference went.
class Resident final : public RefCounted {
public:
    mutable int released = 0;

private:
    void lastReferenceGone() const noexcept override { ++released; }
};

// Lives as long as the test that makes it: never counted, never freed.
class Forever final : public RefCounted {
public:
    Forever() : RefCounted(Lifetime::Program) {}
};

TEST(Ref, CountsReferencesAndFreesWithTheLast) {
    int destroyed = 0;
    Ref<Tracked> first = makeRef<Tracked>(destroyed);
    EXPECT_EQ(first.use_count(), 1);
    {
        const Ref<Tracked> copy = first;
        EXPECT_EQ(first.use_count(), 2);
        EXPECT_EQ(copy.get(), first.get());
        EXPECT_TRUE(copy == first);
    }
    EXPECT_EQ(first.use_count(), 1);
    Ref<Tracked> moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(first.use_count(), 0);
    EXPECT_EQ(first.get(), nullptr);
    EXPECT_EQ(moved.use_count(), 1);
    EXPECT_EQ(destroyed, 0);
    moved.reset();
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(moved);
}

TEST(Ref, AssignmentReleasesWhatWasHeld) {
    int destroyed = 0;
    Ref<Tracked> held = makeRef<Tracked>(destroyed);
    const Ref<Tracked> other = makeRef<Tracked>(destroyed);
    held = other;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(other.use_count(), 2);
    held = held;
    EXPECT_EQ(other.use_count(), 2);
    held = nullptr;
    EXPECT_EQ(other.use_count(), 1);
}

TEST(Ref, ConvertsToItsBaseSharingOneCount) {
    int destroyed = 0;
    Ref<Derived> derived = makeRef<Derived>(destroyed);
    Derived* const object = derived.get();
    Ref<Base> copied = derived;
    EXPECT_EQ(derived.use_count(), 2);
    EXPECT_EQ(copied.get(), object);
    Ref<Base> moved = std::move(derived);
    EXPECT_FALSE(derived);
    EXPECT_EQ(moved.use_count(), 2);
    moved.reset();
    EXPECT_EQ(destroyed, 0);
    // The last reference, held as the base, destroys the object.
    copied.reset();
    EXPECT_EQ(destroyed, 1);
}

TEST(Ref, AnObjectMayDecideWhatItsLastReferenceDoes) {
    Resident resident;
    {
        const Ref<Resident> first(&resident);
        const Ref<Resident> second = first;
        EXPECT_EQ(first.use_count(), 2);
    }
    EXPECT_EQ(resident.released, 1);
    const Ref<Resident> again(&resident);
    EXPECT_EQ(again.use_count(), 1);
}

TEST(Ref, ProgramLongObjectsAreNeitherCountedNorFreed) {
    Forever forever;
    long untouched = 0;
    {
        const Ref<Forever> first(&forever);
        untouched = first.use_count();
        const Ref<Forever> second = first;
        EXPECT_EQ(second.use_count(), untouched);
    }
    const Ref<Forever> last(&forever);
    EXPECT_EQ(last.use_count(), untouched);
    // Counted as held from elsewhere by whoever asks.
    EXPECT_GT(untouched, 1'000'000);
}

TEST(Ref, CountsStayExactWhenThreadsShareAnObject) {
    const Ref<std::string> shared = makeRef<std::string>("shared");
    constexpr int kThreads = 4;
    constexpr int kCopies = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < kCopies; ++i) {
                const Ref<std::string> copy = shared;
                ASSERT_EQ(copy->size(), 6U);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(shared.use_count(), 1);
}

} // namespace
} // namespace halvix
