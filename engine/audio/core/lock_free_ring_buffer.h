#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// Logs that a ring could not get its storage (tag "LockFreeRingBuffer").
void logRingAllocationFailure(size_t bytes, bool largeMemory);

// A single-producer, single-consumer ring of T with a clear that any thread may call.
//
// Threads: write() only on the one writer thread, read() only on the one reader thread,
// clear() and readExclusive() on any thread. The reader never waits: a clear or an
// exclusive read spins until a read in progress has finished its copy, never the
// reverse. available() and freeSpace() are safe anywhere (a snapshot).
//
// The indexes only grow; element i lives at i mod (capacity + 1).
template <typename T>
class alignas(64) LockFreeRingBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    LockFreeRingBuffer(uint64_t capacity, bool largeMemory)
        : capacity_(capacity), largeMemory_(largeMemory) {
        size_t bytes = static_cast<size_t>(capacity + 1) * sizeof(T);
        data_ = static_cast<T*>(std::malloc(bytes));
        if (!data_) reportAllocationFailure(bytes, largeMemory);
    }
    ~LockFreeRingBuffer() { std::free(data_); }
    LockFreeRingBuffer(const LockFreeRingBuffer&) = delete;
    LockFreeRingBuffer& operator=(const LockFreeRingBuffer&) = delete;

    // The owner checks this: a ring whose storage could not be allocated is unusable.
    T* data() const { return data_; }
    uint64_t capacity() const { return capacity_; }
    bool largeMemory() const { return largeMemory_; }

    uint64_t available() const {
        uint64_t r = readIndex_.load(std::memory_order_seq_cst);
        uint64_t w = writeIndex_.load(std::memory_order_acquire);
        return w > r ? w - r : 0;
    }
    uint64_t freeSpace() const { return capacity_ - available(); }
    uint64_t readIndex() const { return readIndex_.load(std::memory_order_acquire); }
    uint64_t writeIndex() const { return writeIndex_.load(std::memory_order_acquire); }

    // Writer thread. The caller limits n to freeSpace().
    void write(const T* src, size_t n) {
        if (!data_ || n == 0) return;
        uint64_t w = writeIndex_.load(std::memory_order_relaxed);
        copyIn(w, src, n);
        writeIndex_.store(w + n, std::memory_order_release);
    }

    // Reader thread. Returns the elements copied; 0 while a clear runs.
    size_t read(T* dst, size_t want) {
        if (!data_ || clearing_.load(std::memory_order_seq_cst)) return 0;
        readerActive_.exchange(true, std::memory_order_seq_cst);
        size_t n = 0;
        if (!clearing_.load(std::memory_order_seq_cst)) n = consume(dst, want);
        readerActive_.store(false, std::memory_order_release);
        return n;
    }

    // Any thread: drops everything written so far. Bytes written afterwards are kept.
    void clear() {
        ExclusiveReader guard(*this);
        readIndex_.store(writeIndex_.load(std::memory_order_acquire), std::memory_order_release);
    }

    // Any thread but the reader: reads as the reader would, while the reader is kept out
    // (its reads return 0 meanwhile). Lets another thread take audio out of the ring
    // without two readers overlapping.
    size_t readExclusive(T* dst, size_t want) {
        if (!data_) return 0;
        ExclusiveReader guard(*this);
        return consume(dst, want);
    }

private:
    // Shuts the reader out for its lifetime; one holder at a time.
    class ExclusiveReader {
    public:
        explicit ExclusiveReader(LockFreeRingBuffer& ring) : ring_(ring) {
            while (ring_.clearLock_.exchange(true, std::memory_order_acquire)) {
            }
            ring_.clearing_.exchange(true, std::memory_order_seq_cst);
            while (ring_.readerActive_.load(std::memory_order_seq_cst)) {
            }
        }
        ~ExclusiveReader() {
            ring_.clearing_.store(false, std::memory_order_seq_cst);
            ring_.clearLock_.store(false, std::memory_order_release);
        }

    private:
        LockFreeRingBuffer& ring_;
    };

    size_t consume(T* dst, size_t want) {
        uint64_t r = readIndex_.load(std::memory_order_relaxed);
        uint64_t w = writeIndex_.load(std::memory_order_acquire);
        uint64_t avail = w > r ? w - r : 0;
        size_t n = static_cast<size_t>(avail < want ? avail : want);
        if (n == 0) return 0;
        copyOut(r, dst, n);
        // Sequentially consistent, so that a writer that announces it waits for space and
        // then looks at the read index, and this reader that moves the index and then
        // looks for a waiter, cannot both miss each other.
        readIndex_.store(r + n, std::memory_order_seq_cst);
        return n;
    }

    void copyIn(uint64_t index, const T* src, size_t n) {
        const uint64_t slots = capacity_ + 1;
        size_t pos = static_cast<size_t>(index % slots);
        size_t first = static_cast<size_t>(slots - pos) < n ? static_cast<size_t>(slots - pos) : n;
        std::memcpy(data_ + pos, src, first * sizeof(T));
        if (n > first) std::memcpy(data_, src + first, (n - first) * sizeof(T));
    }
    void copyOut(uint64_t index, T* dst, size_t n) const {
        const uint64_t slots = capacity_ + 1;
        size_t pos = static_cast<size_t>(index % slots);
        size_t first = static_cast<size_t>(slots - pos) < n ? static_cast<size_t>(slots - pos) : n;
        std::memcpy(dst, data_ + pos, first * sizeof(T));
        if (n > first) std::memcpy(dst + first, data_, (n - first) * sizeof(T));
    }

    static void reportAllocationFailure(size_t bytes, bool largeMemory) {
        logRingAllocationFailure(bytes, largeMemory);
    }

    // Each group on a cache line of its own, so that the writer's and the reader's
    // index stores do not bounce one line between their cores.
    alignas(64) T* data_ = nullptr;
    uint64_t capacity_;
    bool largeMemory_;
    alignas(64) std::atomic<uint64_t> readIndex_{0};
    alignas(64) std::atomic<uint64_t> writeIndex_{0};
    alignas(64) std::atomic<bool> readerActive_{false};
    std::atomic<bool> clearing_{false};
    std::atomic<bool> clearLock_{false};
};
