/*
 * Joins a UDP multicast group on a libuv loop, sends this node's announcement on a timer and turns
 * the datagrams it receives into found and lost reports. A datagram goes from the receive callback
 * through handleDatagram and the parser to the table, and reaches the observer only when the
 * table's apply returns true; a second timer expires nodes that have gone silent. The state
 * belongs to the loop's thread, except the address list, which has its own mutex, and the atomics.
 * Stopping clears the table, so a later start reports its neighbours afresh.
 */
#include "engine/mesh/quorvane_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <cstring>

#include "engine/foundation/net/loop_timer.h"
#include "engine/mesh/mesh_log.h"
#include "engine/mesh/own_loop_thread.h"

namespace quorvane {

namespace {

// The bytes sit beside the request because libuv reads them until the send callback runs. req has
// to stay the first member: the callback casts its uv_udp_send_t pointer back to SendReq to delete
// the whole.
struct SendReq {
    uv_udp_send_t req;
    std::string bytes;
};

// The local IPv4 address of the default route's interface, empty when there is none.
std::string defaultRouteAddress(const std::string& probeAddress) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(53);
    std::string out;
    // Connecting a datagram socket makes the kernel choose a route and a local address, which
    // getsockname then reads back. A probe address that is not IPv4 text, or a host without a
    // route, leaves the result empty.
    if (inet_pton(AF_INET, probeAddress.c_str(), &remote.sin_addr) == 1 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        char text[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_addr.s_addr != 0 && inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
            out = text;
    }
    ::close(fd);
    return out;
}

}  // namespace

QuorvaneDiscovery::QuorvaneDiscovery(Observer* observer) : QuorvaneDiscovery(observer, Config{}) {}

QuorvaneDiscovery::QuorvaneDiscovery(Observer* observer, Config config)
    : observer_(observer), config_(std::move(config)) {}

QuorvaneDiscovery::~QuorvaneDiscovery() { stop(); }

std::chrono::steady_clock::time_point QuorvaneDiscovery::now() const {
    return config_.clock ? config_.clock() : std::chrono::steady_clock::now();
}

void QuorvaneDiscovery::updateAddresses(const std::vector<Address>& addresses) {
    std::lock_guard<std::mutex> lock(addressMutex_);
    addresses_ = addresses;
}

bool QuorvaneDiscovery::start(const std::string& uuid, const std::string& name, int meshPort,
                              const std::vector<Address>& addresses, uv_loop_t* loop) {
    if (running_) return false;
    if (loop != nullptr) return startOnLoop(uuid, name, meshPort, addresses, loop, true);
    stop();
    ownLoop_ = std::make_unique<OwnLoopThread>();
    bool started = false;
    // started is read right after run, so this relies on run returning only once the lambda has
    // finished.
    ownLoop_->run(
        [&] { started = startOnLoop(uuid, name, meshPort, addresses, ownLoop_->loop(), false); });
    if (!started) ownLoop_.reset();
    return started;
}

bool QuorvaneDiscovery::startOnLoop(const std::string& uuid, const std::string& name, int meshPort,
                                    const std::vector<Address>& addresses, uv_loop_t* loop,
                                    bool shared) {
    uuid_ = uuid;
    name_ = name;
    meshPort_ = meshPort;
    updateAddresses(addresses);

    // Allocated apart from this object because libuv needs the handle until its close callback has
    // run, which can be after this object is gone. That callback is what frees it.
    udp_ = new uv_udp_t;
    uv_udp_init(loop, udp_);
    udp_->data = this;
    sockaddr_in any{};
    uv_ip4_addr("0.0.0.0", config_.port, &any);
    if (uv_udp_bind(udp_, reinterpret_cast<const sockaddr*>(&any), UV_UDP_REUSEADDR) != 0) {
        logError("QuorvaneDiscovery: uv_udp_bind failed on port %d\n", config_.port);
        udp_->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(udp_),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
        udp_ = nullptr;
        return false;
    }
    running_ = true;
    // Joining and sending both use the default route's interface, so a host with several
    // interfaces hears and speaks on the same network. When the address is empty the system
    // chooses.
    const std::string pinned = defaultRouteAddress(config_.routeProbeAddress);
    uv_udp_set_membership(udp_, config_.group.c_str(), pinned.empty() ? nullptr : pinned.c_str(),
                          UV_JOIN_GROUP);
    if (!pinned.empty())
        logInfo("QuorvaneDiscovery: pinned multicast to interface %s\n", pinned.c_str());
    // With loopback off, sockets on this same host do not get these datagrams; a TTL of 1 keeps
    // routers from passing them on.
    uv_udp_set_multicast_loop(udp_, 0);
    uv_udp_set_multicast_ttl(udp_, 1);
    if (!pinned.empty()) uv_udp_set_multicast_interface(udp_, pinned.c_str());
    uv_udp_recv_start(
        udp_,
        [](uv_handle_t*, size_t suggested, uv_buf_t* buf) {
            *buf = uv_buf_init(new char[suggested], static_cast<unsigned>(suggested));
        },
        [](uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf, const sockaddr*, unsigned flags) {
            auto* self = static_cast<QuorvaneDiscovery*>(handle->data);
            // A cut datagram is not an announcement, and nothing longer is one either.
            if (self != nullptr && nread > 0 && (flags & UV_UDP_PARTIAL) == 0 && self->running_)
                self->handleDatagram(buf->base, static_cast<std::size_t>(nread));
            // Freed on every path: libuv also calls back with nread 0 when nothing is left to read
            // and with a negative value on an error.
            delete[] buf->base;
        });
    announceTimer_ = std::make_unique<player::net::LoopTimer>(loop);
    announceTimer_->start(config_.announceIntervalMs, config_.announceIntervalMs,
                          [this] { sendAnnouncement(); });
    checkTimer_ = std::make_unique<player::net::LoopTimer>(loop);
    checkTimer_->start(config_.checkIntervalMs, config_.checkIntervalMs,
                       [this] { checkTimeouts(); });
    sendAnnouncement();
    logInfo("QuorvaneDiscovery: listening on UDP %d, multicast %s%s\n", config_.port,
            config_.group.c_str(), shared ? " [shared loop]" : "");
    return true;
}

// The handle and timers may be touched only on their loop's thread, so the teardown runs there
// first and the thread is let go after it.
void QuorvaneDiscovery::stop() {
    runOnOwnLoop(ownLoop_, [this] { stopOnLoop(); });
    ownLoop_.reset();
}

// Also runs when nothing was started, hence the null test on udp_. Resetting answered_ lets the
// first newcomer of the next run be answered without waiting for the gap.
void QuorvaneDiscovery::stopOnLoop() {
    running_ = false;
    announceTimer_.reset();
    checkTimer_.reset();
    if (udp_ != nullptr) {
        uv_udp_recv_stop(udp_);
        udp_->data = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(udp_),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
        udp_ = nullptr;
    }
    table_.clear();
    answered_ = false;
}

void QuorvaneDiscovery::sendAnnouncement() {
    if (udp_ == nullptr) return;
    std::vector<Address> addresses;
    {
        // Held only for the copy, so updateAddresses on another thread does not wait for the
        // message to be built and sent.
        std::lock_guard<std::mutex> lock(addressMutex_);
        addresses = addresses_;
    }
    auto* req = new SendReq;
    req->bytes = buildAnnouncement(uuid_, name_, meshPort_, companionPort_.load(), addresses);
    sockaddr_in group{};
    uv_ip4_addr(config_.group.c_str(), config_.port, &group);
    uv_buf_t buf = uv_buf_init(req->bytes.data(), static_cast<unsigned>(req->bytes.size()));
    // Once the call returns 0, libuv holds the request and the callback deletes it, whether the
    // send worked or not. On any other result the callback does not run, so it is deleted here.
    if (uv_udp_send(&req->req, udp_, &buf, 1, reinterpret_cast<const sockaddr*>(&group),
                    [](uv_udp_send_t* r, int) { delete reinterpret_cast<SendReq*>(r); }) != 0)
        delete req;
}

void QuorvaneDiscovery::handleDatagram(const char* data, std::size_t length) {
    if (length > kMaxDatagramBytes) return;
    auto announcement = parseAnnouncement(std::string_view(data, length));
    if (!announcement || announcement->uuid == uuid_) return;
    const auto at = now();
    if (!table_.apply(*announcement, at)) return;
    // Sent before the observer dials the newcomer, so its name reaches it ahead of the link.
    if (!answered_ || at - lastAnswer_ >= config_.answerGap) {
        answered_ = true;
        lastAnswer_ = at;
        sendAnnouncement();
    }
    if (observer_ != nullptr)
        observer_->onNodeDiscovered(announcement->uuid, announcement->name, announcement->port,
                                    announcement->companionPort, announcement->addresses);
}

void QuorvaneDiscovery::checkTimeouts() {
    // Expired even without an observer, so silent nodes still leave the table.
    const auto lost = table_.expire(now(), config_.lostAfter);
    if (observer_ == nullptr) return;
    for (const auto& uuid : lost) observer_->onNodeLost(uuid);
}

}  // namespace quorvane
