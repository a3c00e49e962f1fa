/*
 * Carries each posted request from the calling thread to the loop thread, where it becomes a
 * context in the in-flight list with a transfer feeding it. Headers and body gather in the context
 * until onDone reports the outcome and finish drops it. Two shared flags guard the closures:
 * alive_ covers this whole object, and removed covers one context. A closure has to test them
 * before it touches a raw pointer, since either owner may be gone by then.
 */
#include "engine/foundation/http_uv_event_loop.h"

#include <curl/curl.h>

#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"

namespace player {

namespace {
constexpr const char* kStopped = "Event loop stopped";
}

// Holds the request and its callbacks while they wait for the loop. It is shared because
// std::function needs a copyable closure, and copies of the closure then refer to one set of
// callbacks.
struct UvHttpEventLoop::Posted {
    platform::HttpRequest request;
    ResponseCallback onResponse;
    ErrorCallback onError;
};

// The state of one running request, owned by inFlight_ and used on the loop thread. Its address
// stays the same while other requests come and go, so the transfer's callbacks can hold it as a
// raw pointer as long as removed is false.
struct UvHttpEventLoop::RequestContext {
    std::string body;
    platform::HttpResponse response;
    ResponseCallback onResponse;
    ErrorCallback onError;
    uint64_t maxBodyBytes = 0;
    std::string errorText;  // a failed transfer's, from its onErrorText
    // Shared with the transfer's callbacks, which may outlive this context's memory.
    std::shared_ptr<bool> removed = std::make_shared<bool>(false);
    std::unique_ptr<CurlUvMulti::Transfer> transfer;  // destroyed first: cancels the transfer
    ~RequestContext() { transfer.reset(); }
};

UvHttpEventLoop::UvHttpEventLoop(EventLoop* loop, CurlUvMulti* multi)
    : loop_(loop),
      multi_(multi),
      alive_(std::make_shared<std::atomic<bool>>(true)),
      timers_(std::make_shared<TimerMap>()) {}

// The flags are set before anything is torn down, so a callback fired while transfers are being
// cancelled returns at once. The timer clean-up captures the map and the loop by value and does
// not touch this object, which may be gone when it runs.
UvHttpEventLoop::~UvHttpEventLoop() {
    stop_.store(true);
    alive_->store(false);
    auto timers = timers_;
    EventLoop* loop = loop_;
    loop_->onLoop([timers, loop] {
        for (const auto& [own, loopId] : *timers) loop->clearTimer(loopId);
        timers->clear();
    });
    timers_.reset();
    alive_.reset();
    inFlight_.clear();
}

bool UvHttpEventLoop::isLoopThread() const { return loop_->isLoopThread(); }

void UvHttpEventLoop::postTask(std::function<void()> task) { loop_->post(std::move(task)); }

void UvHttpEventLoop::post(const platform::HttpRequest& request, ResponseCallback onResponse,
                           ErrorCallback onError, uint32_t delayMs) {
    if (stop_.load()) {
        if (onError) onError(kStopped, 0);
        return;
    }
    auto posted = std::make_shared<Posted>();
    posted->request = request;
    posted->onResponse = std::move(onResponse);
    posted->onError = std::move(onError);
    auto alive = alive_;
    // Stop is tested again here because it may have been called between the post and this moment,
    // above all when a delay lies between them.
    auto start = [this, alive, posted] {
        if (!alive->load()) return;
        if (stop_.load()) {
            if (posted->onError) posted->onError(kStopped, 0);
            return;
        }
        startRequest(posted);
    };
    if (delayMs == 0) {
        loop_->post(std::move(start));
    } else {
        setTimeout(std::move(start), delayMs);
    }
}

void UvHttpEventLoop::startRequest(const std::shared_ptr<Posted>& posted) {
    inFlight_.push_back(std::make_unique<RequestContext>());
    // The pointer is taken after the context is in the list, so finish can find it even when
    // startTransfer reports through onDone before returning.
    RequestContext* ctx = inFlight_.back().get();
    ctx->onResponse = std::move(posted->onResponse);
    ctx->onError = std::move(posted->onError);
    ctx->maxBodyBytes = maxBodyBytes_.load();
    auto alive = alive_;
    std::shared_ptr<bool> removed = ctx->removed;

    CurlUvMulti::Callbacks callbacks;
    callbacks.onHeaders = [ctx, alive, removed](int status, int64_t length, const std::string& type,
                                                bool ranges) {
        if (!alive->load() || *removed) return;
        ctx->response.statusCode = status;
        ctx->response.contentLength = length;
        ctx->response.contentType = type;
        ctx->response.acceptsRanges = ranges;
    };
    callbacks.onData = [this, ctx, alive, removed](const unsigned char* data, uint64_t size) {
        if (!alive->load() || *removed) return;
        // A body of exactly the limit passes: with a limit of 10 and 6 bytes held, a chunk of 4 is
        // kept and a chunk of 5 fails. The callback is moved to a local first because finish
        // destroys the context.
        if (ctx->body.size() + size > ctx->maxBodyBytes) {
            // The announced or actual size is beyond what may be held: cancel and report.
            ErrorCallback onError = std::move(ctx->onError);
            finish(ctx);
            if (onError) onError(platform::kBodyTooLargeError, 0);
            return;
        }
        ctx->body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    };
    callbacks.onErrorText = [ctx, alive, removed](const std::string& text) {
        if (alive->load() && !*removed) ctx->errorText = text;
    };
    callbacks.onDone = [this, ctx, alive, removed](int result, int status) {
        if (!alive->load() || *removed) return;
        // Moved to locals so that the callbacks survive if one of them destroys this object, and
        // the context with it.
        ResponseCallback onResponse = std::move(ctx->onResponse);
        ErrorCallback onError = std::move(ctx->onError);
        if (result == CURLE_OK) {
            ctx->response.statusCode = status;
            // Any other final status counts as an error even though the transfer succeeded: 304
            // arrives as "HTTP 304" with status 304.
            if (status >= 200 && status <= 299) {
                if (onResponse) onResponse(ctx->response, ctx->body);
            } else if (onError) {
                onError("HTTP " + std::to_string(status), status);
            }
        } else if (onError) {
            onError(ctx->errorText.empty() ? curl_easy_strerror(static_cast<CURLcode>(result))
                                           : ctx->errorText,
                    0);
        }
        // The callback that just ran may have destroyed this object, so both flags are read again
        // before finish uses its members.
        if (alive->load() && !*removed) finish(ctx);
    };

    auto transfer = multi_->startTransfer(posted->request, std::move(callbacks));
    // A start the transfer engine cannot make has already been reported through onDone,
    // which took the context out.
    if (*removed) return;
    if (transfer) {
        ctx->transfer = std::move(transfer);
        return;
    }
    // Reached when no transfer was returned and onDone did not run, so the error is reported here
    // and the caller still gets an answer.
    ErrorCallback onError = std::move(ctx->onError);
    finish(ctx);
    if (onError) onError("Failed to start transfer", 0);
}

// Sets removed before erasing, because the erase frees the context. The flag itself lives on in
// the closures that share it.
void UvHttpEventLoop::finish(RequestContext* ctx) {
    *ctx->removed = true;
    for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
        if (it->get() == ctx) {
            inFlight_.erase(it);
            return;
        }
    }
}

uint64_t UvHttpEventLoop::setTimeout(std::function<void()> task, uint32_t delayMs) {
    return armTimer(std::move(task), delayMs, false);
}

uint64_t UvHttpEventLoop::setInterval(std::function<void()> task, uint32_t intervalMs) {
    return armTimer(std::move(task), intervalMs, true);
}

// Returns an id of its own at once, since the loop's id is known only after the posted task has
// run on the loop thread. The map links the two ids so that clearTimeout can find the loop's
// timer.
uint64_t UvHttpEventLoop::armTimer(std::function<void()> task, uint32_t ms, bool repeat) {
    const uint64_t id = nextTimerId_.fetch_add(1);
    auto alive = alive_;
    auto timers = timers_;
    EventLoop* loop = loop_;
    loop_->post([id, ms, repeat, alive, timers, loop, task = std::move(task)]() mutable {
        if (!alive->load()) return;
        uint64_t loopId;
        if (repeat) {
            loopId = loop->setInterval(
                [alive, task = std::move(task)] {
                    if (alive->load()) task();
                },
                ms);
        } else {
            loopId = loop->setTimeout(
                [id, alive, timers, task = std::move(task)] {
                    // The entry goes before the task runs, so a task that clears its own id finds
                    // nothing to clear.
                    timers->erase(id);
                    if (alive->load()) task();
                },
                ms);
        }
        (*timers)[id] = loopId;
    });
    return id;
}

void UvHttpEventLoop::clearTimeout(uint64_t id) {
    auto alive = alive_;
    auto timers = timers_;
    EventLoop* loop = loop_;
    // An unknown id, or one whose timeout has already fired, is ignored.
    loop_->post([id, alive, timers, loop] {
        if (!alive->load()) return;
        auto it = timers->find(id);
        if (it == timers->end()) return;
        loop->clearTimer(it->second);
        timers->erase(it);
    });
}

}  // namespace player
