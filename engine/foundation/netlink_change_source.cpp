/*
 * Signals that Linux network links or IPv4 addresses may have changed. start() opens an rtnetlink
 * socket and lets libuv watch it on the given loop; when it becomes readable, onReadable drains it
 * and calls notify at most once for the batch. The callback carries no details, so the receiver
 * must read the interfaces itself. stop(), which the destructor also calls, has to run on the
 * loop's thread, because libuv handles are not thread-safe.
 */
#include "engine/foundation/network_monitor.h"

#include "engine/foundation/event_loop.h"
#include "engine/foundation/logger.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kTag = "NetworkMonitor";

class NetlinkChangeSource final : public NetworkChangeSource {
public:
    ~NetlinkChangeSource() override { stop(); }

    bool start(player::EventLoop& loop, std::function<void()> notify) override {
        // A second start() succeeds without effect: the first callback stays and the new one is
        // dropped.
        if (fd_ >= 0) return true;
        const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) {
            logWarn(kTag, "rtnetlink socket failed: %s", std::strerror(errno));
            return false;
        }
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // The kernel sends reports only for the groups named here.
        local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            logWarn(kTag, "rtnetlink bind failed: %s", std::strerror(errno));
            ::close(fd);
            return false;
        }
        // Set only after bind succeeded, so a failed start() leaves the object stopped and can be
        // repeated.
        fd_ = fd;
        notify_ = std::move(notify);
        poll_ = new uv_poll_t;
        uv_poll_init(loop.uvLoop(), poll_, fd_);
        poll_->data = this;
        uv_poll_start(poll_, UV_READABLE, [](uv_poll_t* handle, int, int) {
            static_cast<NetlinkChangeSource*>(handle->data)->onReadable();
        });
        return true;
    }

    void stop() override {
        if (poll_) {
            uv_poll_stop(poll_);
            // libuv uses the handle until the close callback runs on a later loop pass, possibly
            // after this object is gone. That is why it lives on the heap and is deleted there.
            uv_close(reinterpret_cast<uv_handle_t*>(poll_),
                     [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
            poll_ = nullptr;
        }
        // The descriptor is closed only after polling has stopped, so libuv never watches a closed
        // or reused number.
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        notify_ = nullptr;
    }

private:
    void onReadable() {
        bool changed = false;
        alignas(nlmsghdr) char buf[8192];
        // Reads until the non-blocking socket has nothing left, which normally ends the loop
        // through the error branch.
        for (;;) {
            sockaddr_nl from{};
            socklen_t fromLen = sizeof from;
            const ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Overflow means reports were lost: the interfaces must be read again.
                if (errno == ENOBUFS) changed = true;
                break;
            }
            // Only the kernel speaks for the interfaces; anything else on the group is ignored.
            if (fromLen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
                continue;
            int len = static_cast<int>(n);
            // One datagram can hold several messages; NLMSG_NEXT moves to the next and reduces
            // len.
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len);
                 h = NLMSG_NEXT(h, len)) {
                switch (h->nlmsg_type) {
                    case RTM_NEWLINK:
                    case RTM_DELLINK:
                    case RTM_NEWADDR:
                    case RTM_DELADDR:
                        changed = true;
                        break;
                    default:
                        break;
                }
            }
        }
        if (changed && notify_) notify_();
    }

    int fd_ = -1;
    uv_poll_t* poll_ = nullptr;
    std::function<void()> notify_;
};

}  // namespace

std::unique_ptr<NetworkChangeSource> createNetlinkChangeSource() {
    return std::make_unique<NetlinkChangeSource>();
}

}  // namespace platform
