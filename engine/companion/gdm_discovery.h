#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/companion/gdm_rules.h"
#include "engine/plex/plex_device.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct uv_udp_s uv_udp_t;

namespace player {

namespace net {
class LoopTimer;
}

// Local-network discovery on UDP: answers searches for this player and, once a minute,
// searches by broadcast for other players, handing what answered to `found` after a short
// window.
//
// Threads: everything, the callbacks included, runs on the loop's thread; construction and
// destruction too. A browse still in its window when this object goes ends at once and
// hands nothing on.
class GdmDiscovery {
public:
    static constexpr uint16_t kPort = 32412;
    static constexpr std::size_t kMaxFoundPerBrowse = 64;

    struct Config {
        std::string bindAddress = "0.0.0.0";
        uint16_t port = kPort;  // 0: the system's choice, read back with port()
        std::string broadcastAddress = "255.255.255.255";
        uint32_t browseIntervalMs = 60000;
        uint32_t browseWindowMs = 500;
    };
    enum class BindResult { kBound, kRetryOnAddressChange, kFailed };

    GdmDiscovery(uv_loop_t* loop, const Config& config, std::function<GdmIdentity()> identity,
                 std::function<void(std::vector<PlexDevice>)> found);
    ~GdmDiscovery();
    GdmDiscovery(const GdmDiscovery&) = delete;
    GdmDiscovery& operator=(const GdmDiscovery&) = delete;

    // Binds the responder and, with `browse`, arms the browse interval (the first browse one
    // interval later).
    BindResult setUp(bool browse = true);
    void tearDown();
    bool bound() const { return socket_ != nullptr; }
    uint16_t port() const { return boundPort_; }
    bool bindRetryPending() const { return bindRetryPending_; }
    void clearBindRetryPending() { bindRetryPending_ = false; }
    // One browse at once (the interval calls it too).
    void browseNow();
    // For tests that move the query log's clock.
    void setClock(std::function<std::chrono::steady_clock::time_point()> clock) {
        clock_ = std::move(clock);
    }

private:
    struct Browse;
    static void onAlloc(void* handle, std::size_t suggested, void* buf);
    static void onQuery(uv_udp_t* handle, long nread, const void* buf, const void* addr,
                        unsigned flags);
    void answer(const char* data, std::size_t size, const void* addr);

    uv_loop_t* loop_;
    Config config_;
    std::function<GdmIdentity()> identity_;
    std::function<void(std::vector<PlexDevice>)> found_;
    std::shared_ptr<std::atomic<bool>> alive_;
    std::function<std::chrono::steady_clock::time_point()> clock_;
    uv_udp_t* socket_ = nullptr;
    std::unique_ptr<net::LoopTimer> browseTimer_;
    std::set<Browse*> browses_;  // in their window
    uint16_t boundPort_ = 0;
    bool bindRetryPending_ = false;
    bool queryLogged_ = false;
    std::chrono::steady_clock::time_point lastQueryLog_{};
    char buffer_[2048];
};

}  // namespace player
