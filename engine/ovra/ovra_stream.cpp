/*
 * Pulls float audio from a ring, resamples it at the ratio the clock recovery engine gives, and
 * delivers doubles. What one format needs sits in a Pipeline: configuration threads build a new
 * one under configMutex_ and swap it in through the atomic current_, so readFrames() need not take
 * that mutex. The render thread names the pipeline it is using in inUse_, and a replaced one waits
 * in retired_ until it is no longer named there. Relock and target requests cross to the render
 * thread through atomics that readPiece() takes at its start.
 */
#include "engine/ovra/ovra_stream.h"

#include <samplerate.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine/ovra/channel_adapt_rules.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/packet_receiver.h"
#include "engine/ovra/render_log.h"

namespace ovra {

namespace {
// The converter's delay at `ratio`, in input frames: an impulse through a fresh converter of
// the kind, found where its peak comes out. Allocates; off the render thread.
double measureConverterDelay(int type, double ratio) {
    int error = 0;
    SRC_STATE* src = src_new(type, 1, &error);
    if (!src) return 0.0;
    constexpr int kIn = 4096, kAt = 512;
    std::vector<float> in(kIn, 0.0f), out(static_cast<size_t>(kIn * ratio) + 64, 0.0f);
    in[kAt] = 1.0f;
    SRC_DATA d{};
    d.data_in = in.data();
    d.input_frames = kIn;
    d.data_out = out.data();
    d.output_frames = static_cast<long>(out.size());
    d.src_ratio = ratio;
    double delay = 0.0;
    // At least three output frames are needed, because the peak search keeps a neighbour on both
    // sides for the curve fit below.
    if (src_process(src, &d) == 0 && d.output_frames_gen > 2) {
        long peak = 1;
        for (long i = 1; i + 1 < d.output_frames_gen; ++i)
            if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
        const double a = out[peak - 1], b = out[peak], c = out[peak + 1];
        const double den = a - 2 * b + c;
        // The vertex of the parabola through the three points gives the peak to a fraction of a
        // frame: 0.5, 1.0, 0.7 puts it 0.125 after the middle one. A flat triple has no vertex and
        // keeps the whole index.
        const double at = static_cast<double>(peak) + (den != 0 ? 0.5 * (a - c) / den : 0.0);
        // Back to input frames, less the impulse's own position: a peak at output frame 260 with
        // ratio 0.5 is input frame 520, a delay of 8.
        delay = at / ratio - kAt;
    }
    src_delete(src);
    return delay;
}
}  // namespace

// Once published, its playback state is changed by the render thread alone; other threads leave
// requests in atomics instead. It shares ownership of the buffers, so a ring outlives its
// replacement for as long as a read may still use it.
struct OvraStream::Pipeline {
    Config config;
    RenderLogThrottle lines;  // render thread
    std::shared_ptr<ReceiveBuffers> buffers;
    std::shared_ptr<const PacketReceiver> receiver;
    int outputRate = 0;
    int channels = 0;     // converter channels (the sender's)
    int outChannels = 0;  // what readFrames delivers
    // Null when the converter could not be created; reads then give silence.
    SRC_STATE* src = nullptr;
    std::vector<float> input;  // interleaved, `channels` wide
    int inputCapacity = 0;     // frames
    // Frames at the front of `input` that have left the ring but that the converter has not yet
    // taken.
    int buffered = 0;
    // Where in the ring the output has got to, in ring frames: advanced by what the
    // converter generated over the ratio. The converter takes input in gulps and holds a
    // varying part of it, so frames read less frames buffered runs ahead of what was played
    // by up to a few hundred frames, differently in every receiver.
    double played = 0;
    // How far behind its input the converter's output runs (its filter's delay), ring
    // frames: the output is heard as the ring frame played less this.
    double converterDelay = 0;
    // Silence still to play before the converter's output, output frames: the output held
    // back to where the sender's listener is.
    int64_t padding = 0;
    std::vector<float> scratch;  // converter output, kMaxBlockFrames × channels
    ClockRecoveryEngine engine;
    std::function<int64_t()> renderClock;  // fixed for the pipeline's life
    int statusCount = 0;
    // Zero until the first status call works it out from the block size.
    int statusInterval = 0;
    uint32_t ringFullSeen = 0;  // the receiver's count of refused packets, last looked at

    ~Pipeline() {
        if (src) src_delete(src);
    }
};

OvraStream::OvraStream()
    : renderClock_([] {
          return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
      }) {}

OvraStream::~OvraStream() {
    // The last reference is gone, so the render thread cannot be inside any pipeline.
    current_.store(nullptr);
}

// Takes effect with the next pipeline built; a published one keeps the clock it copied.
void OvraStream::set_render_clock(std::function<int64_t()> clock) {
    std::lock_guard<std::mutex> lock(configMutex_);
    renderClock_ = std::move(clock);
}

// Pipelines copy this pointer when built, so a published one keeps its receiver, while
// metadata_snapshot() sees the change at once.
void OvraStream::set_packet_receiver(std::shared_ptr<const PacketReceiver> receiver) {
    std::lock_guard<std::mutex> lock(configMutex_);
    receiver_ = std::move(receiver);
}

// Called with configMutex_ held and never from the render thread, as it allocates and runs a trial
// conversion. An output rate below 1 means the source rate, and an output width below 1 the
// sender's channels.
std::unique_ptr<OvraStream::Pipeline> OvraStream::build(std::shared_ptr<ReceiveBuffers> buffers,
                                                        const Config& c) {
    auto p = std::make_unique<Pipeline>();
    p->config = c;
    p->buffers = std::move(buffers);
    p->receiver = receiver_;
    p->renderClock = renderClock_;
    p->outputRate = c.output_rate < 1 ? c.source_rate : c.output_rate;
    p->channels = std::max(1, c.channels);
    p->outChannels = c.output_channels < 1 ? p->channels : c.output_channels;
    // Milliseconds to frames: 150 ms at 48000 Hz is 7200. The product needs 64 bits, since at
    // 192000 Hz it passes the 32-bit range above about 11 s.
    const int target =
        static_cast<int>(static_cast<int64_t>(c.source_rate) * c.target_delay_ms / 1000);
    p->engine.configure(c.source_rate, p->outputRate, c.period_size, p->channels, target);

    const int type = c.converter_quality == 0   ? SRC_SINC_BEST_QUALITY
                     : c.converter_quality == 1 ? SRC_SINC_MEDIUM_QUALITY
                                                : SRC_SINC_FASTEST;
    int error = 0;
    p->src = src_new(type, p->channels, &error);
    // The pipeline is still returned and published without a converter, so the stream goes on
    // delivering silence of the right shape.
    if (!p->src)
        log("libsamplerate init failed (type=%d ch=%d): %s", type, p->channels,
            src_strerror(error));
    const double rho0 = p->engine.nominal_ratio();
    // Input for 256 output frames with 128 to spare, kept between 256 and 2048: 48000 to 44100 Hz
    // has ratio 0.91875, so 279 + 128 = 407 frames.
    const int a = static_cast<int>(std::ceil(256.0 / rho0));
    p->inputCapacity = a < 128 ? 256 : (a < 1920 ? a + 128 : 2048);
    p->input.assign(static_cast<size_t>(p->inputCapacity) * p->channels, 0.0f);
    p->buffers->ring.set_reader_chunk(static_cast<size_t>(p->inputCapacity));
    // After an output-rate change the ring is an old one, so the position starts from what has
    // already been read out of it.
    p->played = static_cast<double>(p->buffers->ring.total_frames_read());
    // Refusals from before this pipeline must not make its first read throw audio away.
    p->ringFullSeen = p->receiver ? p->receiver->ring_full_count() : 0;
    if (p->src) p->converterDelay = measureConverterDelay(type, rho0);
    p->scratch.assign(static_cast<size_t>(kMaxBlockFrames) * p->channels, 0.0f);
    if (buildLines_.admit("build") != 0)
        log("%d Hz -> %d Hz, %d ch, ratio %.6f, target delay %d frames", c.source_rate,
            p->outputRate, p->channels, rho0, target);
    return p;
}

// Called under configMutex_. A null `next` leaves the last format standing, because readFrames()
// still sizes its silence by the channel count.
void OvraStream::publish(std::unique_ptr<Pipeline> next) {
    if (next) {
        formatRate_.store(static_cast<uint32_t>(next->outputRate));
        formatChannels_.store(next->outChannels);
    }
    // This store has to come before collectLocked(): a pipeline may be freed only once no new read
    // can pick it up. The old one goes to retired_ first, as the render thread may be inside it.
    current_.store(next.get());
    if (live_) retired_.push_back(std::move(live_));
    live_ = std::move(next);
    collectLocked();
}

void OvraStream::collectLocked() {
    // current_ no longer names any retired pipeline; one the render thread announced
    // before that store is still in inUse_, and a later announcement re-checks current_.
    Pipeline* busy = inUse_.load();
    // The single render thread announces one pipeline at a time, so at most one retired pipeline
    // survives a pass. The others are destroyed here, on the caller's thread.
    retired_.erase(
        std::remove_if(retired_.begin(), retired_.end(),
                       [&](const std::unique_ptr<Pipeline>& p) { return p.get() != busy; }),
        retired_.end());
}

void OvraStream::configure(std::shared_ptr<ReceiveBuffers> buffers, const Config& config) {
    std::lock_guard<std::mutex> lock(configMutex_);
    publish(build(std::move(buffers), config));
}

void OvraStream::reconfigure(std::shared_ptr<ReceiveBuffers> buffers, const Config& config) {
    std::lock_guard<std::mutex> lock(configMutex_);
    publish(build(std::move(buffers), config));
    underruns_.store(0);
}

// Later reads give silence. One already under way finishes on the old pipeline, which then waits
// for release_retired() or the next publish.
void OvraStream::detach() {
    std::lock_guard<std::mutex> lock(configMutex_);
    publish(nullptr);
}

void OvraStream::release_retired() {
    std::lock_guard<std::mutex> lock(configMutex_);
    collectLocked();
}

void OvraStream::set_target_delay_ms(int ms) {
    std::lock_guard<std::mutex> lock(configMutex_);
    if (ms <= 0 || !live_) return;
    const int rate = live_->config.source_rate;
    const int next = static_cast<int>(static_cast<int64_t>(ms) * rate / 1000);
    log("target delay: %d → %d frames (%d ms @ %d Hz)", live_->engine.target(), next, ms, rate);
    // Left for the render thread, which owns the engine's target. If several requests come between
    // two reads, the last one wins.
    targetRequest_.store(next);
}

player::AudioFormat OvraStream::getFormat() const {
    player::AudioFormat f;
    f.sampleRate = formatRate_.load();
    f.channels = static_cast<uint8_t>(formatChannels_.load());
    // readFrames() writes doubles.
    f.bitsPerSample = 64;
    return f;
}

// This getter and those below lock so that live_ cannot be replaced and freed while they read it;
// without a pipeline they report zero or false.
int OvraStream::state() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? static_cast<int>(live_->engine.state()) : 0;
}
double OvraStream::heard_ratio() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? live_->engine.heard_ratio() : 0.0;
}
bool OvraStream::device_slope(double& slope) const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ && live_->engine.device_slope(slope);
}
double OvraStream::current_ratio() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? live_->engine.raw_ratio() : 0.0;
}
double OvraStream::nominal_ratio() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? live_->engine.nominal_ratio() : 0.0;
}
double OvraStream::delay_error() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? live_->engine.delay_error() : 0.0;
}
int OvraStream::source_rate() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? live_->config.source_rate : 0;
}
int OvraStream::ring_frames_available() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return live_ ? static_cast<int>(live_->buffers->ring.frames_available()) : 0;
}
StreamMetadata OvraStream::metadata_snapshot() const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return receiver_ ? receiver_->metadata_snapshot() : StreamMetadata{};
}

// Always returns `frames`, filling any shortfall with silence. `out` must be aligned for doubles
// and have room for `frames` times the output channels.
size_t OvraStream::readFrames(uint8_t* out, size_t frames) {
    double* dst = reinterpret_cast<double*>(out);
    Pipeline* p = current_.load();
    for (;;) {
        // Announce first, then look again. If current_ changed in between, the collector may have
        // read inUse_ too early and freed this pipeline, so the newer one is announced instead. If
        // it is unchanged, any later collector finds the announcement. This relies on the default
        // sequentially consistent order of both atomics.
        inUse_.store(p);
        Pipeline* again = current_.load();
        if (again == p) break;
        p = again;
    }
    if (!p) {
        const size_t ch = static_cast<size_t>(formatChannels_.load());
        std::fill(dst, dst + frames * ch, 0.0);
        inUse_.store(nullptr);
        return frames;
    }
    // One clock reading per read; a long read is done in pieces, each timed where it
    // starts in the output. The device holds what it queued beyond this read before it.
    const double renderTime = p->renderClock ? static_cast<double>(p->renderClock()) * 1e-9 : 0.0;
    const int queued = deviceQueue_.load(std::memory_order_relaxed);
    // With 960 frames queued and 480 of them from this read, 480 play before it. A queue of zero
    // or below counts as no latency.
    const double latencyFrames =
        queued > 0
            ? static_cast<double>(std::max<int64_t>(0, queued - static_cast<int64_t>(frames)))
            : 0.0;
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min<size_t>(frames - done, kMaxBlockFrames);
        // A piece starting 4800 frames in is timed 0.1 s later at 48000 Hz. Zero stands for no
        // clock and stays zero for every piece.
        const double at =
            renderTime > 0 ? renderTime + static_cast<double>(done) / p->outputRate : 0.0;
        readPiece(*p, dst + done * p->outChannels, n, at, latencyFrames);
        done += n;
    }
    inUse_.store(nullptr);
    return frames;
}

// Fills exactly `frames` frames, which must not exceed kMaxBlockFrames, the length of scratch.
// Pending requests and ring overflow come first, then the engine's ratio, then its skip or
// alignment, and last the conversion and the mapping to output channels.
size_t OvraStream::readPiece(Pipeline& p, double* out, size_t frames, double renderTime,
                             double latencyFrames) noexcept {
    AudioRingBuffer& ring = p.buffers->ring;
    ClockRecoveryEngine& engine = p.engine;
    const size_t ch = static_cast<size_t>(p.channels);
    const size_t oc = static_cast<size_t>(p.outChannels);
    auto silence = [&] { std::fill(out, out + frames * oc, 0.0); };
    // Drops the input still held, so the played position and the ring's read count agree again.
    auto resetConverter = [&] {
        p.buffered = 0;
        if (p.src) src_reset(p.src);
        p.played = static_cast<double>(ring.total_frames_read());
        p.padding = 0;
    };

    // Exchanging takes each request exactly once; −1 means that no target is pending.
    if (relockRequested_.exchange(false)) engine.relock();
    const int target = targetRequest_.exchange(-1);
    if (target > 0) engine.set_target(target);

    const int64_t avail = ring.frames_available();
    const int64_t capacity = static_cast<int64_t>(ring.capacity());
    // The receiver refuses what the ring cannot hold; a reader back after such a stall
    // starts again from the newest audio rather than play seconds of the past.
    const uint32_t full = p.receiver ? p.receiver->ring_full_count() : 0;
    const bool refused = full != p.ringFullSeen;
    p.ringFullSeen = full;
    // With 300000 frames waiting after a refusal and a target of 7200, 292800 are dropped and 7200
    // kept.
    if (avail > capacity || (refused && avail > engine.target())) {
        const int64_t keep = std::min<int64_t>(capacity, engine.target());
        ring.advance_read(static_cast<size_t>(avail - keep));
        resetConverter();
        engine.relock();
        // process() is not reached on this path, so the engine is told separately of the frames
        // that went out.
        engine.note_rendered_elsewhere(static_cast<int>(frames));
        render_log(p.lines, "ring overflow (%d frames), reset to %d", static_cast<int>(avail),
                   static_cast<int>(ring.frames_available()));
        silence();
        return frames;
    }
    RenderReading reading;
    // Input held for the converter has left the ring but is not played yet, so it counts towards
    // the fill.
    reading.fill = static_cast<int>(avail) + p.buffered;
    // Where the output is heard to have got to: the converter's delay behind what it took,
    // and the silence still to come before it.
    const double previous = engine.smoothed_ratio() > 0 ? engine.smoothed_ratio() : 1.0;
    reading.consumed = p.played - p.converterDelay - static_cast<double>(p.padding) / previous;
    reading.time = renderTime;
    reading.latencyFrames = latencyFrames;
    // Repeated on each read because every pipeline starts with its own engine, while these values
    // belong to the stream and outlast a rebuild.
    engine.know_heard_ratio(knownHeardRatio_.load(std::memory_order_relaxed));
    if (deviceSlopeKnown_.load(std::memory_order_acquire))
        engine.know_device_slope(knownDeviceSlope_.load(std::memory_order_relaxed));
    const double ratio = engine.process(reading, static_cast<int>(frames), p.buffers->queue);
    // Zero means play nothing yet: the ring is left unread and can fill up, and the converter
    // starts clean when a ratio comes.
    if (ratio == 0.0) {
        silence();
        resetConverter();
        statusLine(p, static_cast<int>(avail), frames);
        return frames;
    }
    // Skipped frames are never converted, so the played position has to be moved past them by
    // hand.
    const int skip = engine.take_skip();
    if (skip > 0) {
        const int64_t n = std::min<int64_t>(skip, ring.frames_available());
        ring.advance_read(static_cast<size_t>(n));
        p.played += static_cast<double>(n);
    }
    if (const int64_t align = engine.take_align(); align != 0) {
        // Moved to where the sender's listener is, from a fresh converter: the input it held
        // is dropped with it (counted), what is still missing dropped from the ring or, ahead,
        // waited out in silence.
        const double at = p.played - static_cast<double>(p.padding) / previous;
        resetConverter();
        // With 10000 played, 10300 read from the ring and an alignment of 500, the goal is 10500
        // and 200 more frames are dropped. An alignment of 100 gives −200, which is waited out as
        // 200 times the ratio output frames.
        const int64_t n = std::llround(at + static_cast<double>(align) - p.played);
        if (n > 0) {
            const int64_t d = std::min<int64_t>(n, ring.frames_available());
            ring.advance_read(static_cast<size_t>(d));
            p.played += static_cast<double>(d);
        } else if (n < 0) {
            p.padding = std::llround(static_cast<double>(-n) * ratio);
        }
    }

    float* scratch = p.scratch.data();
    size_t produced = 0;
    bool underrun = false;
    // Padding may take the whole block; the conversion loop is then not entered.
    if (p.padding > 0) {
        const size_t k = static_cast<size_t>(std::min<int64_t>(p.padding, frames));
        std::fill(scratch, scratch + k * ch, 0.0f);
        p.padding -= static_cast<int64_t>(k);
        produced = k;
    }
    while (produced < frames) {
        // Several passes may be needed, since a contiguous run ends where the ring's storage wraps
        // round.
        while (p.buffered < p.inputCapacity) {
            const size_t run = std::min<size_t>(ring.contiguous_read_space(),
                                                static_cast<size_t>(p.inputCapacity - p.buffered));
            if (run == 0) break;
            std::memcpy(p.input.data() + static_cast<size_t>(p.buffered) * ch, ring.read_pointer(),
                        run * ch * sizeof(float));
            ring.advance_read(run);
            p.buffered += static_cast<int>(run);
        }
        // Nothing left in ring or input: counted once for this piece, and what was already
        // produced is kept. The engine decides whether the converter must start afresh.
        if (p.buffered == 0) {
            underruns_.fetch_add(1);
            std::fill(scratch + produced * ch, scratch + frames * ch, 0.0f);
            if (engine.report_underrun(static_cast<int>(frames - produced))) resetConverter();
            produced = frames;
            underrun = true;
            break;
        }
        engine.note_data();
        if (!p.src) break;
        SRC_DATA d{};
        d.data_in = p.input.data();
        d.input_frames = p.buffered;
        d.data_out = scratch + produced * ch;
        d.output_frames = static_cast<long>(frames - produced);
        d.end_of_input = 0;
        d.src_ratio = ratio;
        if (src_process(p.src, &d) != 0) break;
        const int used = static_cast<int>(d.input_frames_used);
        // The converter may leave input untaken: of 407 frames with 300 used, 107 move to the
        // front. The two areas can overlap, hence memmove.
        if (used > 0 && used < p.buffered)
            std::memmove(p.input.data(), p.input.data() + static_cast<size_t>(used) * ch,
                         static_cast<size_t>(p.buffered - used) * ch * sizeof(float));
        p.buffered -= used;
        produced += static_cast<size_t>(d.output_frames_gen);
        // Back to ring frames: 441 generated at ratio 0.91875 are 480 frames of the ring.
        p.played += static_cast<double>(d.output_frames_gen) / ratio;
        // Without progress on either side another pass would do the same again, so the loop ends
        // here and the rest becomes silence.
        if (used == 0 && d.output_frames_gen == 0) break;
    }
    if (!underrun && produced < frames)
        std::fill(scratch + produced * ch, scratch + frames * ch, 0.0f);
    // Each output channel picks its source channel by rule, so the sender's width and the mixer's
    // may differ.
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < oc; ++c)
            out[f * oc + c] = static_cast<double>(scratch[f * ch + source_channel_for(c, ch)]);
    statusLine(p, static_cast<int>(avail), frames);
    return frames;
}

// Logs about every 30 s, counted in pieces: 480 frames at 48000 Hz make 3000 calls. The interval
// is fixed by the first block's size, so later blocks of another size shift the spacing.
void OvraStream::statusLine(Pipeline& p, int avail, size_t frames) noexcept {
    if (frames == 0) return;
    if (p.statusInterval == 0)
        p.statusInterval =
            std::max<int>(1, static_cast<int>(p.outputRate * 30LL / static_cast<int64_t>(frames)));
    if (++p.statusCount < p.statusInterval) return;
    p.statusCount = 0;
    const ClockRecoveryEngine& e = p.engine;
    const int rate = p.config.source_rate >= 1 ? p.config.source_rate : p.outputRate;
    const double err = rate >= 1 ? e.delay_error() * 1000.0 / rate : 0.0;
    const double fill = rate >= 1 ? (avail + p.buffered) * 1000.0 / rate : 0.0;
    const double debt = p.outputRate > 0 ? e.phase_debt() * 1000.0 / p.outputRate : 0.0;
    // These placeholders stay when there is no receiver or no valid timestamp.
    char phase[96] = "phase=--  net=--  anchor=--";
    char heard[48] = "";
    char alt[48] = "";
    int missing = 0, dropped = 0;
    if (p.receiver) {
        missing = p.receiver->packets_missing();
        dropped = p.receiver->packets_dropped();
        const PhaseStats s = p.receiver->phase_stats();
        if (s.timestampValid && s.receiveNs != 0)
            std::snprintf(phase, sizeof phase, "phase=%.1fms  net=%.1fms  anchor=%.0fms",
                          s.receiveMinusSender / 1e6, s.receiveMinusSenderMinusDelay / 1e6,
                          (s.receiveNs - s.anchorReceiveNs) / 1e6);
        if (p.receiver->alt_source_packets() > 0)
            std::snprintf(alt, sizeof alt, "  alt_src=%d (%d distinct)",
                          p.receiver->alt_source_packets(), p.receiver->alt_source_distinct());
    }
    if (rate >= 1) {
        const int q = deviceQueue_.load();
        // What is heard lags by the fill plus the device's queue: 150 ms of fill and 960 queued
        // frames at 48000 Hz read as 170 ms. A negative queue adds nothing and is marked.
        const double queued = q >= 1 && p.outputRate > 0 ? q * 1000.0 / p.outputRate : 0.0;
        std::snprintf(heard, sizeof heard, "  heard=%.0fms%s", fill + queued,
                      q < 0 ? "(nodev)" : "");
    }
    render_log(
        p.lines,
        "%s ratio=%.6f err=%+.2fms fill=%.0fms debt=%.0fms underruns=%d missing=%d dropped=%d  "
        "%s%s%s",
        recovery_state_name(static_cast<int>(e.state())), e.raw_ratio(), err, fill, debt,
        underruns_.load(), missing, dropped, phase, heard, alt);
}

}  // namespace ovra
