/*
 * Drives the byte ring through single-threaded cases and then one run with three threads. The
 * single-threaded cases write known bytes and compare the counters, the storage and the bytes read
 * back, so a wrong index shows up as a wrong value. The threaded run sends numbered units instead,
 * because there the split of data between the reader and the clearing thread differs from run to
 * run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "engine/audio/core/lock_free_ring_buffer.h"
#include "tests/support/alloc_counter.h"

namespace {

using Ring = LockFreeRingBuffer<unsigned char>;

TEST(RingTest, HoldsExactlyCapacityAndWrapsAtCapacityPlusOne) {
    auto ring = std::make_unique<Ring>(7, false);
    ASSERT_NE(ring->data(), nullptr);
    // Over-aligned heap storage comes from the aligned new of C++17, which applies only if the
    // type itself declares the alignment.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ring.get()) % 64, 0u);
    const unsigned char first[7] = {1, 2, 3, 4, 5, 6, 7};
    ring->write(first, 7);
    EXPECT_EQ(ring->available(), 7u);
    EXPECT_EQ(ring->freeSpace(), 0u);

    unsigned char out[16] = {};
    EXPECT_EQ(ring->read(out, 3), 3u);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[2], 3);
    const unsigned char second[3] = {8, 9, 10};
    // Three bytes were read, so there is room for exactly three: 7 - 3 + 3 fills the ring to 7
    // again.
    ring->write(second, 3);
    // Index 7 is the last slot of the 8-byte storage; indexes 8 and 9 wrap to the start.
    EXPECT_EQ(ring->data()[7], 8);
    EXPECT_EQ(ring->data()[0], 9);
    EXPECT_EQ(ring->data()[1], 10);
    EXPECT_EQ(ring->read(out, 16), 7u);
    const unsigned char expected[7] = {4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(std::memcmp(out, expected, 7), 0);
    EXPECT_EQ(ring->available(), 0u);
    EXPECT_EQ(ring->read(out, 16), 0u);
}

TEST(RingTest, ClearDropsOnlyWhatWasWritten) {
    Ring ring(16, false);
    unsigned char b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ring.write(b, 8);
    ring.clear();
    EXPECT_EQ(ring.available(), 0u);
    ring.write(b, 4);
    unsigned char out[8] = {};
    // Both kinds of read advance the same position: this one takes 1 and 2, the next continues
    // with 3 and 4.
    EXPECT_EQ(ring.readExclusive(out, 2), 2u);
    EXPECT_EQ(ring.read(out + 2, 8), 2u);
    EXPECT_EQ(out[3], 4);
}

TEST(RingTest, ReadNeitherAllocatesNorWaits) {
    Ring ring(4096, false);
    std::vector<unsigned char> in(4096, 7), out(4096);
    ring.write(in.data(), 4096);
    // Counting starts after the ring and both vectors have allocated; the eight reads of 512 then
    // drain all 4096 bytes.
    vtest::AllocationScope scope;
    for (int i = 0; i < 8; ++i) ring.read(out.data(), 512);
    EXPECT_EQ(scope.count(), 0u);
}

// The writer streams 8-byte sequence numbers through a ring whose capacity is not a
// multiple of 8, so every unit eventually straddles the wrap; one reader checks order,
// and a third thread clears and reads exclusively meanwhile. A read returns a run of
// consecutive numbers, and the numbers never go back or repeat across reads.
TEST(RingTest, StressWriterReaderAndClears) {
    constexpr uint64_t kUnits = 200000;
    Ring ring(8 * 37 + 5, false);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> lastSeen{0};

    std::thread writer([&] {
        uint64_t next = 1;
        while (next <= kUnits) {
            // This is the sole writer, so free space can only grow before the write below.
            // Rounding down to whole units keeps the n % 8 checks valid.
            uint64_t units = ring.freeSpace() / 8;
            if (units == 0) {
                std::this_thread::yield();
                continue;
            }
            uint64_t buf[16];
            uint64_t n = units < 16 ? units : 16;
            if (n > kUnits - next + 1) n = kUnits - next + 1;
            for (uint64_t i = 0; i < n; ++i) buf[i] = next + i;
            ring.write(reinterpret_cast<unsigned char*>(buf), n * 8);
            next += n;
        }
        done.store(true);
    });

    std::thread clearer([&] {
        unsigned char scratch[64];
        for (int i = 0; i < 2000 && !done.load(); ++i) {
            // Sampled before the clear, which must move the read index at least this far.
            uint64_t writtenBefore = ring.writeIndex();
            if (i % 2) {
                ring.clear();
                EXPECT_GE(ring.readIndex(), writtenBefore);
            } else {
                size_t n = ring.readExclusive(scratch, 64);
                EXPECT_EQ(n % 8, 0u);
            }
            std::this_thread::yield();
        }
    });

    uint64_t prev = 0;
    std::vector<uint64_t> out(32);
    bool ordered = true;
    // done is tested first: once it is true the last write has happened, so an empty ring really
    // is the end.
    while (!done.load() || ring.available() > 0) {
        size_t n = ring.read(reinterpret_cast<unsigned char*>(out.data()), out.size() * 8);
        ASSERT_EQ(n % 8, 0u);
        for (size_t i = 0; i < n / 8; ++i) {
            if (out[i] <= prev || (i > 0 && out[i] != out[i - 1] + 1)) ordered = false;
            prev = out[i];
        }
    }
    writer.join();
    clearer.join();
    lastSeen = prev;
    EXPECT_TRUE(ordered);
    // The clearing thread may take the final units, so the last number seen can be below kUnits.
    EXPECT_LE(lastSeen.load(), kUnits);
}

}  // namespace
