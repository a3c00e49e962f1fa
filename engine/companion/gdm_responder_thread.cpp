/*
 * Answers local-network searches for this player on a thread of its own. start() makes a wake-up
 * pipe and launches run(), which binds the socket and then sleeps in poll() until a datagram or
 * the pipe's byte arrives; answer() handles one datagram at a time. stop() clears the running
 * flag, writes the byte, joins and closes the pipe, in that order. Port and end state are atomics,
 * so other threads read them without a lock.
 */
#include "engine/companion/gdm_responder_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/foundation/logger.h"
#include "engine/foundation/thread.h"

namespace player {

namespace {
constexpr const char* kTag = "PlexCompanion";
}

GdmResponderThread::GdmResponderThread(const Config& config, std::function<GdmIdentity()> identity,
                                       std::function<void()> afterAnswer)
    : config_(config), identity_(std::move(identity)), afterAnswer_(std::move(afterAnswer)) {}

GdmResponderThread::~GdmResponderThread() { stop(); }

// True says only that the thread was launched. Socket and bind come later on that thread, so their
// failure shows in ended(), not here.
bool GdmResponderThread::start() {
    // The thread stays joinable until stop() joins it, so a second call makes neither a new pipe
    // nor a new thread.
    if (thread_.joinable()) return true;
    if (::pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        logError(kTag, "GDM: pipe() failed: %s", std::strerror(errno));
        wakePipe_[0] = wakePipe_[1] = -1;
        ended_.store(true);
        return false;
    }
    // Cleared before the launch: a thread that fails at once sets it to true, and a later store
    // here would wipe that out.
    ended_.store(false);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
    return true;
}

void GdmResponderThread::stop() {
    running_.store(false);
    if (wakePipe_[1] >= 0) {
        const char zero = 0;
        // The pipe is empty or holds this byte already; either way the thread wakes.
        (void)!::write(wakePipe_[1], &zero, 1);
    }
    // The join comes before the pipe is closed, because run() still polls its read end until it
    // returns.
    if (thread_.joinable()) thread_.join();
    for (int& fd : wakePipe_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void GdmResponderThread::run() {
    platform::setCurrentThreadName("comp-gdm");
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        logError(kTag, "GDM: socket() failed");
        ended_.store(true);
        return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(config_.port);
    if (::inet_pton(AF_INET, config_.bindAddress.c_str(), &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        logWarn(kTag,
                "GDM bind(%d) failed (port likely held by another Plex app) \u2014 local-network "
                "discovery disabled; registration with the Plex account service still proceeds",
                config_.port);
        ::close(fd);
        ended_.store(true);
        return;
    }
    // With port 0 the system picks one at bind, so the real number is read back before it is
    // published.
    socklen_t length = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    port_.store(ntohs(local.sin_port));
    logInfo(kTag, "GDM discovery listening on UDP %d", port_.load());
    while (running_.load()) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            logError(kTag, "GDM: poll() failed: %s", std::strerror(errno));
            break;
        }
        // The byte is never read, so the pipe stays readable and a stop written before poll()
        // still ends the wait. It is looked at first: a search arriving together with a stop gets
        // no answer.
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & POLLIN) != 0) answer(fd);
    }
    ::close(fd);
    port_.store(0);
    ended_.store(true);
}

void GdmResponderThread::answer(int fd) {
    char buffer[kMaxDatagram + 1];
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    // MSG_TRUNC gives the datagram's real size: one cut short is not read as a search.
    const ssize_t n = ::recvfrom(fd, buffer, kMaxDatagram, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
    // A 300-byte datagram returns 300 here, above the 255 allowed, and is dropped though the
    // buffer holds its first 255 bytes.
    if (n <= 0 || static_cast<std::size_t>(n) > kMaxDatagram || sender.sin_family != AF_INET)
        return;
    if (!isGdmQuery(std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    // The identity is asked for anew with each search, so a changed name or port shows in the next
    // answer.
    const std::string reply = buildGdmAnswer(identity_());
    ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&sender), length);
    if (afterAnswer_) afterAnswer_();
}

}  // namespace player
