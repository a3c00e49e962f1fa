/*
 * Turns inotify events on /dev and /dev/snd into calls of `changed_`. The constructor places both
 * watches before it starts the thread; run() then sleeps in poll until a device node changes or
 * the destructor writes to the eventfd. After the start only run() touches watchSnd_, so it needs
 * no lock.
 */
#include "platform/linux/audio/alsa_hotplug.h"

#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform::audio {

AlsaHotplugWatch::AlsaHotplugWatch(std::function<void()> changed) : changed_(std::move(changed)) {
    inotifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotifyFd_ < 0 || wakeFd_ < 0) {
        if (inotifyFd_ >= 0) close(inotifyFd_);
        if (wakeFd_ >= 0) close(wakeFd_);
        inotifyFd_ = wakeFd_ = -1;
        return;
    }
    watchDev_ = inotify_add_watch(inotifyFd_, "/dev", IN_CREATE | IN_DELETE | IN_ONLYDIR);
    rewatch();
    platform::ThreadConfig config;
    config.name = "alsa_watch";
    config.priority = -1;
    thread_.start([this] { run(); }, config);
}

AlsaHotplugWatch::~AlsaHotplugWatch() {
    if (wakeFd_ >= 0) {
        std::uint64_t one = 1;
        (void)!write(wakeFd_, &one, sizeof one);
    }
    // Joined before the closes, because run() uses both descriptors until it returns.
    thread_.join();
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (wakeFd_ >= 0) close(wakeFd_);
}

void AlsaHotplugWatch::rewatch() {
    if (watchSnd_ >= 0) inotify_rm_watch(inotifyFd_, watchSnd_);
    // IN_ATTRIB also catches permissions set after a node's creation. Without the directory this
    // gives -1, and run() tries again once "snd" appears under /dev.
    watchSnd_ = inotify_add_watch(inotifyFd_, "/dev/snd", IN_CREATE | IN_DELETE | IN_ATTRIB);
}

void AlsaHotplugWatch::run() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) return;
        bool relevant = false;
        bool sndDir = false;
        // A card brings several nodes at once: collect the burst, report it once.
        for (;;) {
            ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
            if (n <= 0) {
                pollfd more{inotifyFd_, POLLIN, 0};
                // The queue is drained; a burst ends after 150 ms of quiet. Nodes 100 ms apart
                // share one report, while one 200 ms later starts another.
                if (poll(&more, 1, 150) <= 0) break;
                continue;
            }
            for (char* p = buffer; p < buffer + n;) {
                auto* event = reinterpret_cast<inotify_event*>(p);
                const char* name = event->len ? event->name : "";
                if (event->wd == watchDev_) {
                    if (std::strcmp(name, "snd") == 0) sndDir = relevant = true;
                } else if (std::strncmp(name, "pcmC", 4) == 0 ||
                           std::strncmp(name, "controlC", 8) == 0) {
                    relevant = true;
                }
                p += sizeof(inotify_event) + event->len;
            }
        }
        // A recreated /dev/snd is a new inode, which the old watch does not follow.
        if (sndDir) rewatch();
        if (relevant && changed_) changed_();
    }
}

}  // namespace platform::audio
