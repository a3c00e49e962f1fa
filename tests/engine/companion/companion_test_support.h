#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ctest {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The CORS headers every companion reply carries.
extern const HeaderList kCors;

// The headers of a fetch result (the Python client's JSON) other than the ones the web layer
// adds itself.
HeaderList ownHeaders(const nlohmann::json& reply);

// A Python controller script of this folder running as a child process; lines of its output
// are read in order, each read blocking until the line is there or the script ended.
class PythonClient {
public:
    explicit PythonClient(const std::vector<std::string>& args);
    ~PythonClient();
    PythonClient(const PythonClient&) = delete;
    PythonClient& operator=(const PythonClient&) = delete;

    // The next output line without its newline; false at the end of the output.
    bool readLine(std::string& line);
    // Waits for the script to end; its exit status, -1 when it did not exit normally.
    int wait();

private:
    FILE* pipe_ = nullptr;
};

// Runs the script to its end; exit status and all output.
int runClient(const std::vector<std::string>& args, std::string& output);

}  // namespace ctest

#include <mutex>

namespace ctest {

// Collects log lines while it lives; reading does not stop the logger, so it can be polled.
class LogLines {
public:
    LogLines();
    ~LogLines();
    bool contains(const std::string& fragment);
    std::size_t count(const std::string& fragment);

private:
    std::string dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ctest

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

namespace ctest {

// A UDP socket that sends to one address and reads what comes back, with a time limit.
class UdpPeer {
public:
    explicit UdpPeer(const char* bindAddress = "127.0.0.1", uint16_t port = 0, bool reuse = false);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;
    bool ok() const { return ok_; }
    uint16_t port() const;
    bool sendTo(const std::string& address, uint16_t port, const std::string& data);
    // The next datagram and its sender; false when none came within the limit.
    bool receive(std::string& data, sockaddr_in* from = nullptr,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace ctest
