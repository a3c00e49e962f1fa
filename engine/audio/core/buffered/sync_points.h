#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/core/stream.h"

namespace player {

// The points at which a buffered stream calls back: its end, the end of its decoding, a full
// buffer, and one pending media time at a time.
//
// Threads: controlling threads add and re-arm points; the fill thread checks with the lock
// taken; the reader checks with the lock only tried, and a busy lock puts its check off to
// its next read, which also looks at the spans of this one (the deferred spans are the
// reader's own). Callbacks always run outside the lock.
class BufferedSyncPoints {
public:
    static constexpr size_t kMaxSpans = 64;

    // What a check needs of its stream.
    struct Context {
        Stream& stream;
        const std::string& tag;
        const std::atomic<uint64_t>& consumedBytes;
    };

    void add(Stream::SyncType type, std::function<void(Stream*)> callback, uint32_t positionMs);
    // A seek or flush to `ms`: time points after it fire again.
    void rearm(uint32_t ms);
    // Fill thread.
    void check(const Context& context, bool decodeDone, bool bufferFull, const ConsumedSpan* spans,
               size_t count);
    // Reader: never blocks, never allocates.
    void checkFromReader(const Context& context, const ConsumedSpan* spans, size_t count);
    // Reader: a check put off by a busy lock waits for the next read.
    bool deferred() const noexcept { return deferred_; }

private:
    struct Entry {
        Stream::SyncType type = Stream::SYNC_FINISHED;
        std::shared_ptr<std::function<void(Stream*)>> callback;
        uint32_t positionMs = 0;
        bool fired = false;
    };

    void run(const Context& context, std::unique_lock<std::mutex>& lock, bool decodeDone,
             bool bufferFull, const ConsumedSpan* spans, size_t count, bool fromReader);
    void logProgress(const Context& context, const Entry& point) const;

    std::mutex mutex_;
    std::vector<Entry> points_;
    // Reader only.
    ConsumedSpan deferredSpans_[kMaxSpans];
    size_t deferredCount_ = 0;
    bool deferred_ = false;
};

}  // namespace player
