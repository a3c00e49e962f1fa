#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "engine/companion/gdm_rules.h"

namespace player {

// The discovery responder of the companion's own-thread mode: a blocking UDP socket
// answered on the thread "comp-gdm", which a byte on a pipe wakes for stop. After each
// answer `afterAnswer` runs on that thread; further searches wait until it returns.
//
// Threads: start, stop and the destructor belong to the owner's thread; `identity` and
// `afterAnswer` are called on "comp-gdm"; port() and listening() may be read from any thread.
class GdmResponderThread {
public:
    static constexpr std::size_t kMaxDatagram = 255;

    struct Config {
        std::string bindAddress = "0.0.0.0";
        uint16_t port = 32412;  // 0: the system's choice, read back with port()
    };

    GdmResponderThread(const Config& config, std::function<GdmIdentity()> identity,
                       std::function<void()> afterAnswer);
    ~GdmResponderThread();
    GdmResponderThread(const GdmResponderThread&) = delete;
    GdmResponderThread& operator=(const GdmResponderThread&) = delete;

    // False when the wake-up pipe cannot be made (logged); the thread then never starts.
    bool start();
    void stop();
    // The bound port while the socket is open, else 0.
    uint16_t port() const { return port_.load(); }
    // The thread has given up (no socket, port taken) or has been stopped.
    bool ended() const { return ended_.load(); }

private:
    void run();
    void answer(int fd);

    Config config_;
    std::function<GdmIdentity()> identity_;
    std::function<void()> afterAnswer_;
    std::thread thread_;
    // Made before the thread starts, so that a stop never misses a thread about to wait.
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<uint16_t> port_{0};
};

}  // namespace player
