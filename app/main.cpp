// The desktop host, for now a small one: it starts the logger and the engine loop on the
// thread "brisken-loop", reports the network interfaces and their changes and a tick every
// second, and exits cleanly on SIGINT, SIGTERM or after --seconds N.
#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"
#include "engine/foundation/network_monitor.h"
#include "engine/foundation/thread.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <uv.h>

namespace {

constexpr const char* kTag = "Host";

struct Options {
    long seconds = -1;  // -1: until a signal
};

void printUsage() { std::fputs("usage: vorlind [--seconds N] [--key value ...]\n", stderr); }

// Arguments come in "--key value" pairs; keys this host does not know yet are ignored.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return false;
        if (arg.rfind("--", 0) != 0 || i + 1 >= argc) {
            std::fprintf(stderr, "vorlind: expected --key value, got '%s'\n", argv[i]);
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--seconds") {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(value, &end, 10);
            if (errno != 0 || end == value || *end != '\0' || n < 0 || n > 24L * 3600 * 365) {
                std::fprintf(stderr, "vorlind: --seconds needs a whole number of seconds, got '%s'\n", value);
                return false;
            }
            options.seconds = n;
        }
    }
    return true;
}

void logInterfaces(const char* heading, const std::vector<platform::NetworkInterface>& list) {
    logInfo(kTag, "%s: %zu IPv4 address(es), primary %s", heading, list.size(),
            platform::primaryLocalIPv4(list).c_str());
    for (const auto& e : list)
        logInfo(kTag, "  %s #%d %s%s%s", e.name.c_str(), e.index, e.address.c_str(), e.up ? " up" : " down",
                e.loopback ? " loopback" : "");
}

// A signal watcher on the loop, freed once libuv has closed it.
uv_signal_t* watchSignal(player::EventLoop& loop, int signum) {
    auto* handle = new uv_signal_t;
    uv_signal_init(loop.uvLoop(), handle);
    handle->data = &loop;
    uv_signal_start(handle, [](uv_signal_t* h, int sig) {
        logInfo(kTag, "Received %s, shutting down", sig == SIGINT ? "SIGINT" : "SIGTERM");
        static_cast<player::EventLoop*>(h->data)->stop();
    }, signum);
    return handle;
}

void closeSignal(uv_signal_t* handle) {
    uv_signal_stop(handle);
    uv_close(reinterpret_cast<uv_handle_t*>(handle), [](uv_handle_t* h) { delete reinterpret_cast<uv_signal_t*>(h); });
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
        // Handles are made before the loop runs; timers and tasks wait in its queue.
        uv_signal_t* sigint = watchSignal(loop, SIGINT);
        uv_signal_t* sigterm = watchSignal(loop, SIGTERM);

        std::unique_ptr<platform::NetworkMonitor> monitor = platform::createNetworkMonitor(loop);
        logInterfaces("Network", monitor->snapshot());
        monitor->subscribe([](const platform::NetworkChangeEvent& e) {
            logInfo(kTag, "Network change kind %u%s%s", e.kind, e.interfaceName.empty() ? "" : " on ",
                    e.interfaceName.c_str());
            logInterfaces("Network now", e.interfaces);
        });

        auto ticks = std::make_shared<int>(0);
        loop.setInterval([ticks, &logger] {
            logInfo(kTag, "tick %d", ++*ticks);
            if (*ticks == 1) logInfo(kTag, "Log file: %s", logger.logFilePath().c_str());
        }, 1000);
        if (options.seconds >= 0) {
            loop.setTimeout([&loop, seconds = options.seconds] {
                logInfo(kTag, "Ran for %ld s, shutting down", seconds);
                loop.stop();
            }, static_cast<std::uint32_t>(options.seconds * 1000));
        }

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
            loopThread.join();
        } else {
            exitCode = 1;
        }

        // The loop has stopped: its handles are torn down here, on the owner's thread.
        monitor.reset();
        closeSignal(sigint);
        closeSignal(sigterm);
        logInfo(kTag, "Engine loop stopped after %d tick(s)", *ticks);
    }
    logInfo(kTag, "Vorlind Music stopped");
    logger.deinit();
    return exitCode;
}
