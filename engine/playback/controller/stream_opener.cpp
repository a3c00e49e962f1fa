#include "engine/playback/controller/stream_opener.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include "engine/audio/decode/decoder_stream_rules.h"
#include "engine/foundation/logger.h"
#include "engine/playback/transitions/crossfade_schedule.h"

namespace player {

namespace {
constexpr const char* kTag = "PlaybackController";
thread_local bool tl_onOpenThread = false;
}  // namespace

StreamOpener::StreamOpener(Config config) : config_(std::move(config)) {}

void StreamOpener::open(std::shared_ptr<DataSourceDecoderStream> stream, uint32_t generation) {
    auto threads = threads_;
    {
        std::lock_guard<std::mutex> lock(threads->mutex);
        ++threads->active;
    }
    // The thread reaches the owner only through the config's callbacks, each under the
    // owner's life guard; the opener itself may be gone by the time it runs them.
    // The stream travels in the outcome and this thread keeps no reference: the owner
    // releases what it does not take on its reaper, so a streaming source's teardown never
    // runs on the loop.
    std::thread([config = config_, stream, generation, threads]() mutable {
        pthread_setname_np(pthread_self(), "stream-open");
        tl_onOpenThread = true;
        // The last reference to the stream is dropped before the thread counts as done.
        struct Done {
            std::shared_ptr<DataSourceDecoderStream>& stream;
            Threads& threads;
            ~Done() {
                stream.reset();
                std::lock_guard<std::mutex> lock(threads.mutex);
                --threads.active;
                threads.idle.notify_all();
            }
        } done{stream, *threads};
        bool stale = false;
        const bool alive = config.whileAlive([&] {
            if (config.generation() == generation) return;
            stale = true;
            logInfo(kTag, "openStreamAsync: gen %u stale before open, skipping", generation);
            if (config.shuttingDown()) return;
            Outcome out;
            out.generation = generation;
            out.itemId = stream->itemId;
            out.failed = std::move(stream);
            config.opened(std::move(out));
        });
        if (!alive || stale) return;
        const bool ok = stream->open();
        config.whileAlive([&] {
            if (config.shuttingDown()) return;
            const bool aborted = stream->aborted.load();
            if (!ok)
                logInfo(kTag, "Async open failed for item=%s%s", stream->itemId.c_str(),
                        aborted ? " (aborted)" : "");
            Outcome out;
            out.generation = generation;
            out.itemId = stream->itemId;
            if (ok && !aborted)
                out.opened = std::move(stream);
            else
                out.failed = std::move(stream);
            config.opened(std::move(out));
        });
    }).detach();
}

void StreamOpener::waitIdle() {
    // Torn down from an open thread itself (it held the last reference): that one is
    // still counted.
    const int self = tl_onOpenThread ? 1 : 0;
    std::unique_lock<std::mutex> lock(threads_->mutex);
    if (!threads_->idle.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return threads_->active <= self; }))
        logWarn(kTag, "%d stream opens still running at teardown", threads_->active - self);
}

std::shared_ptr<DataSourceDecoderStream> StreamOpener::buildChain(
    std::shared_ptr<DataSourceDecoderStream> stream, const Mixer* mixer, uint8_t dsdFilter,
    uint8_t resamplerQuality) {
    if (!mixer || !stream) return stream;
    return player::buildEffectChain(std::move(stream), mixer->getFormat(), dsdFilter,
                                    resamplerQuality);
}

void StreamOpener::buildScheduledChain(const std::shared_ptr<DataSourceDecoderStream>& stream,
                                       Mixer* m, uint8_t dsdFilter, uint8_t resamplerQuality) {
    if (!m || !stream) return;
    std::shared_ptr<DataSourceDecoderStream> previous;
    int64_t offset = 0;
    for (const auto& in : m->getInputs()) {
        if (in.stream != stream) continue;
        previous = std::dynamic_pointer_cast<DataSourceDecoderStream>(in.anchor.lock());
        offset = in.offsetFrames;
    }
    const AudioFormat mixerFormat = m->getFormat();
    uint64_t phase = 0;
    // Only a join at the previous track's exact end continues its run; crossfades and joins
    // at a guessed end keep their own.
    const bool gapless =
        previous && offset > 0 && static_cast<uint64_t>(offset) == previous->getDurationSamples() &&
        continuingPhase(*previous, *stream, mixerFormat, dsdFilter, resamplerQuality, phase);
    if (!gapless) {
        buildChain(stream, m, dsdFilter, resamplerQuality);
        return;
    }
    player::buildEffectChain(stream, mixerFormat, dsdFilter, resamplerQuality, &phase);
    const uint64_t lead = stream->chainLeadFrames();
    bool moved = lead > 0 && lead <= static_cast<uint64_t>(offset) &&
                 m->updateInputOffset(stream, offset - static_cast<int64_t>(lead));
    if (moved && !previous->keepTail()) {
        m->updateInputOffset(stream, offset);
        moved = false;
    }
    if (!moved) {
        logInfo(kTag,
                "Gapless join keeps a resampler of its own (the previous track's end "
                "has gone by)");
        buildChain(stream, m, dsdFilter, resamplerQuality);
        return;
    }
    logInfo(kTag,
            "Gapless join continues the previous track's resampling (phase %llu, lead-in "
            "%llu frames)",
            static_cast<unsigned long long>(phase), static_cast<unsigned long long>(lead));
}

int64_t StreamOpener::offsetForLeadIn(const std::shared_ptr<Stream>& next, int64_t planOffset) {
    auto* buffered = dynamic_cast<BufferedStream*>(next.get());
    const uint64_t lead = buffered ? buffered->chainLeadFrames() : 0;
    if (planOffset == kJoinAtEnd || lead == 0 || static_cast<uint64_t>(planOffset) < lead)
        return planOffset;
    return planOffset - static_cast<int64_t>(lead);
}

}  // namespace player
