/*
 * Holds a sliding window of a file in one circular array, with unread bytes ahead of the reader
 * and already read ones behind it. write adds at the front, read and forward seeks move bytes from
 * the unread part to the kept part, and a backward seek moves them back. allocate must succeed
 * before data can pass; reset then empties the window and places it at a new file offset. Unread
 * and kept bytes together never exceed the capacity.
 */
#include "engine/audio/cache/stream_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace network {

StreamBuffer::StreamBuffer(uint64_t aheadCapacity, uint64_t backCapacity)
    : capacity_(aheadCapacity + backCapacity),
      aheadCapacity_(aheadCapacity),
      backCapacity_(backCapacity),
      freeAhead_(aheadCapacity) {}

bool StreamBuffer::allocate() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A zero capacity is refused, which also keeps the modulo operations below from dividing by
    // zero.
    if (capacity_ == 0) return false;
    data_.reset(new (std::nothrow) uint8_t[capacity_]);
    if (!data_) return false;
    // reset takes the same mutex again, which works because it is recursive.
    reset(0);
    return true;
}

void StreamBuffer::reset(int64_t readOffset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    readPtr_ = writePtr_ = backStart_ = 0;
    freeAhead_ = aheadCapacity_;
    available_ = backAvailable_ = 0;
    readOffset_ = readOffset;
}

void StreamBuffer::recomputeFreeLocked() {
    // A backward seek can push available_ past the ahead capacity: with 8 ahead and 4 kept,
    // seeking back 4 gives 12. Free space is then 0 instead of an unsigned wrap.
    freeAhead_ = available_ >= aheadCapacity_ ? 0 : aheadCapacity_ - available_;
}

bool StreamBuffer::write(const uint8_t* data, uint64_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!data_ || length > freeAhead_) return false;
    // freeAhead never exceeds the room left by the kept bytes, so this cannot overrun them.
    uint64_t done = 0;
    while (done < length) {
        // Each pass stops at the end of the array: with capacity 12 and writePtr_ 10, 5 bytes go
        // in as 2 and then 3 from index 0.
        const uint64_t n = std::min(length - done, capacity_ - writePtr_);
        std::memcpy(data_.get() + writePtr_, data + done, n);
        writePtr_ = (writePtr_ + n) % capacity_;
        done += n;
    }
    available_ += length;
    recomputeFreeLocked();
    return true;
}

// The caller holds the lock and passes d no greater than available_.
void StreamBuffer::consumeLocked(uint64_t d) {
    readPtr_ = (readPtr_ + d) % capacity_;
    readOffset_ += static_cast<int64_t>(d);
    available_ -= d;
    backAvailable_ += d;
    // The oldest kept bytes are given up first: with room for 4, 3 kept and 3 consumed, backStart_
    // moves on by 2 and 4 remain.
    if (backAvailable_ > backCapacity_) {
        const uint64_t excess = backAvailable_ - backCapacity_;
        backStart_ = (backStart_ + excess) % capacity_;
        backAvailable_ = backCapacity_;
    }
    recomputeFreeLocked();
}

uint64_t StreamBuffer::read(uint8_t* out, uint64_t length) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!data_) return 0;
    const uint64_t take = std::min(length, available_);
    uint64_t done = 0;
    while (done < take) {
        const uint64_t n = std::min(take - done, capacity_ - readPtr_);
        std::memcpy(out + done, data_.get() + readPtr_, n);
        // Moves readPtr_ as well, so the next pass continues from the wrapped position.
        consumeLocked(n);
        done += n;
    }
    return take;
}

bool StreamBuffer::seek(int64_t offset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!data_) return false;
    // The offset just past the last buffered byte is outside the window, so seeking there fails
    // and leaves the reader where it was.
    if (offset >= readOffset_ && offset < readOffset_ + static_cast<int64_t>(available_)) {
        consumeLocked(static_cast<uint64_t>(offset - readOffset_));
        return true;
    }
    if (offset < readOffset_ && offset >= readOffset_ - static_cast<int64_t>(backAvailable_)) {
        const auto d = static_cast<uint64_t>(readOffset_ - offset);
        // Capacity is added before subtracting so the unsigned value cannot go below zero:
        // position 1 back by 3 in 12 gives 10.
        readPtr_ = (readPtr_ + capacity_ - d) % capacity_;
        readOffset_ -= static_cast<int64_t>(d);
        available_ += d;
        backAvailable_ -= d;
        recomputeFreeLocked();
        return true;
    }
    return false;
}

uint64_t StreamBuffer::available() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return available_;
}
uint64_t StreamBuffer::backAvailable() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return backAvailable_;
}
uint64_t StreamBuffer::freeAhead() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return freeAhead_;
}
int64_t StreamBuffer::readOffset() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return readOffset_;
}

}  // namespace network
