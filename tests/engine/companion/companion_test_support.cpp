/*
 * Gives the companion tests a Python controller run as a child process, a collector of log lines
 * and a UDP socket with a read limit. PythonClient owns the pipe to its child and reaps it once,
 * and runClient builds on it to gather a whole run. LogLines hooks the process-wide logger, so the
 * logger's callback and the test's queries share the collected lines under a mutex.
 */
#include "tests/engine/companion/companion_test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace ctest {

const HeaderList kCors = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, DELETE, PUT, HEAD"},
    {"Access-Control-Allow-Headers", "*"},
    {"Access-Control-Allow-Private-Network", "true"},
    {"Access-Control-Max-Age", "1209600"},
};

HeaderList ownHeaders(const nlohmann::json& reply) {
    HeaderList out;
    for (const auto& h : reply["headers"]) {
        const std::string name = h[0];
        // Names are matched with exact case; the order of the remaining headers is kept, as the
        // tests compare whole lists.
        if (name == "Content-Length" || name == "Connection" || name == "Keep-Alive") continue;
        out.emplace_back(name, h[1]);
    }
    return out;
}

namespace {

std::string command(const std::vector<std::string>& args) {
    const char* source = std::getenv("VORLIND_SOURCE_DIR");
    std::string cmd = std::string("/usr/bin/python3 ") + (source != nullptr ? source : ".") +
                      "/tests/engine/companion/companion_client.py";
    // The single quotes keep the shell away from the & and ? in request paths, so an argument must
    // not contain a single quote itself.
    for (const auto& a : args) cmd += " '" + a + "'";
    // Error output is merged in, so a Python traceback shows up in the failure message.
    return cmd + " 2>&1";
}

}  // namespace

PythonClient::PythonClient(const std::vector<std::string>& args)
    : pipe_(::popen(command(args).c_str(), "r")) {}

// Blocks until the child has ended, unless wait() was called before.
PythonClient::~PythonClient() { wait(); }

bool PythonClient::readLine(std::string& line) {
    line.clear();
    if (pipe_ == nullptr) return false;
    // An int, because a char could not tell EOF from the byte 0xFF.
    int c;
    while ((c = std::fgetc(pipe_)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    // A last line without a newline still counts; the call after it returns false.
    return !line.empty();
}

int PythonClient::wait() {
    if (pipe_ == nullptr) return -1;
    const int status = ::pclose(pipe_);
    // Cleared so that a second wait(), or the destructor, does not close the pipe twice.
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runClient(const std::vector<std::string>& args, std::string& output) {
    PythonClient client(args);
    output.clear();
    std::string line;
    while (client.readLine(line)) output += line + "\n";
    // The output has been read to its end, so the child cannot be stuck on a full pipe.
    return client.wait();
}

}  // namespace ctest

#include "engine/foundation/logger.h"
#include "tests/support/temp_dir.h"

namespace ctest {

namespace {
vtest::TempDir& logDir() {
    // One directory for the whole process, made on first use and outliving each LogLines.
    static vtest::TempDir dir;
    return dir;
}
}  // namespace

LogLines::LogLines() {
    auto& logger = AudioLogger::getInstance();
    logger.setLogDirectory(logDir().path().c_str());
    logger.init();
    logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(m.tag) + ": " + m.text);
    });
}

LogLines::~LogLines() {
    AudioLogger::getInstance().deinit();
    // The callback holds this object's address, so it must be gone before the object is.
    AudioLogger::getInstance().setLogCallback(nullptr);
}

bool LogLines::contains(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

std::size_t LogLines::count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts lines, not occurrences: a line with the fragment twice adds one.
    std::size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

}  // namespace ctest

namespace ctest {

UdpPeer::UdpPeer(const char* bindAddress, uint16_t port, bool reuse) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    // Has to be set before bind to have an effect on it.
    if (reuse) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, bindAddress, &a.sin_addr);
    // A failed socket call skips the bind, and ok() reports either failure.
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

UdpPeer::~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
}

uint16_t UdpPeer::port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

bool UdpPeer::sendTo(const std::string& address, uint16_t port, const std::string& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
}

bool UdpPeer::receive(std::string& data, sockaddr_in* from, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both end as false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    // A datagram longer than 2048 bytes is cut off here.
    char buffer[2048];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n =
        ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return false;
    // Assigned by length, so zero bytes survive and an empty datagram is still a success.
    data.assign(buffer, static_cast<std::size_t>(n));
    if (from) *from = sender;
    return true;
}

}  // namespace ctest
