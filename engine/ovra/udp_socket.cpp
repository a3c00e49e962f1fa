/*
 * Wraps one UDP descriptor for binding, connecting, multicast membership, sending and timed
 * receiving. Two members carry the state: fd_ owns the descriptor, and shut_ marks it as closed to
 * further use while it is still held. close() only shuts the socket down, and release(), run by
 * the destructor, by move assignment and by a new bind, gives the descriptor back. The input and
 * output calls check is_open() first and otherwise leave the work to the kernel.
 */
#include "engine/ovra/udp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/ovra/ovra_log.h"

namespace ovra {
namespace {

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) freeaddrinfo(list);
    }
};

// An empty host becomes a null node: the wildcard address when passive is set, loopback when it is
// not. The callers use the first result of the list, which may be IPv4 or IPv6.
bool resolve(const std::string& host, int port, bool passive, AddrInfo& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.list) != 0)
        return false;
    return out.list != nullptr;
}

}  // namespace

UdpSocket::~UdpSocket() { release(); }

// The source gives up its descriptor; left in place, it would be closed a second time by the
// source's destructor.
UdpSocket::UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_), shut_(o.shut_.load()) {
    o.fd_ = -1;
    o.shut_ = false;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& o) noexcept {
    if (this != &o) {
        release();
        fd_ = o.fd_;
        shut_ = o.shut_.load();
        o.fd_ = -1;
        o.shut_ = false;
    }
    return *this;
}

// Unlike close(), this frees the descriptor number, which the system may hand out again at once.
// No other thread may still be using the socket here.
void UdpSocket::release() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
    }
    fd_ = -1;
    shut_ = false;
}

bool UdpSocket::is_open() const { return fd_ >= 0 && !shut_; }

// Keeps the descriptor number reserved, so a thread still inside a receive cannot end up on an
// unrelated file that was given the same number. The exchange lets one of several callers do the
// shutdown.
void UdpSocket::close() {
    if (fd_ >= 0 && !shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

bool UdpSocket::bind_to(const std::string& host, int port) { return bindSocket(host, port, false); }

bool UdpSocket::bindSocket(const std::string& host, int port, bool shared) {
    AddrInfo ai;
    if (!resolve(host, port, true, ai)) return false;
    // Released only after the name resolved, so a failed lookup leaves the old socket as it was.
    // It has to go before the bind, or rebinding to the same port would collide with it.
    release();
    fd_ = ::socket(ai.list->ai_family, ai.list->ai_socktype, ai.list->ai_protocol);
    if (fd_ < 0) return false;
    // A plain receiver's port is its own: with address reuse another local socket could
    // bind it too and take the stream's datagrams. Members of a multicast group each get
    // a copy of every datagram, so they may share the port.
    if (shared) {
        int one = 1;
        (void)::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (::bind(fd_, ai.list->ai_addr, ai.list->ai_addrlen) != 0) {
        release();
        return false;
    }
    return true;
}

bool UdpSocket::connect_to(const std::string& host, int port) {
    AddrInfo ai;
    if (!resolve(host, port, false, ai)) return false;
    // A socket that is already bound is kept, and with it its local port.
    if (fd_ < 0) {
        fd_ = ::socket(ai.list->ai_family, ai.list->ai_socktype, ai.list->ai_protocol);
        if (fd_ < 0) return false;
    }
    if (::connect(fd_, ai.list->ai_addr, ai.list->ai_addrlen) != 0) return false;
    // send() passes no MSG_DONTWAIT and relies on this flag to return kWouldBlock rather than
    // wait. It applies to the descriptor, so plain receives stop waiting too.
    const int flags = ::fcntl(fd_, F_GETFL, 0);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    return true;
}

bool UdpSocket::join_multicast_group(const std::string& group, int port,
                                     const std::string& interfaceAddress) {
    // The IPv4 wildcard gives an AF_INET socket, which the IPv4 membership request below needs.
    if (!bindSocket("0.0.0.0", port, true)) return false;
    ip_mreq req{};
    if (::inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr) != 1) return false;
    // An empty or unparsable interface address does not fail the join: the system picks the
    // interface.
    if (interfaceAddress.empty() ||
        ::inet_pton(AF_INET, interfaceAddress.c_str(), &req.imr_interface) != 1)
        req.imr_interface.s_addr = htonl(INADDR_ANY);
    return ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
}

int UdpSocket::send(std::span<const uint8_t> data) {
    if (!is_open()) return kFailed;
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return kSent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return kFailed;
}

int UdpSocket::send_to(std::span<const uint8_t> data, const sockaddr_in& to) {
    if (!is_open()) return kFailed;
    // MSG_DONTWAIT is given per call because a socket that was only bound is still in blocking
    // mode.
    const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return kSent;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return kFailed;
}

// A timeout, an error and a closed socket all give -1. A datagram longer than the buffer is cut
// and its remainder lost.
int UdpSocket::receive(std::span<uint8_t> data) {
    if (!is_open()) return -1;
    return static_cast<int>(::recv(fd_, data.data(), data.size(), 0));
}

int UdpSocket::receive_from(std::span<uint8_t> data, sockaddr_in& from) {
    if (!is_open()) return -1;
    socklen_t len = sizeof from;
    return static_cast<int>(
        ::recvfrom(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len));
}

// Reads the datagram together with its control messages, where the kernel puts the arrival stamp.
// The stamp stays 0 when none came, as when enable_receive_timestamps was not called. It is
// wall-clock time, so it must not be compared directly with a monotonic clock.
int UdpSocket::receive_from(std::span<uint8_t> data, sockaddr_in& from,
                            int64_t& kernelTimestampNs) {
    kernelTimestampNs = 0;
    if (!is_open()) return -1;
    iovec iov{data.data(), data.size()};
    alignas(cmsghdr) char control[64];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_TIMESTAMPNS && c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec ts;
            // Copied out because control data need not be aligned for the type.
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            kernelTimestampNs =
                static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
            break;
        }
        if (c->cmsg_type == SCM_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            timeval tv;
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            // Microseconds scaled to the same unit: 2 s and 500 us give 2000500000.
            kernelTimestampNs = static_cast<int64_t>(tv.tv_sec) * 1000000000 +
                                static_cast<int64_t>(tv.tv_usec) * 1000;
            break;
        }
    }
    return static_cast<int>(n);
}

bool UdpSocket::enable_receive_timestamps() {
    if (!is_open()) return false;
    // Nanosecond stamps where the kernel offers them: the clock recovery takes the arrival
    // time from them, and microseconds would round away part of what it measures.
    int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one) == 0) return true;
    return ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &one, sizeof one) == 0;
}

// 1500 ms becomes 1 s and 500000 us. Zero means no timeout: a blocking receive then waits without
// limit.
void UdpSocket::set_receive_timeout_ms(int ms) {
    if (!is_open()) return;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Takes nanoseconds, finer than poll's milliseconds; zero or less checks once without waiting. An
// error on the socket also counts as readable, and the following receive reports it. A signal that
// interrupts the wait gives false, like a timeout.
bool UdpSocket::await_readable(int64_t timeoutNs) {
    if (!is_open()) return true;  // the receive says so at once
    pollfd p{fd_, POLLIN, 0};
    const int64_t ns = timeoutNs > 0 ? timeoutNs : 0;
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    return ::ppoll(&p, 1, &ts, nullptr) > 0;
}

// Leaves the receive timeout cleared, so a caller that wants one sets it after this call.
void UdpSocket::drain() {
    if (!is_open()) return;
    set_receive_timeout_ms(0);
    // A longer datagram is cut to fit but still leaves the queue whole.
    uint8_t scratch[2048];
    int count = 0;
    while (::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) > 0) ++count;
    set_receive_timeout_ms(0);
    if (count > 0) log("UdpSocket: drained %d stale packets", count);
}

// Asks the kernel, so after a bind to port 0 it gives the port that was actually assigned.
int UdpSocket::local_port() const {
    if (!is_open()) return -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return -1;
}

}  // namespace ovra
