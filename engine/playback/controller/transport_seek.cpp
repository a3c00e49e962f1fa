#include "engine/playback/controller/transport_seek.h"
#include "engine/foundation/logger.h"

#include "engine/audio/core/buffered_stream.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
constexpr uint32_t kSeekPollFastMs = 5;
constexpr uint32_t kSeekPollSlowMs = 50;
}  // namespace

TransportSeek::TransportSeek(TransportParts parts, TransportPipeline& pipeline, EventLoop& loop)
    : state_(parts.state),
      settings_(parts.settings),
      observers_(parts.observers),
      buffering_(parts.buffering),
      seeks_(parts.seeks),
      streams_(parts.streams),
      pipeline_(pipeline),
      loop_(loop) {}

void TransportSeek::setPendingSeek(unsigned int ms, const std::string& itemId) {
    uint64_t mark = 0;
    uint32_t streamId = 0;
    std::shared_ptr<Stream> s;
    {
        auto rec = streams_.lock();
        s = StreamSlots::positionStream(*rec);
    }
    auto m = pipeline_.mixer();
    if (s && m) {
        auto handle = m->getInputTimeline(s);
        if (handle) {
            auto pos = m->getProducedMediaPosition(handle);
            if (pos.status != MediaPositionLookup::kFound)
                pos = m->getSubmittedMediaPosition(handle);
            if (pos.status == MediaPositionLookup::kFound) {
                mark = pos.tag;
                streamId = s->id;
            }
        }
    }
    seeks_.record(ms, itemId, mark, streamId);
}

void TransportSeek::handleSeek(Event& event) {
    const uint32_t current = seeks_.generation();
    if (event.generation != current) {
        logInfo(kTag, "SEEK: stale (gen %u vs %u), dropping", event.generation, current);
        return;
    }
    // A newer seek has replaced this one's record and follows with its own event; carrying
    // this one out under the newer sequence number would let its completion release the
    // newer seek early.
    unsigned int pendingMs = 0;
    if (seeks_.pending(&pendingMs) && pendingMs != event.positionMs) {
        logInfo(kTag, "SEEK: superseded by a newer seek, dropping %u ms", event.positionMs);
        return;
    }
    std::shared_ptr<Stream> stream;
    bool uiTrackOpening = false;
    const std::string uiId = pipeline_.uiItemId();
    {
        auto rec = streams_.lock();
        uiTrackOpening = rec->openingStream && !rec->openingStream->aborted.load() &&
                         !uiId.empty() && rec->openingStream->itemId == uiId;
        // After a crossover has switched the UI, the user seeks in the incoming track.
        if (state_.uiTrackIndex() != state_.mixerTrackIndex())
            stream = rec->nextInput ? rec->nextInput : std::shared_ptr<Stream>(rec->nextStream);
        if (!stream)
            stream =
                rec->currentInput ? rec->currentInput : std::shared_ptr<Stream>(rec->currentStream);
    }
    // Without a stream the pending seek is dropped; one recorded before the stream exists
    // is applied when the stream joins the mixer instead.
    // The stream in the mixer may be the track the user left (or none), while the one
    // shown is still opening: the seek is kept and applied when that stream joins.
    if (uiTrackOpening && (!stream || (!stream->itemId.empty() && stream->itemId != uiId))) {
        logInfo(kTag, "SEEK: item=%s is still opening; seeking it when it joins", uiId.c_str());
        return;
    }
    if (!stream) {
        seeks_.drop();
        return;
    }
    const uint32_t target = event.positionMs;
    observers_.seeked(target);
    finishCrossoverForSeek();
    const uint32_t fade = settings_.seekFadeMs();
    auto m = pipeline_.mixer();
    if (!state_.paused() && fade != 0) {
        seekStreamAsync(stream, target, fade);
        return;
    }
    // Nothing is left to fade into: what the mixer and the device already hold is old
    // audio, dropped so that the first sound after it is the new position. The stream is
    // told first: from then on it gives nothing of the old position, so that the mixer
    // cannot take more of it once its own is dropped.
    if (m) m->rampMasterGain(false, 0);
    seekStreamAsync(stream, target, 0);
    if (m) {
        m->discardBuffered();
        if (auto* backend = m->outputBackend.load()) backend->flush();
        if (!state_.paused()) m->rampMasterGain(true, 0);
    }
}

// A seek during a crossover ends the handover at once: the outgoing track is cut short
// and the incoming one becomes the mixer's track.
void TransportSeek::finishCrossoverForSeek() {
    std::shared_ptr<Stream> outgoing;
    {
        auto rec = streams_.lock();
        if (!rec->crossoverStream) return;
        // The incoming track is the current one from here on, so the outgoing stream's
        // removal is not taken for the end of the track that plays.
        if (rec->nextInput || rec->nextStream) {
            outgoing = std::move(rec->currentInput);
            rec->currentStream = rec->nextStream;
            rec->currentInput =
                rec->nextInput ? rec->nextInput : std::shared_ptr<Stream>(rec->nextStream);
            rec->nextStream.reset();
            rec->nextInput.reset();
        }
    }
    if (outgoing && !outgoing->isStopping()) outgoing->stopWithFade(kCrossoverSeekCutMs);
    pipeline_.alignMixerItemId();
    state_.setMixerTrackIndex(state_.uiTrackIndex());
    if (outgoing) pipeline_.deferStreamDestruction({std::move(outgoing)});
    pipeline_.resetCrossoverState();
}

void TransportSeek::seekStreamAsync(const std::shared_ptr<Stream>& stream, uint32_t targetMs,
                                    uint32_t fadeMs) {
    const uint64_t seq = seeks_.seq();
    if (auto* buffered = dynamic_cast<BufferedStream*>(stream.get())) {
        buffered->setOnSeekComplete(seekCompletion(stream->id));
        buffered->seekAsyncWithFade(targetMs, fadeMs, seq);
        return;
    }
    stream->seek(targetMs, 0, 0);
    handleSeekComplete(seq, 0, stream->id, kSeekMappingRetries);
}

// Runs on the stream's fill thread: it only hands the completion to the loop.
std::function<void(uint64_t, uint64_t)> TransportSeek::seekCompletion(uint32_t streamId) {
    return
        [this, whileAlive = pipeline_.whileAlive(), streamId](uint64_t seq, uint64_t mediaFrame) {
            if (seq == 0) return;
            whileAlive([&] {
                Event e;
                e.type = EventType::SeekComplete;
                e.seekSeq = seq;
                e.seekMark = mediaFrame;
                e.seekStreamId = streamId;
                pipeline_.sendEvent(std::move(e));
            });
        };
}

void TransportSeek::handleSeekComplete(Event& event) {
    handleSeekComplete(event.seekSeq, event.seekMark, event.seekStreamId, kSeekMappingRetries);
}

// The media frame a buffered stream reports is the media generation its seek started; the
// mixer's positions carry the generation of the audio they map to as their mark.
void TransportSeek::handleSeekComplete(uint64_t seq, uint64_t mediaFrame, uint32_t streamId,
                                       int retriesLeft) {
    SeekState::Pending seek;
    if (!seeks_.current(seq, &seek)) return;
    const uint64_t mark = seek.mark;
    const uint32_t markStreamId = seek.streamId;
    const uint32_t targetMs = seek.targetMs;
    const std::string& itemId = seek.itemId;
    std::shared_ptr<Stream> s;
    {
        auto rec = streams_.tryLock();
        if (rec.ownsLock()) s = StreamSlots::positionStream(*rec);
    }
    auto m = pipeline_.mixer();
    if (s && m) {
        const std::string uiId = pipeline_.uiItemId();
        if (!itemId.empty() && itemId != s->itemId && itemId != uiId) {
            seeks_.dropIfSeq(seq);
            return;
        }
        Mixer::QueueDepth depth;
        auto pos = m->getHeardMediaPosition(s, &depth);
        if (depth.source == Mixer::QueueDepth::kNone) pos = m->getSubmittedMediaPosition(s);
        bool mapped = false;
        if (pos.status == MediaPositionLookup::kFound) {
            if (mediaFrame != 0)
                mapped = s->id == streamId && pos.tag >= mediaFrame;
            else
                mapped = markStreamId == 0 || pos.tag != mark || markStreamId != s->id;
        }
        if (mapped) {
            // Until the next position read succeeds, the target is the last one reported.
            pipeline_.rememberPosition(targetMs, s->id);
            seeks_.dropIfSeq(seq);
            return;
        }
    }
    // Said once, as the quick polls run out: a paused restored session waits here for as
    // long as the user leaves it paused.
    if (retriesLeft == 1)
        logInfo(kTag, "Still waiting for post-seek mapping at output (seq=%llu)",
                static_cast<unsigned long long>(seq));
    // A mapping that never shows would hold the position at the target for good: after a
    // bound the pending seek gives way to the real position. Paused or buffering output
    // cannot show it, so that time does not count.
    int next = retriesLeft - 1;
    if (retriesLeft <= 0 && (state_.paused() || buffering_.active())) next = retriesLeft;
    if (next < -kSeekMappingSlowPolls) {
        logWarn(kTag,
                "Post-seek mapping never reached the output (seq=%llu); releasing the position",
                static_cast<unsigned long long>(seq));
        seeks_.dropIfSeq(seq);
        return;
    }
    const uint32_t delay = retriesLeft > 0 ? kSeekPollFastMs : kSeekPollSlowMs;
    loop_.setTimeout(pipeline_.guarded([this, seq, mediaFrame, streamId, next] {
        if (!pipeline_.shuttingDown()) handleSeekComplete(seq, mediaFrame, streamId, next);
    }),
                     delay);
}

uint32_t TransportSeek::applyPendingSeek(const std::shared_ptr<DataSourceDecoderStream>& decoder,
                                         const std::shared_ptr<Stream>& mixerStream, size_t index) {
    auto q = pipeline_.queue();
    const std::string opened = q ? q->getItemIdAt(index) : std::string();
    const std::string uiId = pipeline_.uiItemId();
    SeekState::Pending seek;
    if (seeks_.claimForOpen(opened, uiId, &seek) != SeekState::OpenClaim::Apply) return 0;
    const uint32_t target = seek.targetMs;
    const uint64_t seq = seek.seq;
    logInfo(kTag, "Track %d: seeking to %d/%d ms", static_cast<int>(index),
            static_cast<int>(target), static_cast<int>(decoder ? decoder->getDurationMs() : 0));
    if (target > 0) {
        seekStreamAsync(mixerStream, target, 0);
        if (auto m = pipeline_.mixer())
            if (auto* backend = m->outputBackend.load()) backend->flush();
        return target;
    }
    Event e;
    e.type = EventType::SeekComplete;
    e.seekSeq = seq;
    pipeline_.sendEvent(std::move(e));
    return 0;
}

}  // namespace player
