/*
 * Runs two independent UDP exchanges on one libuv loop. The responder socket lives from setUp to
 * tearDown and answers each recognised query through answer(). Each browseNow creates a separate
 * Browse with its own socket and timer, which gathers answers until the timer fires, reports them,
 * and closes itself. Browses are tracked in browses_ so that the destructor can end those still
 * open.
 */
#include "engine/companion/gdm_discovery.h"

#include <uv.h>

#include "engine/foundation/logger.h"
#include "engine/foundation/net/loop_timer.h"

namespace player {

namespace {

constexpr const char* kTag = "PlexCompanion";

// Gives an empty string for a null or non-IPv4 address; callers test for that.
std::string ip4Of(const sockaddr* addr) {
    if (addr == nullptr || addr->sa_family != AF_INET) return {};
    char text[INET_ADDRSTRLEN] = {0};
    uv_ip4_name(reinterpret_cast<const sockaddr_in*>(addr), text, sizeof text);
    return text;
}

// libuv uses a handle until its close callback has run, so the memory is released there and not
// right after uv_close.
void closeAndFree(uv_handle_t* handle) {
    uv_close(handle, [](uv_handle_t* h) { delete reinterpret_cast<uv_udp_t*>(h); });
}

}  // namespace

// One browse: its socket and window timer, freed when both have closed.
struct GdmDiscovery::Browse {
    GdmDiscovery* owner = nullptr;  // null once the owner went
    uv_udp_t socket;
    uv_timer_t timer;
    std::string ownIdentifier;
    // Shared with the owner, so the flag stays readable after the owner has gone.
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void(std::vector<PlexDevice>)> found;
    std::vector<PlexDevice> devices;
    // One for the socket and one for the timer; the close callback that brings this to zero
    // deletes the Browse.
    int openHandles = 2;
    char buffer[2048];

    static void closed(uv_handle_t* handle) {
        auto* self = static_cast<Browse*>(handle->data);
        if (--self->openHandles == 0) delete self;
    }
    // Needs both handles initialised, and must run once per Browse. It leaves the owner's set
    // first, while the owner pointer is still valid; the object itself lives on until the loop has
    // run both close callbacks.
    void close() {
        if (owner != nullptr) owner->browses_.erase(this);
        owner = nullptr;
        uv_udp_recv_stop(&socket);
        uv_close(reinterpret_cast<uv_handle_t*>(&socket), &Browse::closed);
        uv_close(reinterpret_cast<uv_handle_t*>(&timer), &Browse::closed);
    }
};

GdmDiscovery::GdmDiscovery(uv_loop_t* loop, const Config& config,
                           std::function<GdmIdentity()> identity,
                           std::function<void(std::vector<PlexDevice>)> found)
    : loop_(loop),
      config_(config),
      identity_(std::move(identity)),
      found_(std::move(found)),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

GdmDiscovery::~GdmDiscovery() {
    alive_->store(false);
    tearDown();
    // Browses in their window end now and hand nothing on.
    const auto open = browses_;
    for (Browse* b : open) b->close();
}

GdmDiscovery::BindResult GdmDiscovery::setUp(bool browse) {
    // A repeated call changes nothing, so its `browse` argument has no effect while the socket is
    // open.
    if (socket_ != nullptr) return BindResult::kBound;
    auto* handle = new uv_udp_t;
    uv_udp_init(loop_, handle);
    sockaddr_in any{};
    uv_ip4_addr(config_.bindAddress.c_str(), config_.port, &any);
    const int rc = uv_udp_bind(handle, reinterpret_cast<const sockaddr*>(&any), UV_UDP_REUSEADDR);
    if (rc != 0) {
        // After uv_udp_init the loop knows the handle, so even a failed bind must go through
        // uv_close and not a plain delete.
        closeAndFree(reinterpret_cast<uv_handle_t*>(handle));
        // These errors mean the address or network is not there at the moment, so a later setUp
        // may succeed; other errors are reported as final.
        if (rc == UV_EADDRNOTAVAIL || rc == UV_ENETUNREACH) {
            bindRetryPending_ = true;
            logWarn(kTag,
                    "GDM uv_udp_bind(%d) failed (%s) \u2014 will retry on next interface change",
                    config_.port, uv_strerror(rc));
            return BindResult::kRetryOnAddressChange;
        }
        logWarn(kTag,
                "GDM uv_udp_bind(%d) failed (%s) \u2014 local-network discovery disabled; "
                "registration with the Plex account service still proceeds",
                config_.port, uv_strerror(rc));
        return BindResult::kFailed;
    }
    bindRetryPending_ = false;
    queryLogged_ = false;
    sockaddr_in local{};
    int length = sizeof local;
    // Reads back the actual port, which differs from the configured one when that is 0.
    uv_udp_getsockname(handle, reinterpret_cast<sockaddr*>(&local), &length);
    boundPort_ = ntohs(local.sin_port);
    // The static callbacks find this object through `data`, so it is set before receiving starts.
    handle->data = this;
    uv_udp_recv_start(
        handle, [](uv_handle_t* h, size_t s, uv_buf_t* b) { onAlloc(h, s, b); },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t* b, const sockaddr* a, unsigned f) {
            onQuery(h, n, b, a, f);
        });
    socket_ = handle;
    logInfo(kTag, "GDM discovery listening on UDP %d (libuv)", boundPort_);
    if (!browse) return BindResult::kBound;
    browseTimer_ = std::make_unique<net::LoopTimer>(loop_);
    browseTimer_->setKeepsLoopAlive(false);
    browseTimer_->start(config_.browseIntervalMs, config_.browseIntervalMs,
                        [this] { browseNow(); });
    return BindResult::kBound;
}

void GdmDiscovery::tearDown() {
    // The timer goes even when no socket is open. Browses already in their window are left to
    // finish and report; only the destructor cuts them short.
    browseTimer_.reset();
    if (socket_ == nullptr) return;
    uv_udp_recv_stop(socket_);
    closeAndFree(reinterpret_cast<uv_handle_t*>(socket_));
    socket_ = nullptr;
    boundPort_ = 0;
}

void GdmDiscovery::onAlloc(void* handle, std::size_t, void* buf) {
    auto* self = static_cast<GdmDiscovery*>(static_cast<uv_handle_t*>(handle)->data);
    *static_cast<uv_buf_t*>(buf) = uv_buf_init(self->buffer_, sizeof self->buffer_);
}

void GdmDiscovery::onQuery(uv_udp_t* handle, long nread, const void* buf, const void* addr,
                           unsigned flags) {
    // libuv reports an empty read with zero and a null address, and an error with a negative
    // count. A datagram too long for the buffer arrives marked partial and is ignored.
    if (nread <= 0 || addr == nullptr || (flags & UV_UDP_PARTIAL) != 0) return;
    auto* self = static_cast<GdmDiscovery*>(handle->data);
    self->answer(static_cast<const uv_buf_t*>(buf)->base, static_cast<std::size_t>(nread), addr);
}

void GdmDiscovery::answer(const char* data, std::size_t size, const void* addr) {
    if (!isGdmQuery(std::string_view(data, size))) return;
    const auto* sender = static_cast<const sockaddr*>(addr);
    const std::string from = ip4Of(sender);
    const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
    // The limit covers the log line only; each query still gets its reply. Queries at 0, 10 and 61
    // seconds log the first and third.
    if (!from.empty() && (!queryLogged_ || now - lastQueryLog_ >= std::chrono::seconds(60))) {
        queryLogged_ = true;
        lastQueryLog_ = now;
        logInfo(kTag, "GDM query from %s \u2014 responding (rate-limited to 1/min)", from.c_str());
    }
    // Identity is fetched for each query, so a change shows in the next answer.
    const std::string reply = buildGdmAnswer(identity_());
    // uv_buf_t takes a non-const pointer. The try-send completes or fails before returning, so the
    // local string need not outlive this call.
    uv_buf_t out =
        uv_buf_init(const_cast<char*>(reply.data()), static_cast<unsigned>(reply.size()));
    // A datagram that cannot go out at once is dropped, as the network may drop it anyway.
    uv_udp_try_send(socket_, &out, 1, sender);
}

void GdmDiscovery::browseNow() {
    auto* b = new Browse;
    b->owner = this;
    browses_.insert(b);
    b->ownIdentifier = identity_().clientIdentifier;
    b->alive = alive_;
    b->found = found_;
    // Both handles are initialised before the first step that can fail, since close() closes both
    // and waits for two callbacks.
    uv_udp_init(loop_, &b->socket);
    uv_timer_init(loop_, &b->timer);
    b->socket.data = b;
    b->timer.data = b;
    sockaddr_in any{};
    // Port 0 takes any free port, so answers come to this socket and not to the responder's.
    uv_ip4_addr("0.0.0.0", 0, &any);
    if (uv_udp_bind(&b->socket, reinterpret_cast<const sockaddr*>(&any), 0) != 0) {
        logWarn(kTag, "startGdmBrowse: uv_udp_bind failed");
        b->close();
        return;
    }
    // Sending to a broadcast address is refused by the system without this option.
    uv_udp_set_broadcast(&b->socket, 1);
    uv_udp_recv_start(
        &b->socket,
        [](uv_handle_t* h, size_t, uv_buf_t* buf) {
            auto* self = static_cast<Browse*>(h->data);
            *buf = uv_buf_init(self->buffer, sizeof self->buffer);
        },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t* buf, const sockaddr* a, unsigned flags) {
            auto* self = static_cast<Browse*>(h->data);
            if (n <= 0 || a == nullptr || (flags & UV_UDP_PARTIAL) != 0) return;
            // Further answers are dropped once the list is full. Entries are not compared, so a
            // device that answers twice is listed twice.
            if (self->devices.size() >= kMaxFoundPerBrowse) return;
            const std::string sender = ip4Of(a);
            if (sender.empty()) return;
            auto device = parseGdmAnswer(std::string_view(buf->base, static_cast<std::size_t>(n)),
                                         sender, self->ownIdentifier);
            if (device) self->devices.push_back(std::move(*device));
        });
    sockaddr_in target{};
    uv_ip4_addr(config_.broadcastAddress.c_str(), config_.port, &target);
    uv_buf_t query =
        uv_buf_init(const_cast<char*>(kGdmQuery.data()), static_cast<unsigned>(kGdmQuery.size()));
    // The result is not checked: if nothing was sent, the window simply runs out empty.
    uv_udp_try_send(&b->socket, &query, 1, reinterpret_cast<const sockaddr*>(&target));
    uv_timer_start(
        &b->timer,
        [](uv_timer_t* t) {
            auto* self = static_cast<Browse*>(t->data);
            // An empty browse makes no call, so `found` never receives an empty list to signal
            // that nobody answered.
            if (self->alive->load() && !self->devices.empty() && self->found)
                self->found(std::move(self->devices));
            self->close();
        },
        config_.browseWindowMs, 0);
}

}  // namespace player
