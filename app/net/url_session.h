#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/net/url_protocol.h"
#include "app/net/url_request.h"

namespace vorlind {

class WorkQueue;

// A started request of a URL session; cancel() ends it with a Cancelled error (a task that
// already finished is unaffected).
//
// Threads: any.
class UrlTask {
public:
    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> cancelled_{false};
};

// The app's HTTP(S) client, shaped after Foundation's URL session: data tasks whose
// completion gets the whole body, the response and an error, run by libcurl on a small pool
// of the session's own threads. Registered URL protocols may take requests over
// (PlexDirectURLProtocol routes direct-connection names to their address).
//
// TLS always verifies the peer and the host name against the public roots and the
// Config's further certificates. A request that carries the account token in its
// "X-Plex-Token" header follows redirects only within its own origin (curl would send the
// header to any host a redirect names); other requests follow up to Config::maxRedirects.
// Only http and https are spoken.
//
// Threads: any for every call. Completions run on one of the session's threads (the
// "session's callback queue", a background queue), one per task, exactly once; a task that
// cannot start (the session is going away) completes with Cancelled on the calling thread.
// Destroying the session cancels the running tasks and waits for their completions.
class UrlSession {
public:
    struct Config {
        std::string name = "url_session";  // thread names
        int threads = 4;
        std::string extraCaPem;  // further trusted certificates (a private authority)
        std::size_t maxBodyBytes = std::size_t{64} << 20;
        int maxRedirects = 10;
    };
    using Completion = std::function<void(const UrlResult& result)>;

    // The process-wide session with the default Config, made on first use and kept until
    // the process ends: the one the art cache and the synced stores use.
    static std::shared_ptr<UrlSession> shared();

    explicit UrlSession(Config config);
    ~UrlSession();
    UrlSession(const UrlSession&) = delete;
    UrlSession& operator=(const UrlSession&) = delete;

    // Consulted for every later request, before the protocols registered earlier.
    void registerProtocol(std::shared_ptr<const UrlProtocol> protocol);
    std::size_t protocolCount() const;

    // Starts the request at once (there is no separate resume).
    std::shared_ptr<UrlTask> dataTask(UrlRequest request, Completion completion);

    // Waits until no task runs or waits; false when `timeout` passed first.
    bool waitIdle(std::chrono::milliseconds timeout);

    struct Core;

private:
    std::shared_ptr<Core> core_;
    std::unique_ptr<WorkQueue> pool_;
};

}  // namespace vorlind
