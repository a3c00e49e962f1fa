#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/ovra/ovra_log.h"
#include "engine/ovra/udp_socket.h"

using ovra::UdpSocket;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

int64_t systemNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TEST(OvraUdpSocket, MoveAndEphemeralBind) {
    UdpSocket a;
    ASSERT_TRUE(a.bind_to("127.0.0.1", 0));
    const int port = a.local_port();
    EXPECT_GT(port, 0);
    UdpSocket b(std::move(a));
    EXPECT_FALSE(a.is_open());
    EXPECT_EQ(a.local_port(), -1);
    EXPECT_EQ(b.local_port(), port);
    UdpSocket c;
    c = std::move(b);
    EXPECT_EQ(c.local_port(), port);
    EXPECT_EQ(b.send(bytes("x")), UdpSocket::kFailed) << "closed";
}

// The receiver's port is its own: another local socket that asks for address reuse cannot
// bind it (on the same address or the wildcard) and so cannot take its datagrams. Members
// of a multicast group may share theirs.
TEST(OvraUdpSocket, APlainBindIsExclusive) {
    auto bindsToo = [](const char* host, int port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
        int one = 1;
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, host, &a.sin_addr);
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return bound;
    };
    for (const char* host : {"0.0.0.0", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        UdpSocket rx;
        ASSERT_TRUE(rx.bind_to(host, 0));
        EXPECT_FALSE(bindsToo("0.0.0.0", rx.local_port()));
        EXPECT_FALSE(bindsToo("127.0.0.1", rx.local_port()));
    }
    UdpSocket member;
    ASSERT_TRUE(member.bind_to("127.0.0.1", 0));
    const int port = member.local_port();
    member.release();
    UdpSocket first, second;
    (void)first.join_multicast_group("239.255.77.1", port, "");
    ASSERT_EQ(first.local_port(), port) << "the group member stays bound";
    (void)second.join_multicast_group("239.255.77.1", port, "");
    EXPECT_EQ(second.local_port(), port);
}

TEST(OvraUdpSocket, ConnectedSendReachesABoundReceiverWithATimestamp) {
    UdpSocket rx;
    ASSERT_TRUE(rx.bind_to("127.0.0.1", 0));
    rx.set_receive_timeout_ms(5000);
    UdpSocket tx;
    ASSERT_TRUE(tx.connect_to("127.0.0.1", rx.local_port()));
    ASSERT_EQ(tx.send(bytes("plain")), UdpSocket::kSent);
    std::vector<uint8_t> buf(64);
    sockaddr_in from{};
    int64_t ts = 99;
    ASSERT_EQ(rx.receive_from(buf, from, ts), 5);
    EXPECT_EQ(ts, 0) << "no SO_TIMESTAMP yet";
    EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);

    ASSERT_TRUE(rx.enable_receive_timestamps());
    const int64_t beforeSend = systemNs();
    ASSERT_EQ(tx.send(bytes("stamped")), UdpSocket::kSent);
    ASSERT_EQ(rx.receive_from(buf, from, ts), 7);
    const int64_t afterRead = systemNs();
    EXPECT_GE(ts, beforeSend) << "the stamp is the arrival on the system clock";
    EXPECT_LE(ts, afterRead);

    // A datagram larger than the span is cut to it.
    ASSERT_EQ(tx.send(std::vector<uint8_t>(100, 1)), UdpSocket::kSent);
    std::vector<uint8_t> small(10);
    EXPECT_EQ(rx.receive_from(small, from, ts), 10);
}

TEST(OvraUdpSocket, FloodNeverBlocksAndDrainLogsTheStalePackets) {
    std::vector<std::string> lines;
    ovra::set_log_hook([&](const char* l) { lines.emplace_back(l); });
    UdpSocket rx;
    ASSERT_TRUE(rx.bind_to("127.0.0.1", 0));
    rx.drain();
    EXPECT_TRUE(lines.empty()) << "an empty socket drains silently";
    UdpSocket tx;
    ASSERT_TRUE(tx.connect_to("127.0.0.1", rx.local_port()));
    const std::vector<uint8_t> big(60000, 0);
    int result = UdpSocket::kSent;
    int sent = 0;
    for (int i = 0; i < 200 && result != UdpSocket::kFailed; ++i) {
        result = tx.send(big);
        if (result == UdpSocket::kSent) ++sent;
    }
    // Loopback hands datagrams over at once: a full receive queue drops them, a full send
    // buffer answers "would block"; neither blocks the sender nor fails it.
    EXPECT_NE(result, UdpSocket::kFailed);
    EXPECT_GT(sent, 0);
    rx.drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("UdpSocket: drained"), std::string::npos);
    ovra::set_log_hook(nullptr);
}

TEST(OvraUdpSocket, MulticastWithABadGroupKeepsTheBind) {
    UdpSocket s;
    EXPECT_FALSE(s.join_multicast_group("not-an-address", 0, ""));
    EXPECT_TRUE(s.is_open());
    EXPECT_GT(s.local_port(), 0);
}

TEST(OvraUdpSocket, CloseFromAnotherThreadWakesABlockedReceive) {
    UdpSocket rx;
    ASSERT_TRUE(rx.bind_to("127.0.0.1", 0));
    rx.set_receive_timeout_ms(60000);
    std::atomic<int> result{1};
    std::thread t([&] {
        std::vector<uint8_t> buf(64);
        sockaddr_in from{};
        int64_t ts = 0;
        result = rx.receive_from(buf, from, ts);
    });
    // The receive may not have started yet; close() is sticky, so it returns either way.
    rx.close();
    t.join();
    EXPECT_LE(result.load(), 0);
    EXPECT_FALSE(rx.is_open());
}

// The receive thread's wait: none came in the time, one came, or the socket was shut from
// another thread while it waited (stop), which must end the wait however long it was to be.
TEST(OvraUdpSocket, AWaitForADatagramEndsWithOneOrWhenTheSocketIsShut) {
    UdpSocket rx;
    ASSERT_TRUE(rx.bind_to("127.0.0.1", 0));
    EXPECT_FALSE(rx.await_readable(1'000'000)) << "nothing was sent";
    EXPECT_FALSE(rx.await_readable(0));
    UdpSocket tx;
    ASSERT_TRUE(tx.connect_to("127.0.0.1", rx.local_port()));
    const uint8_t word[4] = {1, 2, 3, 4};
    ASSERT_EQ(tx.send(word), UdpSocket::kSent);
    EXPECT_TRUE(rx.await_readable(10'000'000'000));
    std::vector<uint8_t> buf(64);
    sockaddr_in from{};
    int64_t ts = 0;
    EXPECT_EQ(rx.receive_from(buf, from, ts), 4);
    std::atomic<bool> woke{false};
    std::thread t([&] { woke = rx.await_readable(60'000'000'000); });
    rx.close();  // before or during the wait: it ends either way
    t.join();
    EXPECT_TRUE(woke.load());
}

TEST(OvraLog, LinesAreCutTo511Characters) {
    std::string got;
    ovra::set_log_hook([&](const char* l) { got = l; });
    const std::string text(600, 'a');
    ovra::log("%s", text.c_str());
    EXPECT_EQ(got.size(), 511u);
    ovra::set_log_hook(nullptr);
}
