/*
 * Runs many HTTP requests and timers on the single thread that is inside run or runPersistent.
 * post and addTimer append to queues under mutex_ and wake the loop, which moves the entries into
 * its own lists on its next round. A request goes from PendingRequest to a RequestContext, which
 * holds what curl needs until reportCompleted takes it out and calls one of its callbacks.
 * Callbacks run with mutex_ released, so they may call back into the loop. Leaving the loop goes
 * through endStep, which reports failure to the requests left.
 */
#include "engine/foundation/curl_http_event_loop.h"

#include <strings.h>
#include <algorithm>
#include <cstring>

#include <curl/curl.h>

#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_request_options.h"
#include "engine/foundation/http_ca_bundle.h"

namespace platform {

struct CurlHttpEventLoop::RequestContext {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    RedirectFence redirectFence;  // read by curl until the transfer ends
    std::string body;
    std::string requestBody;
    HttpResponse response;
    bool headersEnded = false;
    bool tooLarge = false;
    uint64_t maxBodyBytes = 0;
    std::shared_ptr<const std::string> caBundle;  // curl reads it in place
    ResponseCallback onResponse;
    ErrorCallback onError;

    // The easy handle goes first because it still points at the two lists. The strings, the bundle
    // and the fence are members, destroyed after this body, so they outlive the handle too.
    ~RequestContext() {
        if (easy) curl_easy_cleanup(easy);
        if (headerList) curl_slist_free_all(headerList);
        if (resolveList) curl_slist_free_all(resolveList);
    }
};

namespace {
constexpr const char* kStopped = "Event loop stopped";

}  // namespace

CurlHttpEventLoop::CurlHttpEventLoop() {
    // Through the once-guard: loops may be made on several threads at the same time.
    ensureCurlGlobalInit();
    multi_ = curl_multi_init();
    caBundle_ = systemCaBundle();
}

// Each handle leaves the multi handle before its context cleans it up. No request callback is
// called here; endStep does that when the loop ends.
CurlHttpEventLoop::~CurlHttpEventLoop() {
    for (auto& ctx : activeRequests_) {
        if (multi_ && ctx->easy) curl_multi_remove_handle(multi_, ctx->easy);
    }
    activeRequests_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    timers_.clear();
    delayedRequests_.clear();
    queuedTimers_.clear();
    queuedRequests_.clear();
}

void CurlHttpEventLoop::setExtraCaCertificates(const std::string& pem) {
    caBundle_ = caBundleWith(pem);
}

void CurlHttpEventLoop::post(const HttpRequest& request, ResponseCallback onResponse,
                             ErrorCallback onError, uint32_t delayMs) {
    auto pending = std::make_unique<PendingRequest>();
    pending->request = request;
    pending->onResponse = std::move(onResponse);
    pending->onError = std::move(onError);
    // Without a delay, start keeps the clock's zero time point, which lies before now, so loop
    // starts the request at once.
    if (delayMs > 0) pending->start = Clock::now() + std::chrono::milliseconds(delayMs);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queuedRequests_.push_back(std::move(pending));
    }
    // The wake-up also matters on the loop thread: computeWaitMs does not look at the queues, so a
    // post from a callback could otherwise wait for up to 200 ms.
    if (multi_) curl_multi_wakeup(multi_);
}

void CurlHttpEventLoop::run() { loop(false); }

void CurlHttpEventLoop::runPersistent() { loop(true); }

// The flag is set before the wake-up, so the loop finds it when its poll returns. Nothing sets it
// back: a later run goes straight to endStep.
void CurlHttpEventLoop::stop() {
    stop_.store(true);
    if (multi_) curl_multi_wakeup(multi_);
}

// Tasks are timers due at once, so they share the timer list and run in the order they were
// queued.
void CurlHttpEventLoop::postTask(std::function<void()> task) { setTimeout(std::move(task), 0); }

uint64_t CurlHttpEventLoop::setTimeout(std::function<void()> task, uint32_t delayMs) {
    return addTimer(std::move(task), delayMs, false);
}

uint64_t CurlHttpEventLoop::setInterval(std::function<void()> task, uint32_t intervalMs) {
    return addTimer(std::move(task), intervalMs, true);
}

uint64_t CurlHttpEventLoop::addTimer(std::function<void()> task, uint32_t ms, bool repeat) {
    auto entry = std::make_unique<TimerEntry>();
    entry->callback = std::move(task);
    entry->due = Clock::now() + std::chrono::milliseconds(ms);
    entry->intervalMs = repeat ? ms : 0;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        id = nextTimerId_++;
        entry->id = id;
        queuedTimers_.push_back(std::move(entry));
    }
    if (multi_) curl_multi_wakeup(multi_);
    return id;
}

// The entry is only marked, because runDueTimers may be holding a pointer to it outside the lock;
// the loop thread removes it later. A callback already under way is not waited for, and an
// interval cleared from inside its own callback does not run again.
void CurlHttpEventLoop::clearTimeout(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& t : queuedTimers_) {
        if (t->id == id) {
            t->cancelled = true;
            return;
        }
    }
    for (auto& t : timers_) {
        if (t->id == id) {
            t->cancelled = true;
            return;
        }
    }
}

void CurlHttpEventLoop::loop(bool persistent) {
    if (!multi_) {
        // Without a multi handle nothing can run; report what is queued and leave.
        endStep();
        return;
    }
    while (!stop_.load()) {
        // 1. Queued requests start now or wait for their start time.
        std::vector<std::unique_ptr<PendingRequest>> queued;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The swap empties the queue under the lock, which is released before startRequest,
            // whose onError may post and take mutex_ again.
            queued.swap(queuedRequests_);
        }
        auto now = Clock::now();
        for (auto& p : queued) {
            if (p->start > now) {
                delayedRequests_.push_back(std::move(p));
            } else {
                startRequest(std::move(p));
            }
        }
        // 2. Queued timers join the timer list.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& t : queuedTimers_) {
                if (!t->cancelled) timers_.push_back(std::move(t));
            }
            queuedTimers_.clear();
        }
        // 3. Delayed requests whose time has come.
        now = Clock::now();
        // i advances only when the entry stays, since erase moves the next one into its place. An
        // onError that posts adds to queuedRequests_ and leaves this vector alone.
        for (size_t i = 0; i < delayedRequests_.size();) {
            if (delayedRequests_[i]->start <= now) {
                auto p = std::move(delayedRequests_[i]);
                delayedRequests_.erase(delayedRequests_.begin() + static_cast<std::ptrdiff_t>(i));
                startRequest(std::move(p));
            } else {
                ++i;
            }
        }
        // 4. Due timers.
        runDueTimers();
        // 5, 6. Let curl work and report what finished.
        int running = 0;
        curl_multi_perform(multi_, &running);
        reportCompleted();
        // 7. run() ends when nothing is left.
        if (!persistent && running == 0 && idle()) break;
        if (stop_.load()) break;
        // 8, 9. Wait for sockets, a wake-up or the next due time.
        curl_multi_poll(multi_, nullptr, 0, static_cast<int>(computeWaitMs()), nullptr);
    }
    endStep();
}

// Entries still in the queues count as work, so a callback that posts a follow-up request keeps
// run going.
bool CurlHttpEventLoop::idle() {
    if (!delayedRequests_.empty() || !activeRequests_.empty()) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedRequests_.empty() && queuedTimers_.empty() && timers_.empty();
}

// A timer due in 50 ms and a request due in 120 ms give 50, an overdue one gives 0, and 200 is the
// cap. Part milliseconds are dropped, so the loop may wake slightly early and go round again.
long CurlHttpEventLoop::computeWaitMs() {
    long wait = 200;
    const auto now = Clock::now();
    auto lower = [&](Clock::time_point when) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
        wait = std::min<long>(wait, std::max<long>(0, static_cast<long>(left)));
    };
    for (const auto& p : delayedRequests_) lower(p->start);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& t : timers_) {
        if (!t->cancelled) lower(t->due);
    }
    return wait;
}

// Timers due in the same pass run in list order, not by due time. The lock is held to pick an
// entry and again to settle it, but not during the callback, which may set or clear timers.
void CurlHttpEventLoop::runDueTimers() {
    const auto now = Clock::now();
    size_t i = 0;
    for (;;) {
        TimerEntry* timer = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (i >= timers_.size()) break;
            timer = timers_[i].get();
            if (timer->cancelled) {
                timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            if (timer->due > now) {
                ++i;
                continue;
            }
        }
        // Only this thread removes entries, so the timer outlives its callback.
        timer->callback();
        std::lock_guard<std::mutex> lock(mutex_);
        if (timer->intervalMs > 0 && !timer->cancelled) {
            // The next run counts from this pass, so missed periods are not made up: with an
            // interval of 100, a due time of 1000 and a pass at 1250, the callback runs once and
            // is next due at 1350.
            timer->due = now + std::chrono::milliseconds(timer->intervalMs);
            ++i;
        } else {
            timers_.erase(timers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

size_t CurlHttpEventLoop::onBody(char* data, size_t size, size_t count, void* p) {
    auto* ctx = static_cast<RequestContext*>(p);
    const size_t n = size * count;
    // Checked before the append, so body never grows past the limit: with a limit of 100 and 90
    // bytes held, 10 more are taken and 20 are refused. tooLarge lets reportCompleted tell this
    // from other write errors.
    if (ctx->body.size() + n > ctx->maxBodyBytes) {
        ctx->tooLarge = true;
        return 0;  // curl ends the transfer with a write error
    }
    ctx->body.append(data, n);
    return n;
}

size_t CurlHttpEventLoop::onHeader(char* data, size_t size, size_t count, void* p) {
    auto* ctx = static_cast<RequestContext*>(p);
    const size_t len = size * count;
    const std::string line(data, len);
    if (line.compare(0, 5, "HTTP/") == 0) {
        ctx->response.acceptsRanges = false;
        const size_t space = line.find(' ');
        if (space != std::string::npos && std::atoi(line.c_str() + space + 1) == 206) {
            ctx->response.acceptsRanges = true;
        }
    } else if (line.compare(0, 13, "Content-Type:") == 0 ||
               line.compare(0, 13, "content-type:") == 0) {
        ctx->response.contentType = headerLineValue(data, len);
    } else if (len >= 14 && strncasecmp(line.c_str(), "accept-ranges:", 14) == 0) {
        if (strncasecmp(headerLineValue(data, len).c_str(), "bytes", 5) == 0)
            ctx->response.acceptsRanges = true;
    }
    if (len <= 2) ctx->headersEnded = true;
    return len;
}

// pending is destroyed on return while the transfer goes on, so the context takes the callbacks
// and a copy of the body. On an early return the context frees the handle and the lists by itself.
void CurlHttpEventLoop::startRequest(std::unique_ptr<PendingRequest> pending) {
    auto ctx = std::make_unique<RequestContext>();
    ctx->onResponse = std::move(pending->onResponse);
    ctx->onError = std::move(pending->onError);
    ctx->easy = curl_easy_init();
    if (!ctx->easy) {
        if (ctx->onError) ctx->onError("Failed to init curl easy handle", 0);
        return;
    }
    const HttpRequest& request = pending->request;
    CURL* easy = ctx->easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    ctx->resolveList = applyDirectResolve(easy, request.url);
    ctx->caBundle = caBundle_;
    applyCaBundle(easy, *ctx->caBundle);
    ctx->requestBody = request.body;
    ctx->headerList = applyRequestOptions(easy, request, ctx->requestBody,
                                          ConnectTimeoutRule::FromRequest, ctx->redirectFence);
    ctx->maxBodyBytes = maxBodyBytes_;
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlHttpEventLoop::onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, ctx.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlHttpEventLoop::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, ctx.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, ctx.get());
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        if (ctx->onError) ctx->onError("Failed to start transfer", 0);
        return;
    }
    activeRequests_.push_back(std::move(ctx));
}

void CurlHttpEventLoop::reportCompleted() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        // Read now, because msg is no longer valid once the handle is removed from the multi
        // handle.
        const CURLcode result = msg->data.result;
        RequestContext* ctx = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&ctx));
        curl_multi_remove_handle(multi_, easy);
        // Take the context out first: its callbacks may post to this loop.
        std::unique_ptr<RequestContext> owned;
        for (auto it = activeRequests_.begin(); it != activeRequests_.end(); ++it) {
            if ((*it)->easy == easy) {
                owned = std::move(*it);
                activeRequests_.erase(it);
                break;
            }
        }
        if (!owned) continue;
        // Comes before result, which for a refused body is only curl's write error.
        if (owned->tooLarge) {
            if (owned->onError) owned->onError(kBodyTooLargeError, 0);
        } else if (result == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            curl_off_t length = -1;
            curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            owned->response.statusCode = static_cast<int32_t>(status);
            owned->response.contentLength = length;
            // Only 2xx reaches onResponse. A 404 becomes "HTTP 404" with code 404, and its body is
            // dropped; the other failures pass code 0.
            if (status >= 200 && status <= 299) {
                if (owned->onResponse) owned->onResponse(owned->response, owned->body);
            } else if (owned->onError) {
                owned->onError("HTTP " + std::to_string(status), static_cast<int>(status));
            }
        } else if (owned->onError) {
            owned->onError(transferErrorText(easy, result), 0);
        }
    }
}

// Timers are dropped without running, while requests still queued, delayed or in transfer get
// kStopped through onError.
void CurlHttpEventLoop::endStep() {
    std::vector<std::unique_ptr<PendingRequest>> queued;
    std::vector<std::unique_ptr<TimerEntry>> droppedTimers, droppedQueuedTimers;
    {
        // Dropped outside the lock: destroying a closure may post to this loop.
        std::lock_guard<std::mutex> lock(mutex_);
        queued.swap(queuedRequests_);
        droppedQueuedTimers.swap(queuedTimers_);
        droppedTimers.swap(timers_);
    }
    for (auto& p : queued) {
        if (p->onError) p->onError(kStopped, 0);
    }
    auto delayed = std::move(delayedRequests_);
    delayedRequests_.clear();
    for (auto& p : delayed) {
        if (p->onError) p->onError(kStopped, 0);
    }
    auto active = std::move(activeRequests_);
    activeRequests_.clear();
    for (auto& ctx : active) {
        // The handle has to leave the multi handle before active goes out of scope and its context
        // cleans the handle up.
        if (multi_) curl_multi_remove_handle(multi_, ctx->easy);
        if (ctx->onError) ctx->onError(kStopped, 0);
    }
}

}  // namespace platform
