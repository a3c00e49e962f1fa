/*
 * Swaps a pipe in for descriptor 1 and cuts what arrives into log lines. The constructor makes the
 * swap and adds a main-loop source whose callback drains the pipe into pending_; stop() swaps
 * back, drains once more and logs an unfinished last line. While saved_ is -1, stop() does
 * nothing.
 */
#include "app/shell/gtk/output_capture.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "app/seam/app_log.h"

namespace vorlind {

namespace {

constexpr const char* kOutputTag = "Output";
// Room for what libraries write between two turns of the main loop; the system may give less.
constexpr int kPipeBytes = 1 << 20;

}  // namespace

OutputCapture::OutputCapture() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    (void)::fcntl(fds[1], F_SETPIPE_SZ, kPipeBytes);
    // Text buffered so far belongs to the old descriptor, so it has to leave before the swap.
    std::fflush(stdout);
    const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
        if (saved >= 0) ::close(saved);
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    ::close(fds[1]);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    saved_ = saved;
    in_ = fds[0];
    sourceId_ = g_unix_fd_add(
        in_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
        [](gint, GIOCondition, gpointer data) -> gboolean {
            static_cast<OutputCapture*>(data)->readAvailable();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void OutputCapture::flush(std::size_t end) {
    if (end > 0) appLog(LogLevel::Info, kOutputTag, pending_.substr(0, end));
}

void OutputCapture::readAvailable() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero means no writer is left; an empty pipe gives -1 with EAGAIN, as it is non-blocking.
        if (n <= 0) return;
        pending_.append(buffer, static_cast<std::size_t>(n));
        // With "a\nbc" pending, end is 1: "a" is logged, two bytes go and "bc" stays.
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            flush(end);
            pending_.erase(0, end + 1);
        }
    }
}

void OutputCapture::stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    // The pipe's writing end goes with this, so what is left to read is all there is.
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    // The source goes before in_ is closed, so the loop never polls a closed descriptor.
    if (sourceId_ != 0) g_source_remove(sourceId_);
    sourceId_ = 0;
    readAvailable();
    flush(pending_.size());
    pending_.clear();
    ::close(in_);
    in_ = -1;
}

}  // namespace vorlind
