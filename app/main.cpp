// The desktop host, for now a small one: it starts the logger and the engine loop on the
// thread "brisken-loop", plays one track through the audio pipeline (a file or URL given on the
// command line, else a short generated tone) on the default output device, or on the
// virtual device where no sound card can be opened, says what it plays, and exits when the
// track has been heard, on SIGINT or SIGTERM, or after --seconds N.
#include "app/player/playback_pipeline.h"
#include "app/player/tone_source.h"
#include "app/player/track_opener.h"
#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/audio/output/output_session_rules.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_redact.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"

#include <uv.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr const char* kTag = "Host";
constexpr double kToneSeconds = 3.0;
constexpr double kToneHz = 440.0;

struct Options {
    long seconds = -1;   // -1: until the track ends or a signal
    std::string track;   // path or http(s) URL; empty: the generated tone
    std::string device;  // output device uid; empty: the default device
};

void printUsage() {
    std::fputs(
        "usage: vorlind [FILE | URL] [--seconds N] [--device UID] [--key value ...]\n"
        "Plays FILE or URL (a short generated tone when none is given) on the default output.\n",
        stderr);
}

// One positional track; other arguments come in "--key value" pairs, and keys this host
// does not know yet are ignored.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return false;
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

// A signal watcher on the loop, freed once libuv has closed it.
struct SignalContext {
    player::EventLoop* loop;
    std::atomic<bool>* quit;
};

uv_signal_t* watchSignal(SignalContext& context, int signum) {
    auto* handle = new uv_signal_t;
    uv_signal_init(context.loop->uvLoop(), handle);
    handle->data = &context;
    uv_signal_start(
        handle,
        [](uv_signal_t* h, int sig) {
            logInfo(kTag, "Received %s, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
            auto* c = static_cast<SignalContext*>(h->data);
            c->quit->store(true);
            c->loop->stop();
        },
        signum);
    return handle;
}

void closeSignal(uv_signal_t* handle) {
    uv_signal_stop(handle);
    uv_close(reinterpret_cast<uv_handle_t*>(handle),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_signal_t*>(h); });
}

// Plays the track until it has been heard or `quit` is set; returns the exit code.
int play(const Options& options, std::atomic<bool>& quit, player::CurlUvMulti& multi) {
    // An address may carry an access token: it is never shown.
    const std::string shown = options.track.empty() ? "a generated tone (440 Hz, 3 s)"
                                                    : platform::redactTokens(options.track);
    std::string error;

    vorlind::PlaybackPipeline pipeline;
    vorlind::PlaybackPipeline::Config config;
    config.deviceUid = options.device;
    if (!pipeline.open(config)) {
        // No sound card that opens: the virtual device plays in real time instead.
        std::fprintf(stdout, "No output device could be opened (%s); using the virtual device\n",
                     pipeline.lastError().c_str());
        pipeline.stop();
        config.deviceUid = "virtual:default";
        if (!pipeline.open(config)) {
            std::fprintf(stderr, "vorlind: %s\n", pipeline.lastError().c_str());
            return 1;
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
    auto track = options.track.empty()
                     ? opener.open(std::make_shared<vorlind::MemorySource>(
                                       vorlind::makeToneWav(kToneSeconds, 48000, 2, kToneHz, 0.25),
                                       "tone.wav", "audio/wav"),
                                   error)
                     : opener.open(options.track, error);
    if (!track) {
        std::fprintf(stderr, "vorlind: cannot play %s: %s\n", shown.c_str(), error.c_str());
        return 1;
    }

    std::atomic<bool> finished{false};
    pipeline.mixer().eventCallback =
        [&finished, t = track.get()](const player::MixerStream<double>::Event& e) {
            if (e.type == player::MixerStream<double>::Event::InputFinished && e.stream.get() == t)
                finished.store(true);
        };

    std::vector<player::AudioStage> stages;
    track->appendAudioStages(stages);
    const auto decoded = track->decoderFormat();
    std::printf("Playing %s\n", shown.c_str());
    std::printf("Format: %s, %u Hz, %u ch, %u-bit, %.1f s\n",
                player::codecLabel(stages[0].source.codec), decoded.sampleRate, decoded.channels,
                static_cast<unsigned>(stages[0].output.bitsPerSample),
                track->getDurationMs() / 1000.0);
    const std::string uid = pipeline.backend().getDeviceUID();
    std::printf(
        "Output: %s (%s)%s\n", pipeline.backend().getDeviceName().c_str(), uid.c_str(),
        uid.rfind("virtual:", 0) == 0 && options.device.empty() ? ", no sound card found" : "");

    // The mixer starts once the track has audio waiting, so the first block is not silence.
    if (!pipeline.play(track)) {
        std::fprintf(stderr, "vorlind: the mixer refused the track\n");
        return 1;
    }
    for (int i = 0; i < 5000 && track->bufferedBytes() == 0 && !track->isEnded() && !quit.load();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Described once audio has gone through the chain, since its stages settle on first use.
    std::printf("Signal path:\n");
    for (const auto& stage : pipeline.signalPath(*track).stages)
        std::printf("  %s\n", vorlind::describeStage(stage).c_str());
    std::fflush(stdout);
    if (!pipeline.startMixer()) {
        std::fprintf(stderr, "vorlind: the mixer refused the track\n");
        return 1;
    }
    for (int i = 0; i < 2000 && !pipeline.mixerPrimed() && !quit.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!pipeline.startOutput()) {
        std::fprintf(stderr, "vorlind: %s\n", pipeline.lastError().c_str());
        return 1;
    }
    while (!finished.load() && !quit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished.load()) {
        // The mixer's ring and the device still hold the last of the track.
        const auto tail = std::chrono::milliseconds(
            static_cast<long>(std::ceil(pipeline.backend().getLatencyMs())) + config.mixerBufferMs +
            20);
        const auto until = std::chrono::steady_clock::now() + tail;
        while (std::chrono::steady_clock::now() < until && !quit.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::printf("Played %s to the end\n", shown.c_str());
    } else {
        std::printf("Stopped %s\n", shown.c_str());
    }
    pipeline.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        printUsage();
        return 2;
    }

    AudioLogger& logger = AudioLogger::getInstance();
    logger.setAppName(AudioLogger::kDefaultAppName);
    logger.init();
    logInfo(kTag, "Vorlind Music starting");

    int exitCode = 0;
    {
        player::EventLoop loop;
        std::atomic<bool> quit{false};
        SignalContext context{&loop, &quit};
        // Handles are made before the loop runs; timers and tasks wait in its queue.
        uv_signal_t* sigint = watchSignal(context, SIGINT);
        uv_signal_t* sigterm = watchSignal(context, SIGTERM);
        if (options.seconds >= 0) {
            loop.setTimeout(
                [&loop, &quit, seconds = options.seconds] {
                    logInfo(kTag, "Ran for %ld s, shutting down", seconds);
                    quit.store(true);
                    loop.stop();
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
            exitCode = play(options, quit, *multi);
            multi.reset();
            // A stop posted as a task reaches the loop even when it has not begun to run yet.
            loop.post([&loop] { loop.stop(); });
            loopThread.join();
        } else {
            exitCode = 1;
        }

        // The loop has stopped: its handles are torn down here, on the owner's thread.
        closeSignal(sigint);
        closeSignal(sigterm);
    }
    logInfo(kTag, "Vorlind Music stopped");
    logger.deinit();
    return exitCode;
}
