/*
 * Runs sign-in steps one at a time on a detached thread. request and poll wrap their work in
 * closures that enqueue adds under the mutex; run takes each out and calls it with the lock
 * released, and results go to the main thread. A poll holds the thread until it gets a token, is
 * cancelled or times out, so later steps wait behind it. cancel ends polling but keeps the thread,
 * while release also closes the queue and lets run end once it is empty.
 */
#include "engine/flat/pin_auth_worker.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "engine/foundation/main_dispatcher.h"
#include "engine/foundation/thread.h"

namespace player::flat {
namespace {

std::atomic<int> gLivePinWorkers{0};

}  // namespace

std::shared_ptr<PinAuthWorker> PinAuthWorker::start(const PlexAuth::Config& config) {
    std::shared_ptr<PinAuthWorker> worker(new PinAuthWorker(config));
    // Counted before the thread exists, so that its own subtraction at the end of run cannot come
    // first; the catch undoes the count.
    gLivePinWorkers.fetch_add(1);
    try {
        // The captured pointer keeps the worker alive while run uses it, even after the host lets
        // go of its copy.
        std::thread([worker] { worker->run(); }).detach();
    } catch (const std::system_error&) {
        gLivePinWorkers.fetch_sub(1);
        return nullptr;
    }
    return worker;
}

PinAuthWorker::~PinAuthWorker() = default;

int PinAuthWorker::liveWorkers() { return gLivePinWorkers.load(); }

void PinAuthWorker::run() {
    platform::setCurrentThreadName("pin_auth");
    for (;;) {
        std::function<void()> step;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return !steps_.empty() || released_; });
            if (steps_.empty()) break;
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        step();
    }
    // The last reference may be this thread's own copy: count the worker gone only after
    // the queue is empty, so a waiting test sees no step still to come.
    gLivePinWorkers.fetch_sub(1);
}

void PinAuthWorker::enqueue(std::function<void()> step) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A step asked for after release is dropped, and neither of its callbacks is ever called.
        if (released_) return;
        steps_.push_back(std::move(step));
    }
    wake_.notify_all();
}

void PinAuthWorker::request(bool strong, PinResult onPin, ErrorResult onError) {
    enqueue([this, strong, onPin = std::move(onPin), onError = std::move(onError)] {
        const PlexPin pin = auth_.requestPin(strong);
        if (pin.code.empty()) {
            std::string message = auth_.lastError;
            if (onError) dispatchToMain([onError, message] { onError(message); });
            return;
        }
        if (onPin) dispatchToMain([onPin, pin] { onPin(pin.code, pin.id); });
    });
}

void PinAuthWorker::poll(const std::string& pinId, TokenResult onToken, ErrorResult onError) {
    enqueue([this, pinId, onToken = std::move(onToken), onError = std::move(onError)] {
        runPoll(pinId, onToken, onError);
    });
}

bool PinAuthWorker::waitCancelled(unsigned ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate's value is returned: a cancel already made gives true at once, and a wake-up
    // for a new step just resumes the wait.
    return wake_.wait_for(lock, std::chrono::milliseconds(ms),
                          [this] { return cancelled_.load(); });
}

void PinAuthWorker::runPoll(const std::string& pinId, const TokenResult& onToken,
                            const ErrorResult& onError) {
    // A session cancelled before its poll came up has been given up: nobody waits for an
    // answer any more.
    if (cancelled_.load()) return;
    auto fail = [&onError](std::string message) {
        if (onError) dispatchToMain([onError, message] { onError(message); });
    };
    unsigned elapsedMs = 0;
    for (;;) {
        const std::string token = auth_.checkPin(pinId);
        // Tested before the token, so a cancel made while checkPin was running wins even if that
        // check brought a token.
        if (cancelled_.load()) return fail("PIN polling cancelled");
        if (!token.empty()) {
            const PlexAccount account = auth_.validateToken(token);
            if (onToken) {
                dispatchToMain([onToken, token, name = account.username] { onToken(token, name); });
            }
            return;
        }
        if (waitCancelled(kPollIntervalMs)) return fail("PIN polling cancelled");
        elapsedMs += kPollIntervalMs;
        // Only the waits are counted, not the time checkPin takes. After 100 checks and 100 waits
        // of 3000 ms the sum is 300000 and the poll gives up, without a further check.
        if (elapsedMs >= kPollTimeoutMs) return fail("PIN polling timed out");
    }
}

void PinAuthWorker::cancel() {
    {
        // Under the queue's lock so that a poll between its check and its wait cannot miss
        // the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true);
        auth_.cancelRequested.store(true);
    }
    wake_.notify_all();
}

void PinAuthWorker::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(true);
        auth_.cancelRequested.store(true);
        released_ = true;
    }
    wake_.notify_all();
}

}  // namespace player::flat
