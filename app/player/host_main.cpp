// The player host: it starts the logger and the engine loop on the
// thread "brisken-loop", plays one track through the audio pipeline (a file or URL given on the
// command line, else a short generated tone) on the default output device, or on the
// virtual device where no sound card can be opened, says what it plays, and exits when the
// track has been heard, on SIGINT or SIGTERM, or after --seconds N, within a second of the
// request however starved the stream is. A track it cannot play gets one line saying why;
// the exit status tells "could not play" from "played part of it" (app/player/refusal_rules.h).
// Log lines and FFmpeg's messages go to the log file, and to the terminal with --verbose,
// which also keeps the debug lines.
#include "app/player/host_main.h"

#include "app/cli/program_mode.h"

#include "app/player/playback_pipeline.h"
#include "app/player/refusal_rules.h"
#include "app/player/tone_source.h"
#include "app/player/track_opener.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/disk_cache_source.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/decode/ffmpeg_log.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_redact.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"

#include <malloc.h>
#include <uv.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kTag = "Host";
constexpr double kToneSeconds = 3.0;
constexpr double kToneHz = 440.0;

struct Options {
    long seconds = -1;     // -1: until the track ends or a signal
    std::string track;     // path or http(s) URL; empty: the generated tone
    std::string device;    // output device uid; empty: the default device
    bool verbose = false;  // log lines on the terminal too
};

// After the line that says what was refused: where the whole usage is.
void printHelpPointer(const char* argv0) {
    std::fputs(vorlind::program_mode::helpPointer(argv0).c_str(), stderr);
}

// One positional track; other arguments come in "--key value" pairs, and keys this host
// does not know yet are ignored.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--verbose" || arg == "-v") {
            options.verbose = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) {
            if (!options.track.empty()) {
                std::fprintf(stderr, "vorlind: one track at a time, got '%s' too\n", argv[i]);
                return false;
            }
            options.track = arg;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "vorlind: expected --key value, got '%s'\n", argv[i]);
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--seconds") {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || n < 0 || n > 24L * 3600 * 365) {
                std::fprintf(stderr,
                             "vorlind: --seconds needs a whole number of seconds, got '%s'\n",
                             value);
                return false;
            }
            options.seconds = n;
        } else if (arg == "--device") {
            options.device = value;
        }
    }
    return true;
}

// "$XDG_CACHE_HOME/<app>/audio", else "~/.cache/<app>/audio"; empty when neither is known.
std::string audioCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    std::string base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else if (home && *home) {
        base = std::string(home) + "/.cache";
    } else {
        return {};
    }
    return base + "/" + AudioLogger::kDefaultAppName + "/audio";
}

// What the main thread waits for, set from the loop thread (signals, --seconds) and the
// mixer's fill thread (the track ended). The opener is registered while it exists, so a
// request to quit can end an open or a read that waits for the network.
class HostWake {
public:
    void requestQuit() {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        if (opener_) opener_->abort();
        cv_.notify_all();
    }
    void markFinished() {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        cv_.notify_all();
    }
    void setOpener(vorlind::TrackOpener* opener) {
        std::lock_guard<std::mutex> lock(mutex_);
        opener_ = opener;
        if (opener_ && quit_) opener_->abort();
    }
    bool quit() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return quit_;
    }
    bool finished() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    // Until the track ends or a quit; false on a quit.
    bool waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return finished_ || quit_; });
        return !quit_;
    }
    // Sleeps `ms` unless a quit comes first; false on a quit.
    bool pause(std::chrono::milliseconds ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return !cv_.wait_for(lock, ms, [&] { return quit_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool finished_ = false;
    vorlind::TrackOpener* opener_ = nullptr;
};

// A signal watcher on the loop, freed once libuv has closed it.
struct SignalContext {
    HostWake* wake;
};

uv_signal_t* watchSignal(player::EventLoop& loop, SignalContext& context, int signum) {
    auto* handle = new uv_signal_t;
    uv_signal_init(loop.uvLoop(), handle);
    handle->data = &context;
    uv_signal_start(
        handle,
        [](uv_signal_t* h, int sig) {
            logInfo(kTag, "Received %s, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
            static_cast<SignalContext*>(h->data)->wake->requestQuit();
        },
        signum);
    return handle;
}

void closeSignal(uv_signal_t* handle) {
    uv_signal_stop(handle);
    uv_close(reinterpret_cast<uv_handle_t*>(handle),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_signal_t*>(h); });
}

// "flac", "wavpack in wv", "aac in mov,mp4,m4a,3gp,3g2,mj2": what FFmpeg found.
std::string formatName(const player::FFmpegDecoder::CodecDetails& d, uint8_t codec) {
    if (d.codecName.empty()) return player::codecLabel(codec);
    if (d.containerName.empty() || d.containerName == d.codecName) return d.codecName;
    return d.codecName + " in " + d.containerName;
}

std::string seconds(uint64_t frames, uint32_t rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", rate ? static_cast<double>(frames) / rate : 0.0);
    return text;
}

// The devices the virtual device's uid is looked up among: its driver alone, so that a host
// told to play on the virtual device never starts the sound-card layer (its configuration,
// its hot-plug watch and about half a megabyte of library pages). Null for any other uid:
// the system's devices, the same virtual device among them.
std::shared_ptr<platform::audio::DeviceLayer> layerFor(const std::string& uid) {
    platform::audio::VirtualDeviceConfig device;
    if (uid != "virtual:" + device.id) return nullptr;
    auto driver = std::make_shared<platform::audio::VirtualDriver>();
    if (const char* wav = std::getenv("VORLIND_VIRTUAL_OUTPUT_WAV"); wav && *wav) {
        device.wavPath = wav;
    }
    device.clockPpm = platform::audio::virtualClockPpmFromEnvironment();
    driver->addDevice(device);
    auto layer = std::make_shared<platform::audio::DeviceLayer>();
    layer->addDriver(driver);
    return layer;
}

// Registers the opener with the wake for as long as it exists.
struct OpenerRegistration {
    HostWake& wake;
    OpenerRegistration(HostWake& w, vorlind::TrackOpener& opener) : wake(w) {
        wake.setOpener(&opener);
    }
    ~OpenerRegistration() { wake.setOpener(nullptr); }
};

// Plays the track until it has been heard or a quit is asked for; returns the exit status.
int play(const Options& options, HostWake& wake, player::CurlUvMulti& multi) {
    // An address may carry an access token: it is never shown.
    const std::string shown = options.track.empty() ? "a generated tone (440 Hz, 3 s)"
                                                    : platform::redactTokens(options.track);
    std::string error;

    vorlind::PlaybackPipeline pipeline;
    vorlind::PlaybackPipeline::Config config;
    config.deviceUid = options.device;
    config.layer = layerFor(options.device);
    if (!options.device.empty()) {
        // A device that is not there is a mistyped name: it is refused, never replaced.
        const auto layer = config.layer ? config.layer : platform::audio::DeviceLayer::system();
        if (!layer->findDevice(options.device, nullptr)) {
            std::fprintf(stderr, "vorlind: no output device '%s'; the devices are:\n",
                         options.device.c_str());
            for (const auto& device : layer->devices())
                std::fprintf(stderr, "  %s  %s%s\n", device.uid.c_str(), device.name.c_str(),
                             device.isDefault ? " (default)" : "");
            return vorlind::kExitUsage;
        }
    }
    if (!pipeline.open(config)) {
        // No sound card that opens: the virtual device plays in real time instead.
        std::fprintf(stdout, "No output device could be opened (%s); using the virtual device\n",
                     pipeline.lastError().c_str());
        pipeline.stop();
        config.deviceUid = "virtual:default";
        if (!pipeline.open(config)) {
            std::fprintf(stderr, "vorlind: cannot play %s: %s\n", shown.c_str(),
                         pipeline.lastError().c_str());
            return vorlind::kExitCouldNotPlay;
        }
    }

    vorlind::TrackOpener::Config openerConfig;
    openerConfig.curlMulti = &multi;
    openerConfig.cacheDirectory = audioCacheDirectory();
    if (!openerConfig.cacheDirectory.empty())
        openerConfig.cache = std::make_shared<network::CacheManager>(
            network::CacheConfig{openerConfig.cacheDirectory, 0});
    openerConfig.mixerFormat = pipeline.mixer().getFormat();
    vorlind::TrackOpener opener(openerConfig);
    OpenerRegistration registration(wake, opener);
    auto track = options.track.empty()
                     ? opener.open(std::make_shared<vorlind::MemorySource>(
                                       vorlind::makeToneWav(kToneSeconds, 48000, 2, kToneHz, 0.25),
                                       "tone.wav", "audio/wav"),
                                   error)
                     : opener.open(options.track, error);
    if (!track) {
        if (wake.quit()) {
            std::printf("Stopped %s\n", shown.c_str());
            return vorlind::kExitPlayed;
        }
        std::fprintf(stderr, "vorlind: cannot play %s: %s\n", shown.c_str(), error.c_str());
        return vorlind::kExitCouldNotPlay;
    }

    pipeline.mixer().setEventCallback(
        [&wake, t = track.get()](const player::MixerStream<double>::Event& e) {
            if (e.type == player::MixerStream<double>::Event::InputFinished && e.stream.get() == t)
                wake.markFinished();
        });

    std::vector<player::AudioStage> stages;
    track->appendAudioStages(stages);
    const auto decoded = track->decoderFormat();
    const auto decoder = track->decoder();
    const auto* ff = dynamic_cast<const player::FFmpegDecoder*>(decoder.get());
    const auto details = ff ? ff->codecDetails() : player::FFmpegDecoder::CodecDetails{};
    const unsigned channels =
        details.channels > 0 ? static_cast<unsigned>(details.channels) : decoded.channels;
    std::printf("Playing %s\n", shown.c_str());
    std::printf("Format: %s, %u Hz, %u ch, %u-bit, %.1f s\n",
                formatName(details, stages[0].source.codec).c_str(), decoded.sampleRate, channels,
                static_cast<unsigned>(stages[0].output.bitsPerSample),
                track->getDurationMs() / 1000.0);
    const std::string uid = pipeline.backend().getDeviceUID();
    std::printf(
        "Output: %s (%s)%s\n", pipeline.backend().getDeviceName().c_str(), uid.c_str(),
        uid.rfind("virtual:", 0) == 0 && options.device.empty() ? ", no sound card found" : "");

    // The mixer starts once the track has audio waiting, so the first block is not silence.
    if (!pipeline.play(track)) {
        std::fprintf(stderr, "vorlind: cannot play %s: the mixer refused the track\n",
                     shown.c_str());
        return vorlind::kExitCouldNotPlay;
    }
    // Looked at every 10 ms: what is waited for (the first decoded block, the primed mixer,
    // the device playing out the last of the track) takes a few hundred milliseconds, and
    // every look is a wake-up of this thread.
    const auto waitUntil = [&wake](const std::function<bool()>& ready, int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!ready() && std::chrono::steady_clock::now() < until)
            if (!wake.pause(std::chrono::milliseconds(10))) return;
    };
    waitUntil([&] { return track->bufferedBytes() > 0 || track->isEnded(); }, 5000);
    // Described once audio has gone through the chain, since its stages settle on first use.
    std::printf("Signal path:\n");
    for (const auto& stage : pipeline.signalPath(*track).stages)
        std::printf("  %s\n", vorlind::describeStage(stage).c_str());
    std::fflush(stdout);
    if (!pipeline.startMixer()) {
        std::fprintf(stderr, "vorlind: cannot play %s: the mixer refused the track\n",
                     shown.c_str());
        return vorlind::kExitCouldNotPlay;
    }
    waitUntil([&] { return pipeline.mixerPrimed(); }, 2000);
    if (!pipeline.startOutput()) {
        std::fprintf(stderr, "vorlind: cannot play %s: %s\n", shown.c_str(),
                     pipeline.lastError().c_str());
        return vorlind::kExitCouldNotPlay;
    }
    int status = vorlind::kExitPlayed;
    bool ended = wake.waitForEnd();
    if (ended) {
        // The mixer's ring and the device still hold the last of the track: the end is the
        // moment the device has played its last frame. A device that stops taking frames
        // is given up on after what its queue and the mixer's ring hold, twice over.
        const long limitMs = 2 * (static_cast<long>(std::ceil(pipeline.backend().getLatencyMs())) +
                                  static_cast<long>(config.mixerBufferMs)) +
                             1000;
        waitUntil([&] { return pipeline.playedOut(track); }, static_cast<int>(limitMs));
        if (wake.quit()) {
            ended = false;
        } else if (!pipeline.playedOut(track)) {
            logWarn(kTag, "The device did not play out the last %ld ms; ending anyway", limitMs);
        }
    }
    if (ended) {
        const uint64_t total = decoder ? decoder->getTotalFrames() : 0;
        const uint64_t played = decoder ? decoder->getPosition() : 0;
        const auto streaming = opener.lastStreamingSource();
        const auto disk = streaming ? streaming->diskSource() : nullptr;
        const bool gaveUp = disk && disk->downloadOutcome().gaveUp;
        if (gaveUp || vorlind::endedEarly(played, total, decoded.sampleRate)) {
            const std::string why = gaveUp ? disk->getLastError() : "the file ends early";
            const unsigned percent =
                total ? static_cast<unsigned>(std::min<uint64_t>(played * 100 / total, 100)) : 0;
            std::fprintf(stderr, "vorlind: played %u%% of %s (%s of %s): %s\n", percent,
                         shown.c_str(), seconds(played, decoded.sampleRate).c_str(),
                         seconds(total, decoded.sampleRate).c_str(), why.c_str());
            status = vorlind::kExitPlayedPart;
        } else {
            std::printf("Played %s to the end\n", shown.c_str());
        }
    } else {
        std::printf("Stopped %s\n", shown.c_str());
    }
    std::fflush(stdout);
    // Reads that wait for the network end first, so that nothing below waits for them.
    opener.abort();
    pipeline.stop();
    track.reset();
    return status;
}

}  // namespace

int runPlayerHost(int argc, char** argv) {
    // Blocks of 128 KiB and more always come straight from the kernel, so their pages count
    // only once written. Left to itself glibc raises this bound after such a block is
    // freed, and the next large buffer (a decoder ring, a resampler's store) is then carved
    // from the heap and written through, all of it resident.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // One heap for every thread. glibc gives each thread that allocates an arena of its own,
    // whose partly used pages all stay resident; this host's threads allocate little once
    // playing (the device thread never), so they share one without waiting on each other.
    mallopt(M_ARENA_MAX, 1);
    // The usage text and the version are asked for, not mistakes: stdout, status 0.
    const vorlind::program_mode::Decision asked =
        vorlind::program_mode::decide(std::vector<std::string>(argv, argv + argc));
    if (asked.mode == vorlind::program_mode::Mode::Help) {
        std::fputs(vorlind::program_mode::playerUsageText().c_str(), stdout);
        return vorlind::kExitPlayed;
    }
    if (asked.mode == vorlind::program_mode::Mode::Version) {
        std::fputs(vorlind::program_mode::versionLine(argc > 0 ? argv[0] : nullptr).c_str(),
                   stdout);
        return vorlind::kExitPlayed;
    }
    Options options;
    if (!parseOptions(argc, argv, options)) {
        printHelpPointer(argc > 0 ? argv[0] : nullptr);
        return vorlind::kExitUsage;
    }

    AudioLogger& logger = AudioLogger::getInstance();
    // Beside the desktop app's log, in a file of its own: a track played while the app runs
    // never rotates the app's file.
    logger.setAppName(vorlind::program_mode::kLogFolderName);
    logger.setFileName(vorlind::program_mode::kPlayerLogName);
    logger.setTerminalEcho(options.verbose);
    // Debug lines (a buffer's fill marks twice a second, and the like) only when asked for:
    // a long play does not fill the log with them.
    logger.setMaxLevel(options.verbose ? AudioLogger::LogLevel::Debug
                                       : AudioLogger::LogLevel::Info);
    logger.init();
    player::routeFfmpegLogToLogger();
    logInfo(kTag, "Vorlind Music starting");

    int exitCode = vorlind::kExitPlayed;
    {
        player::EventLoop loop;
        HostWake wake;
        SignalContext context{&wake};
        // Handles are made before the loop runs; timers and tasks wait in its queue.
        uv_signal_t* sigint = watchSignal(loop, context, SIGINT);
        uv_signal_t* sigterm = watchSignal(loop, context, SIGTERM);
        if (options.seconds >= 0) {
            loop.setTimeout(
                [&wake, seconds = options.seconds] {
                    logInfo(kTag, "Ran for %ld s, shutting down", seconds);
                    wake.requestQuit();
                },
                static_cast<std::uint32_t>(options.seconds * 1000));
        }

        // Made before the loop runs, as its handles belong to the loop thread from then on.
        auto multi = std::make_unique<player::CurlUvMulti>(loop);

        platform::Thread loopThread;
        platform::ThreadConfig config;
        config.name = "brisken-loop";
        bool started = false;
        try {
            started = loopThread.start([&loop] { loop.run(); }, config);
        } catch (const std::exception& e) {
            logError(kTag, "Could not start the engine loop thread: %s", e.what());
        }
        if (started) {
            exitCode = play(options, wake, *multi);
            // The loop still runs, so the transfers' teardown reaches it.
            multi.reset();
            // A stop posted as a task reaches the loop even when it has not begun to run yet.
            loop.post([&loop] { loop.stop(); });
            loopThread.join();
        } else {
            std::fprintf(stderr, "vorlind: cannot start the engine loop\n");
            exitCode = vorlind::kExitCouldNotPlay;
        }

        // The loop has stopped: its handles are torn down here, on the owner's thread. A
        // signal from here on finds the program already on its way out, which it then is.
        closeSignal(sigint);
        closeSignal(sigterm);
        std::signal(SIGINT, SIG_IGN);
        std::signal(SIGTERM, SIG_IGN);
    }
    logInfo(kTag, "Vorlind Music stopped");
    logger.deinit();
    return exitCode;
}
