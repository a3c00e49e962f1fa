/*
 * Provides what the mesh tests need around the code under test: a log capture, a scripted loopback
 * server, socket and frame helpers, a Python child process and a free port number. The log capture
 * works through one buffer for the whole process, filled by a sink function. The server handles
 * its connections in turn on one thread, which its destructor stops and joins. Reads from sockets
 * and from the child take time limits, so a silent partner ends in a failed check and not in a
 * hang.
 */
#include "tests/engine/mesh/mesh_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vtest {

namespace {
// Kept at file level because the sink is a plain function with no object to write to. Captures
// therefore share these lines, and only one may be alive at a time.
std::mutex gLogMutex;
std::vector<std::string> gLogLines;

void captureSink(quorvane::LogLevel, const char* format, va_list args) {
    char buffer[4096];
    // Formats on the caller's stack before locking; a line longer than 4095 characters is cut.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLogLines.emplace_back(buffer);
}
}  // namespace

MeshLogCapture::MeshLogCapture() {
    {
        // Old lines are cleared before the sink goes in, so none of the new ones is lost, and the
        // lock is released before the log function is set.
        std::lock_guard<std::mutex> lock(gLogMutex);
        gLogLines.clear();
    }
    quorvane::setLogFunction(&captureSink);
}

// Null brings back the default sink, which writes to standard error.
MeshLogCapture::~MeshLogCapture() { quorvane::setLogFunction(nullptr); }

std::vector<std::string> MeshLogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLogLines;
}

bool MeshLogCapture::contains(const std::string& fragment) const { return count(fragment) > 0; }

// Counts lines that contain the fragment, not occurrences. Lines keep their newline, so a fragment
// ending in "\n" also pins the end of the line.
std::size_t MeshLogCapture::count(const std::string& fragment) const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    std::size_t n = 0;
    for (const auto& line : gLogLines)
        if (line.find(fragment) != std::string::npos) ++n;
    return n;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind lets the kernel choose one and getsockname below reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket already listens and port_ is set, so a client can connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
    {
        // The flag is set before shutdown wakes the poll, and the socket is closed only after the
        // join, because run uses the descriptor until it returns. The join also waits for a
        // running script, so scripts have to end by themselves.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
}

int ScriptedServer::accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

void ScriptedServer::run() {
    while (true) {
        pollfd p{listenFd_, POLLIN, 0};
        // Wakes at least every 100 ms while idle to look at stopping_.
        if (::poll(&p, 1, 100) <= 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
            continue;
        }
        const int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counted before the request is read, so a client that connects and sends nothing is
            // included.
            ++accepted_;
        }
        std::string request;
        char c;
        // Reads one byte at a time to stop exactly after the blank line; what follows stays in the
        // socket for the script to read.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{fd, POLLIN, 0};
            // After ten silent seconds or a close, the script still runs, with whatever part of
            // the head arrived.
            if (::poll(&q, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1) break;
            request.push_back(c);
        }
        // Runs without the lock on the accepting thread, so the next client waits in the backlog.
        // The descriptor is closed afterwards and the script must not close it.
        script_(fd, request);
        ::close(fd);
    }
}

bool writeAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // May take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error result instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Waits in slices of 50 ms so that the deadline is checked even when nothing arrives.
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string headerValue(const std::string& request, const std::string& name) {
    // The leading line break ties the name to the start of a line, so "Key" does not match inside
    // "X-Key".
    const std::string key = "\r\n" + name + ": ";
    auto pos = request.find(key);
    if (pos == std::string::npos) return {};
    pos += key.size();
    return request.substr(pos, request.find("\r\n", pos) - pos);
}

// WebSocket framing with the shortest length form that fits: one byte up to 125, 126 plus two
// bytes up to 65535, otherwise 127 plus eight, high byte first. A payload of 300 gives 126, 1, 44.
// The first byte is sent as given, so a test can choose any flags and opcode.
std::string serverFrame(std::uint8_t firstByte, const std::string& payload) {
    std::string frame(1, static_cast<char>(firstByte));
    const std::uint64_t n = payload.size();
    if (n <= 125) {
        frame.push_back(static_cast<char>(n));
    } else if (n <= 65535) {
        frame.push_back(static_cast<char>(126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((n >> shift) & 0xFF));
    }
    return frame + payload;
}

PythonProcess::PythonProcess(const std::string& script, const std::vector<std::string>& args) {
    const char* source = std::getenv("VORLIND_SOURCE_DIR");
    const char* python = std::getenv("VORLIND_PYTHON");
    const std::string interpreter = python != nullptr ? python : "/usr/bin/python3";
    const std::string path =
        std::string(source != nullptr ? source : ".") + "/tests/engine/mesh/" + script;
    // Built before fork: the child of a threaded process only calls async-signal-safe code.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(interpreter.c_str()));
    // Turns off Python's output buffering, so a printed line reaches the pipe at once.
    argv.push_back(const_cast<char*>("-u"));
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid_ = ::fork();
    // Only standard output goes to the pipe. If execv fails, the child leaves with 127 and runs
    // none of the test's cleanup.
    if (pid_ == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        ::execv(interpreter.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The parent has closed its copy of the write end; otherwise readLine would never see the end
    // of the output.
    out_ = pipeFds[0];
}

PythonProcess::~PythonProcess() {
    // wait sets pid_ to -1 once the child is reaped, which matters here: kill with -1 would signal
    // every process it may reach.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
}

bool PythonProcess::readLine(std::string& line, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Looks at buffered text before the clock, so a line already received is returned even
        // when the limit is zero. Bytes after the newline stay for the next call.
        auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

int PythonProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const int rc = ::waitpid(pid_, &status, WNOHANG);
        if (rc == pid_) {
            pid_ = -1;
            // A child ended by a signal gives -1, the same as a time-out.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // With the port left at zero the kernel picks a free one, and listen is never called on it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace vtest
