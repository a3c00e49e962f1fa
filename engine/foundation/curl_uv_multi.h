#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/foundation/http_content_range.h"
#include "engine/foundation/http_types.h"

typedef void CURL;
typedef void CURLM;
typedef struct uv_timer_s uv_timer_t;
typedef struct uv_poll_s uv_poll_t;
typedef struct uv_loop_s uv_loop_t;
struct curl_sockaddr;

namespace player {

class EventLoop;

// Many curl transfers at once on the engine's event loop, without a thread of its own:
// one curl multi handle whose sockets sit in an epoll set of its own, watched by the loop as
// one libuv poll, and whose time-outs are one libuv timer. Replies stream through callbacks;
// a started transfer is owned by a Transfer handle that cancels it when destroyed.
//
// Threads: postToLoop, Transfer::cancel, Transfer destruction and the destructor from any
// thread; everything else, and every callback, on the loop thread. Start transfers from
// loop tasks, never from inside another transfer's onHeaders or onData.
class CurlUvMulti {
public:
    struct Callbacks {
        // status, announced length (-1 unknown), content type, server takes byte ranges
        std::function<void(int, int64_t, const std::string&, bool)> onHeaders;  // at most once
        std::function<void(const unsigned char*, uint64_t)> onData;             // each chunk
        std::function<void(int, int)>
            onDone;  // curl result, HTTP status; exactly once unless cancelled
        // The final reply's Content-Range, when it carried one that parses; run just
        // before onHeaders, so a ranged download can check the bytes are those it asked for.
        std::function<void(const platform::ContentRange&)> onContentRange;
        // When set, given what a failed transfer reports (transferErrorText) just before
        // onDone.
        std::function<void(const std::string&)> onErrorText;
    };

    // Owns one started transfer. Once cancel() or the destructor has returned, on any
    // thread, no callback of the transfer starts again.
    class Transfer {
    public:
        Transfer() = default;
        ~Transfer();
        Transfer(Transfer&& other) noexcept;
        Transfer& operator=(Transfer&& other) noexcept;
        Transfer(const Transfer&) = delete;
        Transfer& operator=(const Transfer&) = delete;

        void cancel();
        bool empty() const { return easy_ == nullptr; }
        uint64_t id() const { return id_; }

    private:
        friend class CurlUvMulti;
        struct Link;
        Transfer(std::shared_ptr<Link> link, CURL* easy, uint64_t id,
                 std::shared_ptr<std::atomic<bool>> cancelled);

        std::shared_ptr<Link> owner_;
        CURL* easy_ = nullptr;
        uint64_t id_ = 0;
        std::shared_ptr<std::atomic<bool>> cancelled_;
    };

    explicit CurlUvMulti(EventLoop& loop);
    ~CurlUvMulti();
    CurlUvMulti(const CurlUvMulti&) = delete;
    CurlUvMulti& operator=(const CurlUvMulti&) = delete;

    // A media download from `offset` (negative: no range) with the media transfer options.
    // maxRecvSpeed <= 0 takes the simulation's default cap.
    std::unique_ptr<Transfer> startTransfer(const std::string& url, int64_t offset,
                                            Callbacks callbacks, int64_t maxRecvSpeed = 0,
                                            bool reuseConnection = true);
    // A general request.
    std::unique_ptr<Transfer> startTransfer(const platform::HttpRequest& request,
                                            Callbacks callbacks);

    void postToLoop(std::function<void()> task);
    // The task on the loop thread once `delayMs` have passed (a retry's back-off).
    void postToLoopAfter(uint32_t delayMs, std::function<void()> task);
    void setNetworkSimulation(int minLatencyMs, int maxLatencyMs, int64_t defaultMaxRecvSpeed);
    // Trusts these PEM certificates besides the public roots, for transfers started later.
    void setExtraCaCertificates(const std::string& pem);

    size_t activeTransfers() const { return transfers_.size(); }

private:
    struct TransferData;
    struct SocketContext;
    struct Sync;
    struct DelayedStart;

    static int onSocket(CURL* easy, int fd, int what, void* self, void* socketp);
    static int onCurlTimer(CURLM* multi, long timeoutMs, void* self);
    static void onSocketsReady(uv_poll_t* handle, int status, int events);
    static void onTimerFired(uv_timer_t* timer);
    static size_t onWrite(char* data, size_t size, size_t count, void* p);
    static size_t onHeader(char* data, size_t size, size_t count, void* p);
    static int openSocket(void* self, int purpose, curl_sockaddr* address);
    static int closeSocket(void* self, int fd);
    void applySocketHooks(CURL* easy);
    bool watch(SocketContext* ctx, uint32_t events);
    void closeContext(SocketContext* ctx);

    bool ensureMulti();
    std::unique_ptr<Transfer> failStart(Callbacks& callbacks);
    std::unique_ptr<Transfer> addTransfer(std::unique_ptr<TransferData> data);
    void addToMulti(CURL* easy);
    void checkCompletions();
    void removeTransfer(CURL* easy, uint64_t id);
    void teardown();

    EventLoop& loop_;
    uv_loop_t* uv_;
    CURLM* multi_ = nullptr;
    uv_timer_t* timer_ = nullptr;
    std::shared_ptr<Transfer::Link> link_;
    std::unordered_map<CURL*, std::unique_ptr<TransferData>> transfers_;
    std::unordered_map<int, SocketContext*> sockets_;  // by descriptor, owned
    int epollFd_ = -1;                                 // the set curl's sockets are watched in
    uv_poll_t* epollPoll_ = nullptr;                   // the loop's watch on that set
    std::unordered_set<int> ownSockets_;               // opened by openSocket and not yet closed
    uint64_t nextId_ = 1;
    int minLatencyMs_ = 0;
    int maxLatencyMs_ = 0;
    int64_t defaultMaxRecvSpeed_ = 0;
    std::mt19937 random_;
    std::unordered_map<CURL*, uv_timer_t*> delayedStarts_;
    const std::shared_ptr<const std::string>& caBundle();
    std::shared_ptr<const std::string> caBundle_;  // empty until the first transfer
};

}  // namespace player
