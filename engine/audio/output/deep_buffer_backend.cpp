/*
 * Plays through a shared stream on the default device and keeps a long queue of rendered float
 * audio ahead of it. One worker thread runs posted tasks, updates the renderer time and pushes
 * blocks: it calls the render callback, writes the result to the queue and records it as
 * submitted. The device thread drains the queue and counts the frames played, which is the clock
 * the worker measures its lead against. After a successful init, start, stop, flush and resume
 * post their queue and position changes to the worker, which runs them in order.
 */
#include "engine/audio/output/deep_buffer_backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/audio/core/lock_free_ring_buffer.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"
#include "platform/linux/audio/device_layer.h"

namespace platform {

namespace {

constexpr const char* kTag = "SBBackend";
constexpr uint32_t kDevicePeriodFrames = 1024;
// The renderer's queue holds a little more than the high lead, within a memory cap.
constexpr double kQueueSeconds = DeepBufferAudioBackend::kHighLeadSeconds + 1.0;
// Counted in samples over all channels. With 8 channels the cap is 2097152 frames, about 2.7 s at
// 768000 Hz, so at high rates it can be the cap that limits the queue.
constexpr uint64_t kQueueMaxSamples = 16u * 1024 * 1024;

}  // namespace

// State shared by three sides: the caller's threads, the worker and the device thread. Flags and
// counters that cross threads are atomic; the plain feeder fields belong to the worker.
struct DeepBufferAudioBackend::Impl {
    DeepBufferAudioBackend* owner = nullptr;
    std::shared_ptr<audio::DeviceLayer> layer;
    Config config;

    // Held while the render callback runs, so setCallback waits for a block in progress. The
    // callback must not call setCallback itself, or it would deadlock.
    std::mutex callbackMutex;
    RenderCallback callback;

    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    // Two gates control pushing. feeding says that playback wants data at all, while requesting
    // follows the lead and switches off when enough audio is queued. pushOnce needs both.
    std::atomic<bool> feeding{false};
    std::atomic<bool> requesting{false};
    // Until this is set the device plays silence and leaves the queue alone, which lets a first
    // lead build up.
    std::atomic<bool> clockStarted{false};
    std::atomic<bool> observing{false};
    std::atomic<bool> flushedWhilePaused{false};

    // The renderer: a shared stream on the default device and the queue it plays from.
    std::unique_ptr<audio::OutputStream> device;
    std::string deviceName;
    std::unique_ptr<LockFreeRingBuffer<float>> queue;
    std::atomic<uint64_t> playedFrames{0};  // renderer clock, in frames played since the restart

    // Feeder state (worker thread).
    uint64_t nextPresentationFrames = 0;
    std::atomic<double> rendererTime{0.0};
    // Frames pushed since the last restart. It is atomic because the latency and queue depth
    // getters can read it while the worker pushes.
    std::atomic<uint64_t> enqueued{0};
    std::vector<float> renderBuffer;

    // The serial worker.
    platform::Thread worker;
    // Guards tasks and quit, the two things the worker's wait condition looks at.
    std::mutex taskMutex;
    std::condition_variable taskCv;
    std::deque<std::function<void()>> tasks;
    bool quit = false;

    uint32_t rate() const { return config.sampleRate; }

    void post(std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(taskMutex);
            tasks.push_back(std::move(task));
        }
        taskCv.notify_all();
    }

    // Must not be called on the worker, which would wait for a task only it can run. The render
    // callback runs there too, so it must not call stop().
    void postAndWait(std::function<void()> task) {
        std::mutex doneMutex;
        std::condition_variable doneCv;
        bool done = false;
        post([&] {
            task();
            // Notifying under the lock keeps the waiter from returning, and so from destroying
            // these locals, before the notification is done.
            std::lock_guard<std::mutex> lock(doneMutex);
            done = true;
            doneCv.notify_all();
        });
        std::unique_lock<std::mutex> lock(doneMutex);
        doneCv.wait(lock, [&] { return done; });
    }

    void wake() { taskCv.notify_all(); }

    // Device thread: plays queued audio while the clock runs, silence otherwise.
    void renderDevice(void* buffer, size_t frames) noexcept {
        auto* out = static_cast<float*>(buffer);
        const size_t samples = frames * config.channels;
        size_t got = 0;
        // While paused or before the clock starts nothing is read, so the played count stands
        // still and the queued audio is kept.
        if (clockStarted.load(std::memory_order_acquire) &&
            !paused.load(std::memory_order_acquire) && queue) {
            got = queue->read(out, samples);
            // Only whole frames are played and counted. If 2048 stereo samples are wanted and 1500
            // arrive, the clock moves by 750 frames and the other 548 samples are silence. An
            // underrun therefore does not push the clock past the audio delivered.
            got -= got % config.channels;
            playedFrames.fetch_add(got / config.channels, std::memory_order_acq_rel);
        }
        if (got < samples) std::memset(out + got, 0, (samples - got) * sizeof(float));
    }

    void stopPlayback() {
        // The clock flag goes down before the queue is cleared, so device callbacks entered later
        // play silence instead of reading.
        clockStarted.store(false, std::memory_order_release);
        requesting.store(false, std::memory_order_release);
        if (queue) queue->clear();
        observing.store(false, std::memory_order_release);
        nextPresentationFrames = 0;
        rendererTime.store(0.0, std::memory_order_release);
        feeding.store(false, std::memory_order_release);
    }

    // Runs on the worker. Pushed and played counts return to zero together because the lead and
    // the latency are differences between them. The clock stays off until pushOnce has built up
    // the first lead.
    void restartPlayback() {
        stopPlayback();
        nextPresentationFrames = 0;
        rendererTime.store(0.0, std::memory_order_release);
        enqueued.store(0, std::memory_order_release);
        playedFrames.store(0, std::memory_order_release);
        feeding.store(true, std::memory_order_release);
        clockStarted.store(false, std::memory_order_release);
        observing.store(true, std::memory_order_release);
        requesting.store(true, std::memory_order_release);
    }

    // The periodic time observer and the lead check that follows it.
    void observe() {
        if (!observing.load(std::memory_order_acquire) || rate() == 0) return;
        rendererTime.store(
            static_cast<double>(playedFrames.load(std::memory_order_acquire)) / rate(),
            std::memory_order_release);
        // With 96000 frames pushed and 24000 played at 48000 Hz the renderer time is 0.5 s and the
        // lead 1.5 s.
        const double lead =
            static_cast<double>(nextPresentationFrames) / rate() - rendererTime.load();
        const bool isRequesting = requesting.load(std::memory_order_acquire);
        const bool want =
            shouldRequest(isRequesting, feeding.load(std::memory_order_acquire), lead);
        if (want != isRequesting) requesting.store(want, std::memory_order_release);
    }

    bool readyForMoreData() const {
        // Room for a full block is demanded before rendering, since the frames rendered are
        // afterwards counted as queued in full.
        return queue && queue->freeSpace() >= static_cast<uint64_t>(kBlockFrames) * config.channels;
    }

    // One turn of the push loop. Returns how long to wait before the next turn (0 = at
    // once), or a negative value when the loop stops until it is asked for data again.
    int64_t pushOnce() {
        if (!feeding.load(std::memory_order_acquire) ||
            !requesting.load(std::memory_order_acquire) ||
            !running.load(std::memory_order_acquire) || paused.load(std::memory_order_acquire) ||
            !readyForMoreData()) {
            return -1;
        }
        if (device && device->isLost()) {
            logError(kTag, "renderer error: %s", "output device lost");
            // Without feeding, later turns end at the check above, and observe() cannot switch
            // requesting back on, until a restart or a resume sets it again.
            feeding.store(false, std::memory_order_release);
            return -1;
        }
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(callbackMutex);
            // The pending render is cleared before each callback so that the frames recorded below
            // are matched with what this callback renders.
            owner->beginPositionedRenderCallback();
            if (!callback) return 1000;
            n = callback(renderBuffer.data(), kBlockFrames);
        }
        // Nothing rendered means nothing is queued or recorded; the loop tries again after 1000
        // microseconds.
        if (n == 0) return 1000;
        n = std::min<size_t>(n, kBlockFrames);
        queue->write(renderBuffer.data(), n * config.channels);
        nextPresentationFrames += n;
        enqueued.fetch_add(n, std::memory_order_acq_rel);
        owner->recordSubmittedFrames(n);
        if (!clockStarted.load(std::memory_order_acquire) &&
            static_cast<double>(nextPresentationFrames) / rate() >= kClockStartSeconds) {
            // The count is zeroed before the flag is released, so the device thread starts
            // counting from 0 once it sees the clock running.
            playedFrames.store(0, std::memory_order_release);
            clockStarted.store(true, std::memory_order_release);
        }
        if (!clockStarted.load(std::memory_order_acquire)) return 0;
        // The wait is half the playing time of a full block. Pushing thus runs at up to twice
        // playing speed, and the lead grows until observe() stops the requests.
        return static_cast<int64_t>(kBlockFrames / 2) * 1000000 / rate();
    }

    // The worker loop. Posted tasks come first, one per turn; the observer and the push run only
    // in turns without a task. The wait ends at the next observer tick at the latest, or earlier
    // when a push is due.
    void run() {
        using clock = std::chrono::steady_clock;
        auto nextTick = clock::now() + std::chrono::milliseconds(kObserverIntervalMs);
        auto nextPush = clock::now();
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(taskMutex);
                auto wakeAt = nextTick;
                if (feeding.load() && requesting.load() && !paused.load() && running.load()) {
                    wakeAt = std::min(wakeAt, nextPush);
                }
                taskCv.wait_until(lock, wakeAt, [&] { return quit || !tasks.empty(); });
                // Tasks still queued at shutdown are run before the thread ends.
                if (quit && tasks.empty()) return;
                if (!tasks.empty()) {
                    task = std::move(tasks.front());
                    tasks.pop_front();
                }
            }
            if (task) {
                task();
                // A task may have restarted or resumed playback, so a push is tried at once
                // instead of at the old time.
                nextPush = clock::now();
                continue;
            }
            const auto now = clock::now();
            if (now >= nextTick) {
                observe();
                nextTick = now + std::chrono::milliseconds(kObserverIntervalMs);
            }
            if (now >= nextPush) {
                const int64_t waitUs = pushOnce();
                // A negative result postpones the push to the next observer tick, where the lead
                // is checked again just before it.
                nextPush = waitUs < 0 ? nextTick : clock::now() + std::chrono::microseconds(waitUs);
            }
        }
    }
};

std::unique_ptr<AudioOutputBackend> DeepBufferAudioBackend::create() {
    return std::make_unique<DeepBufferAudioBackend>();
}

DeepBufferAudioBackend::DeepBufferAudioBackend(std::shared_ptr<audio::DeviceLayer> layer)
    : impl_(std::make_unique<Impl>()) {
    impl_->owner = this;
    impl_->layer = layer ? std::move(layer) : audio::DeviceLayer::system();
}

DeepBufferAudioBackend::~DeepBufferAudioBackend() {
    // Playback is stopped while the worker still runs, because stop() waits for a task on it. The
    // device goes last, after the join, since pushOnce looks at it.
    stop();
    {
        std::lock_guard<std::mutex> lock(impl_->taskMutex);
        impl_->quit = true;
    }
    impl_->wake();
    impl_->worker.join();
    impl_->device.reset();
}

bool DeepBufferAudioBackend::init(const Config& config) {
    Impl& d = *impl_;
    if (d.running.load()) stop();
    // The old stream is released before the queue is replaced further down, because its callback
    // reads from that queue.
    d.device.reset();
    d.config = config;
    // The stream to the renderer is always 32-bit float, whatever the config says.
    d.config.bitsPerSample = 32;
    d.config.isFloat = true;
    d.config.packed24 = d.config.msbAligned24 = false;
    if (config.sampleRate == 0 || config.channels == 0) return false;

    const std::string uid = d.layer->defaultUid();
    audio::DeviceInfo info;
    if (uid.empty() || !d.layer->findDevice(uid, &info)) {
        logError(kTag, "no output device for the renderer");
        return false;
    }
    audio::StreamRequest request;
    request.sampleRate = config.sampleRate;
    request.channels = config.channels;
    request.clientFormat = audio::SampleFormat::Float32;
    request.periodFrames = kDevicePeriodFrames;
    request.exclusive = false;
    request.channelLayout = static_cast<uint8_t>(player::channelLayoutForChannels(config.channels));
    audio::OpenFailure failure;
    d.device = d.layer->open(uid, request, &failure);
    if (!d.device) {
        logError(kTag, "renderer cannot open '%s' at %u Hz / %u ch: %s", info.name.c_str(),
                 config.sampleRate, static_cast<unsigned>(config.channels),
                 failure.message.c_str());
        return false;
    }
    // No resampling happens here, and the renderer clock divides the frames played by the
    // configured rate. A device at another rate would play at the wrong speed, so init fails.
    if (d.device->grant().sampleRate != config.sampleRate) {
        logError(kTag, "renderer device runs at %u Hz, not %u Hz", d.device->grant().sampleRate,
                 config.sampleRate);
        d.device.reset();
        return false;
    }
    d.deviceName = info.name;
    const uint64_t frames =
        std::min<uint64_t>(static_cast<uint64_t>(kQueueSeconds * config.sampleRate),
                           kQueueMaxSamples / config.channels);
    d.queue = std::make_unique<LockFreeRingBuffer<float>>(frames * config.channels, false);
    if (!d.queue->data()) {
        d.device.reset();
        return false;
    }
    d.renderBuffer.assign(static_cast<size_t>(config.channels) * kBlockFrames, 0.0f);
    // The worker outlives stop() and is reused when init runs again.
    if (!d.worker.isRunning()) {
        platform::ThreadConfig threadConfig;
        threadConfig.name = "sample_buffer";
        threadConfig.priority = 5;
        d.worker.start([&d] { d.run(); }, threadConfig);
    }
    return true;
}

void DeepBufferAudioBackend::setCallback(RenderCallback callback) {
    std::lock_guard<std::mutex> lock(impl_->callbackMutex);
    impl_->callback = std::move(callback);
}

bool DeepBufferAudioBackend::start() {
    Impl& d = *impl_;
    if (d.running.load()) return true;
    if (!d.device || !d.queue) return false;
    // The device may run at once, since it plays silence until the clock starts. If it fails to
    // start, no state has changed.
    if (!d.device->start([&d](void* buffer, size_t frames) { d.renderDevice(buffer, frames); }))
        return false;
    d.running.store(true);
    d.paused.store(false);
    d.flushedWhilePaused.store(false);
    d.post([&d] { d.restartPlayback(); });
    return true;
}

void DeepBufferAudioBackend::stop() {
    Impl& d = *impl_;
    if (!d.running.load()) return;
    d.running.store(false);
    d.paused.store(false);
    d.feeding.store(false);
    // The device is stopped before the worker clears the queue. Waiting for that task means no
    // block is being pushed any more when stop() returns.
    if (d.device) d.device->stop();
    d.postAndWait([&d] { d.stopPlayback(); });
}

void DeepBufferAudioBackend::pause() {
    Impl& d = *impl_;
    if (!d.running.load() || d.paused.load()) return;
    // The queue and both counters stay as they are, so resume can continue at the same frame.
    d.paused.store(true);
    d.feeding.store(false);
}

void DeepBufferAudioBackend::resume() {
    Impl& d = *impl_;
    if (!d.running.load() || !d.paused.load()) return;
    d.paused.store(false);
    // What was queued before the pause plays on; only a flush while paused starts afresh.
    if (d.flushedWhilePaused.exchange(false)) {
        d.post([&d] { d.restartPlayback(); });
        return;
    }
    // Posted rather than set directly, so that it takes effect after tasks already waiting.
    d.post([&d] {
        d.feeding.store(true);
        d.requesting.store(true);
    });
}

void DeepBufferAudioBackend::flush() {
    Impl& d = *impl_;
    if (!d.running.load()) return;
    // Cleared at once, so that no further block is started before the posted task runs.
    d.feeding.store(false);
    if (!d.paused.load()) {
        d.post([&d] { d.restartPlayback(); });
        return;
    }
    d.flushedWhilePaused.store(true);
    // While paused, only the queue and the clock are reset. feeding stays off, so the observer
    // does not ask for data at zero lead, and resume does the full restart.
    d.post([&d] {
        d.requesting.store(false);
        d.clockStarted.store(false);
        if (d.queue) d.queue->clear();
        d.nextPresentationFrames = 0;
        d.playedFrames.store(0);
        d.rendererTime.store(0.0);
    });
}

bool DeepBufferAudioBackend::isRunning() const { return impl_->running.load(); }

float DeepBufferAudioBackend::getLatencyMs() const {
    const Impl& d = *impl_;
    if (!d.running.load() || d.rate() == 0) return 0.0f;
    const double block = kBlockFrames * 1000.0 / d.rate();
    const double ahead =
        (static_cast<double>(d.enqueued.load()) / d.rate() - std::max(0.0, d.rendererTime.load())) *
        1000.0;
    // Never less than one block. With 96000 frames pushed at 48000 Hz and a renderer time of 0.5
    // s, the audio ahead amounts to 1500 ms.
    return static_cast<float>(std::max(block, ahead));
}

AudioOutputBackend::QueueDepth DeepBufferAudioBackend::queuedDeviceFrames() const {
    const Impl& d = *impl_;
    // When stopped, one block serves as a nominal depth, marked as a fallback so that it can be
    // told from a measured one.
    if (!d.running.load() || d.rate() == 0) return {kBlockFrames, QueueDepth::kFallback};
    const double t = d.rendererTime.load();
    const double frames = static_cast<double>(d.enqueued.load()) - (t > 0 ? t : 0.0) * d.rate();
    return {frames > 0 ? static_cast<uint64_t>(frames) : 0, QueueDepth::kEstimated};
}

std::string DeepBufferAudioBackend::getDeviceName() const { return "Deep Buffer Output"; }

// The arguments are ignored, because init opens the default device whatever is asked for here.
bool DeepBufferAudioBackend::setOutputDevice(const std::string&, const AudioDeviceFormat*) {
    return true;
}

player::AudioStage DeepBufferAudioBackend::getAudioStage() const {
    const Impl& d = *impl_;
    player::AudioStage stage;
    stage.type = player::kStageOutput;
    player::StageFormat f{d.config.sampleRate, d.config.channels, 32, player::kEncodingFloat32, 0};
    stage.input = f;
    stage.output = f;
    stage.outputApi = "Deep Buffer";
    stage.outputDevice = d.deviceName;
    // This is the block size of the push loop, not the period requested from the device.
    stage.outputBufferFrames = kBlockFrames;
    stage.outputLatencyMs = getLatencyMs();
    stage.outputDeviceRate = static_cast<float>(d.config.sampleRate);
    return stage;
}

const AudioOutputBackend::Config& DeepBufferAudioBackend::getConfig() const {
    return impl_->config;
}

// Two thresholds keep requests from flickering: they stop above the high lead and start again only
// below the low one, and in between the current state holds. Starting also needs feeding, so a
// paused or failed renderer is left alone.
bool DeepBufferAudioBackend::shouldRequest(bool requesting, bool feeding, double leadSeconds) {
    if (requesting && leadSeconds > kHighLeadSeconds) return false;
    if (!requesting && feeding && leadSeconds < kLowLeadSeconds) return true;
    return requesting;
}

bool DeepBufferAudioBackend::isClockStarted() const { return impl_->clockStarted.load(); }
uint64_t DeepBufferAudioBackend::enqueuedFrames() const { return impl_->enqueued.load(); }
double DeepBufferAudioBackend::rendererTimeSeconds() const { return impl_->rendererTime.load(); }

}  // namespace platform
