/*
 * Decides which registered callbacks of a stream are due and calls them on the thread that made
 * the check. Points are kept in one list under a mutex, each with a fired flag that makes it
 * one-shot until a seek or flush re-arms it. A check marks the due points and copies their
 * callbacks while it holds the lock, then releases it and calls them. Time points are matched
 * against the spans of media frames just consumed, the other kinds against flags or the stream's
 * finished state.
 */
#include "engine/audio/core/buffered/sync_points.h"

#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr size_t kMaxCallbacksPerCheck = 16;

// The progress value last logged for a time sync point, shared by every stream so that
// several streams approaching their points do not repeat each other's lines.
std::atomic<int> gLastProgressLogged{-1};

// The span is half-open: one at frame 1000 with 480 frames holds 1000 to 1479, and 1480 belongs to
// the next. The end saturates at the largest value instead of wrapping round.
bool spanHolds(const ConsumedSpan& sp, uint64_t target) {
    uint64_t begin = sp.mediaFrame;
    uint64_t end = begin > ~uint64_t{0} - sp.frames ? ~uint64_t{0} : begin + sp.frames;
    return begin <= target && target < end;
}

}  // namespace

void BufferedSyncPoints::add(Stream::SyncType type, std::function<void(Stream*)> callback,
                             uint32_t positionMs) {
    auto shared = std::make_shared<std::function<void(Stream*)>>(std::move(callback));
    std::lock_guard<std::mutex> lock(mutex_);
    // A pending time point is overwritten, not joined by a second one; fired ones stay in the
    // list, where rearm() can bring them back.
    if (type == Stream::SYNC_TIME) {
        for (auto& p : points_) {
            if (p.type == Stream::SYNC_TIME && !p.fired) {
                p.callback = std::move(shared);
                p.positionMs = positionMs;
                return;
            }
        }
    }
    points_.push_back(Entry{type, std::move(shared), positionMs, false});
}

void BufferedSyncPoints::rearm(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : points_) {
        // Strictly after: with ms = 2000 a fired point at 2000 stays fired and one at 2001 is
        // armed again. Points of the other types are not re-armed.
        if (p.type == Stream::SYNC_TIME && p.positionMs > ms) p.fired = false;
    }
}

void BufferedSyncPoints::check(const Context& context, bool decodeDone, bool bufferFull,
                               const ConsumedSpan* spans, size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    run(context, lock, decodeDone, bufferFull, spans, count, false);
}

void BufferedSyncPoints::checkFromReader(const Context& context, const ConsumedSpan* spans,
                                         size_t count) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The caller's spans are copied because they are looked at only in a later read; the fixed
        // array bounds the copy and needs no allocation.
        for (size_t i = 0; i < count && deferredCount_ < kMaxSpans; ++i)
            deferredSpans_[deferredCount_++] = spans[i];
        deferred_ = true;
        return;
    }
    run(context, lock, false, false, spans, count, true);
}

void BufferedSyncPoints::run(const Context& context, std::unique_lock<std::mutex>& lock,
                             bool decodeDone, bool bufferFull, const ConsumedSpan* spans,
                             size_t count, bool fromReader) {
    auto spanHits = [&](uint64_t target) {
        for (size_t i = 0; i < count; ++i)
            if (spanHolds(spans[i], target)) return true;
        // Only the reader may look at the deferred spans: they are not guarded by the mutex.
        if (fromReader)
            for (size_t i = 0; i < deferredCount_; ++i)
                if (spanHolds(deferredSpans_[i], target)) return true;
        return false;
    };
    // shared_ptr copies, so that collecting the callbacks never allocates.
    std::shared_ptr<std::function<void(Stream*)>> due[kMaxCallbacksPerCheck];
    size_t dueCount = 0;
    const bool finished = context.stream.isFinished();
    const uint32_t rate = context.stream.getFormat().sampleRate;
    for (auto& p : points_) {
        // Once the array is full, the remaining entries stay unfired.
        if (p.fired || dueCount == kMaxCallbacksPerCheck) continue;
        bool fire = false;
        switch (p.type) {
            case Stream::SYNC_FINISHED:
                fire = finished;
                break;
            case Stream::SYNC_DECODE_DONE:
                fire = decodeDone;
                break;
            case Stream::SYNC_BUFFER_FULL:
                fire = bufferFull;
                break;
            case Stream::SYNC_TIME:
                // The media time becomes a frame number: 1500 ms at 44100 Hz is frame 66150. The
                // cast keeps the product in 64 bits; 90000 ms at 48000 Hz gives 4320000000, too
                // large for 32.
                fire = spanHits(static_cast<uint64_t>(rate) * p.positionMs / 1000);
                if (!fire) logProgress(context, p);
                break;
        }
        if (fire) {
            // Set while the lock is held, so that a check on another thread cannot collect the
            // same point.
            p.fired = true;
            due[dueCount++] = p.callback;
        }
    }
    // Released before the calls, so that a callback may add or re-arm points without locking the
    // mutex twice. The copied pointers keep each function alive even if add() replaces it
    // meanwhile.
    lock.unlock();
    if (fromReader) {
        deferredCount_ = 0;
        deferred_ = false;
    }
    for (size_t i = 0; i < dueCount; ++i) {
        if (due[i] && *due[i]) (*due[i])(&context.stream);
    }
}

void BufferedSyncPoints::logProgress(const Context& context, const Entry& p) const {
    const AudioFormat f = context.stream.getFormat();
    const uint64_t targetBytes =
        static_cast<uint64_t>(p.positionMs) * f.sampleRate / 1000 * f.bytesPerFrame();
    // Avoids a division by zero for a point at 0 ms or a format without a rate or frame size.
    if (targetBytes == 0) return;
    const uint64_t consumed = context.consumedBytes.load();
    // For 10 s at 48000 Hz and 4 bytes per frame the target is 1920000 bytes, so 480000 consumed
    // bytes give 25.
    const int progress = static_cast<int>(consumed * 100 / targetBytes);
    switch (progress) {
        case 24:
        case 25:
        case 26:
        case 49:
        case 50:
        case 51:
        case 74:
        case 75:
        case 76:
            if (gLastProgressLogged.exchange(progress) != progress) {
                logDebug(context.tag.c_str(),
                         "SYNC_TIME progress: %d%% (%zu / %zu bytes, target %u ms, stream=%s)",
                         progress, static_cast<size_t>(consumed), static_cast<size_t>(targetBytes),
                         p.positionMs, context.stream.name().c_str());
            }
            break;
        default:
            break;
    }
}

}  // namespace player
