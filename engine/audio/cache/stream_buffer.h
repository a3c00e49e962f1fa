#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace network {

// The ring behind the memory read-ahead: up to aheadCapacity bytes buffered ahead of the
// reader and up to backCapacity bytes kept behind it, so short backward seeks are served
// from memory. Writes are limited to freeAhead, so kept bytes are never overwritten.
//
// Threads: every member may be called from any thread (one recursive mutex).
class StreamBuffer {
public:
    StreamBuffer(uint64_t aheadCapacity, uint64_t backCapacity);
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    // False when the storage could not be allocated.
    bool allocate();
    void reset(int64_t readOffset);
    // Writes all `length` bytes or nothing (false when more than freeAhead).
    bool write(const uint8_t* data, uint64_t length);
    // Copies up to `length` buffered bytes; they move behind the reader.
    uint64_t read(uint8_t* out, uint64_t length);
    // Moves the reader inside [readOffset - backAvailable, readOffset + available).
    bool seek(int64_t offset);

    uint64_t available() const;
    uint64_t backAvailable() const;
    uint64_t freeAhead() const;
    int64_t readOffset() const;
    uint64_t aheadCapacity() const { return aheadCapacity_; }
    uint64_t backCapacity() const { return backCapacity_; }
    uint64_t capacity() const { return capacity_; }

private:
    void consumeLocked(uint64_t d);
    void recomputeFreeLocked();

    mutable std::recursive_mutex mutex_;
    std::unique_ptr<uint8_t[]> data_;
    uint64_t readPtr_ = 0;
    uint64_t writePtr_ = 0;
    uint64_t backStart_ = 0;
    uint64_t capacity_ = 0;
    uint64_t aheadCapacity_ = 0;
    uint64_t backCapacity_ = 0;
    uint64_t freeAhead_ = 0;
    uint64_t available_ = 0;
    uint64_t backAvailable_ = 0;
    int64_t readOffset_ = 0;
};

}  // namespace network
