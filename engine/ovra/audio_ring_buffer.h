#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace ovra {

// Single-producer, single-consumer ring of interleaved 32-bit float frames.
//
// Threads: write_pointer, contiguous_write_space and advance_write on the producer
// thread; read_pointer, contiguous_read_space and advance_read on the consumer thread;
// frames_available and the totals on either (write_silence is a producer operation). The producer
// keeps its writes within capacity() - frames_available(); the ring does not check.
class AudioRingBuffer {
public:
    // The storage starts as zeros without being written: a ring of seconds of audio made
    // large enough comes from pages the kernel hands out zeroed, which take no memory until
    // a stream arrives and writes them (a receiver nobody sends to holds next to nothing).
    AudioRingBuffer(size_t frames, size_t channels)
        : capacity_(roundUpPow2(frames)),
          channels_(channels),
          storage_(static_cast<float*>(std::calloc(capacity_ * channels, sizeof(float)))) {
        if (!storage_) throw std::bad_alloc();
    }

    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    size_t capacity() const { return capacity_; }
    size_t channels() const { return channels_; }

    float* write_pointer() {
        return storage_.get() +
               (write_index_.load(std::memory_order_relaxed) & (capacity_ - 1)) * channels_;
    }
    // Frames from the write position to the end of the storage, free or not.
    size_t contiguous_write_space() const {
        return capacity_ - (write_index_.load(std::memory_order_relaxed) & (capacity_ - 1));
    }
    size_t advance_write(size_t n) {
        write_index_.fetch_add(n, std::memory_order_release);
        total_written_.fetch_add(n, std::memory_order_relaxed);
        return n;
    }
    // Frames already committed at `position` (counted in frames written), for the producer
    // to write again: null unless all `frames` of them lie at least `margin` frames ahead of
    // the read position and before the write position. A consumer that reads no more than
    // `margin` frames at a time never meets them. `run` is how many of them lie before the
    // end of the storage; the rest begin at rewrite_pointer(position + run, frames - run, ...).
    float* rewrite_pointer(uint64_t position, size_t frames, size_t margin, size_t& run) {
        const uint64_t w = write_index_.load(std::memory_order_relaxed);
        const uint64_t r = read_index_.load(std::memory_order_acquire);
        if (frames == 0 || position < r + margin || position + frames > w) return nullptr;
        const size_t at = static_cast<size_t>(position & (capacity_ - 1));
        run = frames < capacity_ - at ? frames : capacity_ - at;
        return storage_.get() + at * channels_;
    }
    // Zeros n frames in contiguous runs and commits them; like advance_write it does not
    // look at the free space.
    void write_silence(size_t n) {
        while (n > 0) {
            const size_t run = n < contiguous_write_space() ? n : contiguous_write_space();
            float* w = write_pointer();
            for (size_t i = 0; i < run * channels_; ++i) w[i] = 0.0f;
            advance_write(run);
            n -= run;
        }
    }
    uint64_t total_frames_written() const { return total_written_.load(std::memory_order_relaxed); }

    const float* read_pointer() const {
        return storage_.get() +
               (read_index_.load(std::memory_order_relaxed) & (capacity_ - 1)) * channels_;
    }
    uint32_t frames_available() const {
        return static_cast<uint32_t>(write_index_.load(std::memory_order_acquire) -
                                     read_index_.load(std::memory_order_acquire));
    }
    size_t contiguous_read_space() const {
        size_t toEnd = capacity_ - (read_index_.load(std::memory_order_relaxed) & (capacity_ - 1));
        size_t avail = frames_available();
        return toEnd < avail ? toEnd : avail;
    }
    void advance_read(size_t n) {
        read_index_.fetch_add(n, std::memory_order_release);
        total_read_.fetch_add(n, std::memory_order_relaxed);
    }
    uint64_t total_frames_read() const { return total_read_.load(std::memory_order_relaxed); }
    // The most the consumer takes in one read, for a producer that writes frames again
    // (rewrite_pointer): as far ahead of the reader as that, it never meets them.
    void set_reader_chunk(size_t frames) { readerChunk_.store(frames, std::memory_order_relaxed); }
    size_t reader_chunk() const { return readerChunk_.load(std::memory_order_relaxed); }

private:
    static size_t roundUpPow2(size_t n) {
        size_t c = 1;
        while (c < n) c <<= 1;
        return c;
    }

    const size_t capacity_;
    const size_t channels_;
    struct Free {
        void operator()(float* p) const noexcept { std::free(p); }
    };
    const std::unique_ptr<float[], Free> storage_;
    alignas(64) std::atomic<uint64_t> write_index_{0};
    std::atomic<uint64_t> total_written_{0};
    alignas(64) std::atomic<uint64_t> read_index_{0};
    std::atomic<uint64_t> total_read_{0};
    std::atomic<size_t> readerChunk_{2048};
};

}  // namespace ovra
