#include "engine/playback/playback_controller.h"

// Seeking: the seek event moves the position stream, and its completion releases the
// pending seek once the fill thread has carried it out.

namespace player {

void PlaybackController::handleSeek(Event& event) {
    if (event.generation != openGeneration.load()) return;
    Stream* target = currentSeekTarget();
    std::shared_ptr<DataSourceDecoderStream> stream;
    {
        std::lock_guard<std::mutex> lock(streamMutex);
        if (currentStream && currentStream.get() == target) stream = currentStream;
    }
    // Without an opened stream the pending seek waits for it (startTrack applies it).
    if (!stream) return;
    const uint64_t seq = currentSeekSeq();
    const uint32_t streamId = stream->id;
    // The pending seek keeps answering position queries until the fill thread has landed.
    stream->setOnSeekComplete(seekCompletion(seq, streamId, event.positionMs));
    stream->seekAsyncWithFade(event.positionMs, seekFadeMs.load(), seq);
}

std::function<void(uint64_t, uint64_t)> PlaybackController::seekCompletion(uint64_t seq, uint32_t streamId,
                                                                         uint32_t positionMs) {
    auto life = life_;
    return [this, life, seq, streamId, positionMs](uint64_t doneSeq, uint64_t) {
        std::lock_guard<std::recursive_mutex> lock(life->mutex);
        if (!life->alive || doneSeq != seq) return;
        Event e;
        e.type = EventType::SeekComplete;
        e.seekSeq = seq;
        e.seekStreamId = streamId;
        e.positionMs = positionMs;
        sendEvent(std::move(e));
    };
}

void PlaybackController::handleSeekComplete(Event& event) {
    if (currentSeekSeq() != event.seekSeq) return;
    clearPendingSeekIfSeq(event.seekSeq);
    forEachObserver([&](Observer* o) { o->onSeeked(event.positionMs); });
}

}  // namespace player
