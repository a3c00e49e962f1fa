#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/net/http_server.h"

namespace vtest {

// A blocking loopback TCP client with time limits, for speaking raw HTTP and WebSocket bytes.
// One thread at a time.
class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // `from`: a loopback source address to bind first ("127.0.0.9"); null: the system's choice.
    bool connect(std::uint16_t port, const char* from = nullptr);
    bool send(const std::string& bytes);
    // Sends what the peer takes: stops when all is sent, when the socket has taken nothing
    // more for `stall`, or on an error. Returns the bytes sent.
    std::size_t sendUntilStalled(const std::string& bytes, std::chrono::milliseconds stall);
    // Reads until `data()` holds `marker` (true) or the time is up or the peer hung up (false).
    bool readUntil(const std::string& marker, std::chrono::milliseconds limit = kLimit);
    bool readBytes(std::size_t total, std::chrono::milliseconds limit = kLimit);
    // Reads until the peer hangs up; true when it did within the limit.
    bool readToEof(std::chrono::milliseconds limit = kLimit);
    // True when the peer hung up (or reset) before the limit; data read meanwhile is kept.
    bool closedWithin(std::chrono::milliseconds limit) { return readToEof(limit); }
    // Whether the peer's host has taken every byte sent (it waits in the peer's socket, read
    // or not, accepted or not); false when that is not so within the limit.
    bool delivered(std::chrono::milliseconds limit = kLimit);
    void shutdownWrite();
    void close();

    std::string& data() { return data_; }
    // Takes one whole HTTP response (head and Content-Length body) off the front of data().
    bool takeResponse(std::string& head, std::string& body,
                      std::chrono::milliseconds limit = kLimit);

    static constexpr std::chrono::milliseconds kLimit{10000};

private:
    // -1 error or hang-up, 0 time up, else bytes read.
    int readSome(std::chrono::milliseconds limit);

    int fd_ = -1;
    bool eof_ = false;
    std::string data_;
};

// The request head "GET <path> HTTP/1.1" with Host, plus any extra header lines.
std::string getRequest(const std::string& path, const std::string& extra = {});

// The status line of a response head ("HTTP/1.1 200 OK").
std::string statusLine(const std::string& head);

// One masked client frame (FIN as given), as a browser would send it.
std::string clientFrame(std::uint8_t firstByte, const std::string& payload, bool masked = true);

// A WebSocket upgrade request with the sample key, plus `extra` header lines.
std::string handshake(const std::string& extra = "Sec-WebSocket-Version: 13\r\n");
// Opens a raw WebSocket; the data after the 101 head stays in the client's buffer.
bool openRaw(RawClient& client, std::uint16_t port, const char* from = nullptr);
// Reads one unmasked server frame off the front of the client's buffer.
bool readFrame(RawClient& client, std::uint8_t& opcode, std::string& payload);

// An engine event loop running on a thread of its own, with an HttpServer built on it.
// Everything that touches the server runs through onLoop(), which waits for it.
class ServerFixture {
public:
    explicit ServerFixture(const player::net::HttpServer::Config& config = {});
    ~ServerFixture();

    // Runs `task` on the loop thread and waits for it (false when it did not run in time).
    bool onLoop(const std::function<void()>& task);
    // Listens on a free port; 0 on failure.
    std::uint16_t listen();
    // Holds the loop thread in one task until releaseLoop() (or the fixture's end), so that
    // what clients do meanwhile meets the server in one turn. False when it could not.
    bool holdLoop();
    void releaseLoop();

    player::EventLoop& loop() { return loop_; }
    player::net::HttpServer& server() { return *server_; }
    std::shared_ptr<player::net::ServerLoop> serverLoop() { return binding_; }

private:
    player::EventLoop loop_;
    std::unique_ptr<class LoopRunner> runner_;
    std::shared_ptr<player::net::ServerLoop> binding_;
    std::unique_ptr<player::net::HttpServer> server_;
    std::optional<std::promise<void>> release_;
};

// Runs a Python 3 script from this folder with arguments; returns its exit code and output.
int runPython(const std::string& script, const std::vector<std::string>& args, std::string& output);

}  // namespace vtest
