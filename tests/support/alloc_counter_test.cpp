/*
 * Checks the per-thread scope by exact difference on the test's own thread, and the global scope
 * by a rise caused on another thread.
 */
#include "tests/support/alloc_counter.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Keeps the compiler from eliding a new/delete pair.
void* volatile gSink = nullptr;

void allocateOne() {
    auto p = std::make_unique<int>(1);
    gSink = p.get();
}

TEST(AllocationScope, CountsOnlyTheCallingThread) {
    vtest::AllocationScope scope;
    EXPECT_EQ(scope.count(), 0u);
    std::thread other([] { allocateOne(); });
    other.join();
    const std::size_t afterThread = scope.count();  // std::thread itself allocates here
    auto v = std::make_unique<std::vector<int>>(16);
    gSink = v->data();
    // One allocation for the vector object and one for its buffer of 16 ints.
    EXPECT_EQ(scope.count(), afterThread + 2);
}

TEST(GlobalAllocationScope, SeesOtherThreads) {
    vtest::GlobalAllocationScope scope;
    std::size_t before = 0;
    std::thread other([&] {
        // Read inside the thread, so what constructing std::thread allocated beforehand cannot
        // satisfy the final check.
        before = scope.count();
        allocateOne();
    });
    other.join();
    EXPECT_GT(scope.count(), before);
}

}  // namespace
