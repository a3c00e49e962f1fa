#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/linux/audio/device_info.h"

namespace platform::audio {

// Fills `frames` interleaved frames of the grant's client format at `buffer`. Runs on the
// stream's render thread (or the caller of a manual pump); must not block.
using RenderFn = std::function<void(void* buffer, std::size_t frames)>;

// One open output stream. The device stays held from open to destruction; start and stop
// only run and halt the render thread. start, stop and destruction belong to the owner's
// thread; the queries may be called from any thread.
class OutputStream {
public:
    virtual ~OutputStream() = default;

    virtual const StreamGrant& grant() const = 0;
    // The render function is installed here, before the render thread runs, and kept until
    // stop() returns.
    virtual bool start(RenderFn render) = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The device vanished under the stream; the render thread has ended.
    virtual bool isLost() const = 0;
    // Frames handed over and not yet played, as the device reports it; -1 unknown.
    virtual std::int64_t delayFrames() const = 0;
    // Frames handed to the device since open.
    virtual std::uint64_t framesRendered() const = 0;
    // The driver's name as the logs and the signal path show it (a string that lives as
    // long as the program).
    virtual const char* driverName() const = 0;
};

}  // namespace platform::audio
