#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

namespace ovra {

// Owner of one datagram socket of the live-audio transport: bound (or in a multicast
// group) on the receiving side, connected and non-blocking on the sending side. Failures
// are reported by return values only; only drain() logs.
//
// Threads: one thread at a time, except that the owner may close() from another thread to
// wake a receive blocked on this socket (the descriptor number is left in place until the
// destructor, so a concurrent receive never reaches a reused descriptor).
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept;
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // The port is bound exclusively: no other socket can bind it while this one holds it.
    bool bind_to(const std::string& host, int port);
    bool connect_to(const std::string& host, int port);
    bool join_multicast_group(const std::string& group, int port,
                              const std::string& interfaceAddress);

    enum SendResult { kSent = 0, kWouldBlock = 1, kFailed = 2 };
    int send(std::span<const uint8_t> data);
    // One datagram to `to` from a bound socket, without waiting; a SendResult.
    int send_to(std::span<const uint8_t> data, const sockaddr_in& to);
    int receive(std::span<uint8_t> data);
    int receive_from(std::span<uint8_t> data, sockaddr_in& from);
    // kernelTimestampNs: the kernel's arrival time of the datagram (system clock, ns), 0 when
    // it gave none.
    int receive_from(std::span<uint8_t> data, sockaddr_in& from, int64_t& kernelTimestampNs);
    // Asks for arrival stamps in nanoseconds, else in microseconds.
    bool enable_receive_timestamps();
    void set_receive_timeout_ms(int ms);
    // Waits up to `timeoutNs` for a datagram (or the socket shut down, or an error to read):
    // false when none came. To the microsecond, where a receive timeout goes by the kernel's
    // ticks (4 ms on many kernels).
    bool await_readable(int64_t timeoutNs);
    void drain();
    int local_port() const;
    bool is_open() const;
    // For a wait on several sockets at once (poll); -1 when not open.
    int descriptor() const { return fd_; }
    // Shuts the socket down in both directions, which wakes a blocked receive.
    void close();
    // Closes the descriptor itself; only once no other thread can be inside a receive.
    void release();

private:
    bool bindSocket(const std::string& host, int port, bool shared);

    int fd_ = -1;
    std::atomic<bool> shut_{false};
};

}  // namespace ovra
