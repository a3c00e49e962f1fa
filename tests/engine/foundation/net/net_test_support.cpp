/*
 * Drives a real HTTP and WebSocket server over loopback from a test. The server lives on an event
 * loop run by a background thread, so the fixture hands its work to that loop and waits, and it
 * can park the loop to let traffic pile up. On the test's side a blocking socket client gathers
 * received bytes in one buffer; the response and frame readers wait until a whole message is
 * there, then cut it off the front, so later bytes stay for the next call. Helpers also build raw
 * requests and frames and run Python scripts.
 */
#include "tests/engine/foundation/net/net_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "engine/foundation/run_on_loop.h"
#include "tests/support/poll.h"

namespace vtest {

RawClient::~RawClient() { close(); }

bool RawClient::connect(std::uint16_t port, const char* from) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    // Binding to a chosen source address leaves the port at zero, so the kernel picks a free one.
    if (from != nullptr) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &source.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
            close();
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    // Turns off Nagle's algorithm, so small writes go out at once instead of being held back to
    // merge with later ones.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    eof_ = false;
    data_.clear();
    return true;
}

bool RawClient::send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error return; otherwise SIGPIPE would by default end the test
        // process.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends until the socket stays unwritable for the stall time, and returns how many bytes the
// kernel accepted. The stall time applies to each wait, not to the whole call.
std::size_t RawClient::sendUntilStalled(const std::string& bytes, std::chrono::milliseconds stall) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
        // The socket itself is blocking, so MSG_DONTWAIT is needed: a chunk larger than the free
        // buffer space is then taken in part instead of blocking past the stall limit.
        ssize_t n =
            ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Returns the number of bytes appended, 0 when the limit passes with nothing to read, or -1 at the
// end of the stream or on an error. A failed recv sets eof_ just as an orderly close does.
int RawClient::readSome(std::chrono::milliseconds limit) {
    if (fd_ < 0 || eof_) return -1;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready == 0) return 0;
    if (ready < 0) return -1;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        eof_ = true;
        return -1;
    }
    data_.append(buffer, static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever". The cast drops
// fractions, so 0.6 ms left counts as expired.
std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
}

}  // namespace

bool RawClient::readUntil(const std::string& marker, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (data_.find(marker) == std::string::npos) {
        auto rest = left(deadline);
        if (rest.count() == 0) return false;
        if (readSome(rest) < 0) return data_.find(marker) != std::string::npos;
    }
    return true;
}

bool RawClient::readBytes(std::size_t total, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (data_.size() < total) {
        auto rest = left(deadline);
        if (rest.count() == 0) return false;
        if (readSome(rest) < 0) return data_.size() >= total;
    }
    return true;
}

bool RawClient::readToEof(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!eof_) {
        auto rest = left(deadline);
        if (rest.count() == 0) return false;
        readSome(rest);
    }
    return true;
}

// Polls the socket's send queue until it is empty. That means the peer's TCP has acknowledged the
// bytes, not that the peer's application has read them.
bool RawClient::delivered(std::chrono::milliseconds limit) {
    return fd_ >= 0 && eventually(
                           [&] {
                               int unacknowledged = 0;
                               return ::ioctl(fd_, SIOCOUTQ, &unacknowledged) == 0 &&
                                      unacknowledged == 0;
                           },
                           limit);
}

void RawClient::shutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Takes one response off the buffer, with a single deadline covering head and body. If the blank
// line starts at offset 76 and Content-Length is 5, the head is 80 bytes, 85 must arrive, and byte
// 85 onwards stays for the next call. Without the header the body is empty.
bool RawClient::takeResponse(std::string& head, std::string& body,
                             std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    if (!readUntil("\r\n\r\n", limit)) return false;
    std::size_t end = data_.find("\r\n\r\n");
    head = data_.substr(0, end + 4);
    std::size_t length = 0;
    std::size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", so parsing starts at the first digit.
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
    if (!readBytes(end + 4 + length, left(deadline))) return false;
    body = data_.substr(end + 4, length);
    data_.erase(0, end + 4 + length);
    return true;
}

// The extra text must be whole header lines, each ending in CRLF, since the blank line that ends
// the head follows directly.
std::string getRequest(const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

std::string statusLine(const std::string& head) { return head.substr(0, head.find("\r\n")); }

// The first byte is written as given, so a test can choose the final flag, reserved bits and
// opcode freely. A masked payload of 300 bytes gets the length bytes 0xFE, 0x01, 0x2C: the mask
// bit with marker 126, then 300 in big-endian order.
std::string clientFrame(std::uint8_t firstByte, const std::string& payload, bool masked) {
    std::string frame;
    frame.push_back(static_cast<char>(firstByte));
    unsigned char maskBit = masked ? 0x80 : 0;
    std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(maskBit | n));
    } else if (n <= 0xFFFF) {
        frame.push_back(static_cast<char>(maskBit | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xFF));
        }
    }
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    if (masked) frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) {
        frame.push_back(masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i]);
    }
    return frame;
}

std::string handshake(const std::string& extra) {
    return "GET /mesh HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extra + "\r\n";
}

bool openRaw(RawClient& client, std::uint16_t port, const char* from) {
    if (!client.connect(port, from) || !client.send(handshake())) return false;
    if (!client.readUntil("\r\n\r\n")) return false;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (client.data().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0) != 0) return false;
    // Drops just the response head; frames that arrived together with it stay, so readFrame starts
    // on a frame boundary.
    client.data().erase(0, client.data().find("\r\n\r\n") + 4);
    return true;
}

// Reads one unmasked frame. The bytes 0x82, 0x7E, 0x01, 0x2C give opcode 2, length 300 and a
// payload at offset 4, so 304 bytes are awaited. Nothing is erased until the frame is complete, so
// a timeout leaves the buffer aligned.
bool readFrame(RawClient& client, std::uint8_t& opcode, std::string& payload) {
    if (!client.readBytes(2)) return false;
    std::string& d = client.data();
    std::size_t length = static_cast<unsigned char>(d[1]) & 0x7F;
    std::size_t at = 2;
    if (length == 126) {
        if (!client.readBytes(4)) return false;
        length = (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
        at = 4;
    } else if (length == 127) {
        if (!client.readBytes(10)) return false;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<unsigned char>(d[i]);
        at = 10;
    }
    if (!client.readBytes(at + length)) return false;
    opcode = static_cast<unsigned char>(d[0]) & 0x0F;
    payload = d.substr(at, length);
    d.erase(0, at + length);
    return true;
}

// Runs the loop on its own thread for as long as the object lives. The constructor returns only
// once the loop reports that it is running. loop_ is declared before thread_ because the new
// thread uses it at once.
class LoopRunner {
public:
    explicit LoopRunner(player::EventLoop& loop) : loop_(loop), thread_([this] { loop_.run(); }) {
        while (!loop_.isRunning()) std::this_thread::yield();
    }
    ~LoopRunner() {
        loop_.stop();
        thread_.join();
    }

private:
    player::EventLoop& loop_;
    std::thread thread_;
};

ServerFixture::ServerFixture(const player::net::HttpServer::Config& config)
    : runner_(std::make_unique<LoopRunner>(loop_)) {
    onLoop([&] {
        binding_ = player::net::ServerLoop::attach(loop_.uvLoop());
        server_ = std::make_unique<player::net::HttpServer>(binding_, config);
    });
}

ServerFixture::~ServerFixture() {
    // A parked loop could not run the teardown tasks below, so any hold has to end first.
    releaseLoop();
    onLoop([&] {
        // The server was built on the binding, so it goes first.
        server_.reset();
        binding_.reset();
    });
    // One more pass lets the closed handles go before the loop is destroyed.
    onLoop([] {});
    runner_.reset();
}

bool ServerFixture::onLoop(const std::function<void()>& task) {
    return player::runOnLoopAndWait(loop_, task, std::chrono::seconds(20));
}

// Parks the loop thread inside a deferred task until releaseLoop. An engaged release_ marks a hold
// in progress, so a second call returns false. The shared pointer and shared future keep the task
// copyable.
bool ServerFixture::holdLoop() {
    if (release_) return false;
    release_.emplace();
    std::shared_future<void> released = release_->get_future().share();
    auto holding = std::make_shared<std::promise<void>>();
    std::future<void> held = holding->get_future();
    if (!binding_->defer([holding, released] {
            holding->set_value();
            released.wait();
        })) {
        release_.reset();
        return false;
    }
    // Waiting for the task to start guarantees that the loop is already parked when this returns.
    held.wait();
    return true;
}

void ServerFixture::releaseLoop() {
    if (!release_) return;
    release_->set_value();
    release_.reset();
}

// Port 0 lets the system choose a free port; a result of 0 means that listening failed.
std::uint16_t ServerFixture::listen() {
    std::uint16_t port = 0;
    onLoop([&] {
        if (server_->listen(0)) port = server_->port();
    });
    return port;
}

// Returns the script's exit code, or -1 if the pipe cannot be opened or the shell does not exit
// normally. Standard error is merged into the output because popen captures only standard output.
int runPython(const std::string& script, const std::vector<std::string>& args,
              std::string& output) {
    const char* source = std::getenv("VORLIND_SOURCE_DIR");
    const char* python = std::getenv("VORLIND_PYTHON");
    std::string command = std::string(python != nullptr ? python : "/usr/bin/python3") + " " +
                          (source != nullptr ? source : ".") + "/tests/engine/foundation/net/" +
                          script;
    for (const auto& arg : args) command += " '" + arg + "'";
    command += " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    size_t n;
    output.clear();
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vtest
