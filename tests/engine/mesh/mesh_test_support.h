#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/mesh/mesh_log.h"

namespace vtest {

// Collects the mesh component's log lines while alive (one at a time per process).
class MeshLogCapture {
public:
    MeshLogCapture();
    ~MeshLogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& fragment) const;
    std::size_t count(const std::string& fragment) const;
};

// A loopback TCP server that accepts one connection after another on a thread of its own and
// hands each to `script` with the request head it read (up to the blank line).
class ScriptedServer {
public:
    using Script = std::function<void(int fd, const std::string& request)>;
    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    std::uint16_t port() const { return port_; }
    int accepted() const;

private:
    void run();
    Script script_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    int accepted_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Writes all bytes to a blocking socket.
bool writeAll(int fd, const std::string& bytes);
// Reads until the peer closes or `limit` passes; what was read.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit);
// The value of a request header (case-sensitive name as our clients write it).
std::string headerValue(const std::string& request, const std::string& name);
// One unmasked server frame.
std::string serverFrame(std::uint8_t firstByte, const std::string& payload);

// A Python 3 script of this folder run in the background; its first output line is read
// as the port it serves on (when it serves). Killed when destroyed.
class PythonProcess {
public:
    PythonProcess(const std::string& script, const std::vector<std::string>& args);
    ~PythonProcess();
    // Reads one line of its standard output (false at the limit or its end).
    bool readLine(std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits for the process to end; its exit code, -1 on a time-out.
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    int pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A port nothing listens on (bound once, then released).
std::uint16_t unusedPort();

}  // namespace vtest
