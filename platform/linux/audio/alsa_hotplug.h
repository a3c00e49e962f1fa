#pragma once

#include <atomic>
#include <functional>

#include "engine/foundation/thread.h"

namespace platform::audio {

// Watches /dev/snd for sound cards that arrive or go away and calls `changed` on its own
// thread "alsa_watch", once per burst of events. Constructed and destroyed on the owner's
// thread; a machine without /dev/snd is watched for its appearance under /dev.
class AlsaHotplugWatch {
public:
    explicit AlsaHotplugWatch(std::function<void()> changed);
    ~AlsaHotplugWatch();
    AlsaHotplugWatch(const AlsaHotplugWatch&) = delete;
    AlsaHotplugWatch& operator=(const AlsaHotplugWatch&) = delete;

private:
    void run();
    void rewatch();

    std::function<void()> changed_;
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    int watchDev_ = -1;
    int watchSnd_ = -1;
    platform::Thread thread_;
};

}  // namespace platform::audio
