#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace player {

// Positioned reads of one track's bytes, whatever part of them is already local.
// readAt returns the bytes placed (> 0), 0 at the end of the data and -1 on failure; it
// may block.
class RandomAccessSource {
public:
    virtual ~RandomAccessSource() = default;

    virtual int64_t readAt(int64_t offset, uint8_t* buffer, size_t length) = 0;
    virtual int64_t size() const = 0;         // -1 while unknown
    virtual int64_t cachedBytes() const = 0;  // length of the local prefix
    virtual bool isFullyCached() const = 0;
    virtual std::string getLastError() const = 0;
    virtual std::string getContentType() const = 0;
    // False once a failed read cannot succeed by trying again (the download has ended
    // without the bytes): a reader then gives up at once instead of retrying.
    virtual bool canRetryRead() const { return true; }
    // Ends the reads that wait now for bytes not yet here (they return -1 and may be tried
    // again): a reader that moved elsewhere must not stay parked on a stalled download.
    // Reads that start later wait as before. Any thread.
    virtual void interruptReads() {}
};

// Shared by the two halves of a streaming source: the memory half writes how full its
// window is, the disk half whether the last read came from a ranged request of its own.
struct SourceReadStatus {
    std::atomic<float> fillRatio{1.0f};
    std::atomic<bool> servedByRangeRead{false};
};

}  // namespace player
