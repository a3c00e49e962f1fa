#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/foundation/http_types.h"

namespace platform {

// The asynchronous HTTP interface. A post reports through exactly one of its callbacks:
// onResponse for a final status 200-299 with the whole body; onError with "HTTP %d" and
// the status for any other status, with curl's message and 0 for a failure below HTTP,
// with "Event loop stopped" and 0 when the loop stopped first. Callbacks run on the loop's
// thread. Implementations say which operations any thread may call.
class HttpEventLoop {
public:
    using ResponseCallback = std::function<void(const HttpResponse&, const std::string&)>;
    using ErrorCallback = std::function<void(const std::string&, int)>;

    virtual ~HttpEventLoop() = default;

    virtual void post(const HttpRequest& request, ResponseCallback onResponse,
                      ErrorCallback onError, uint32_t delayMs = 0) = 0;
    virtual void run() = 0;
    virtual void runPersistent() = 0;
    virtual void stop() = 0;
    virtual bool stopping() const = 0;
    virtual bool isLoopThread() const { return false; }
    virtual void postTask(std::function<void()> task) = 0;
    virtual uint64_t setTimeout(std::function<void()> task, uint32_t delayMs) = 0;
    virtual uint64_t setInterval(std::function<void()> task, uint32_t intervalMs) = 0;
    virtual void clearTimeout(uint64_t id) = 0;
    virtual void clearInterval(uint64_t id) { clearTimeout(id); }
};

}  // namespace platform
