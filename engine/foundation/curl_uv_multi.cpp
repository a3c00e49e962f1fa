#include "engine/foundation/curl_uv_multi.h"

#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <uv.h>

#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_media_options.h"
#include "engine/foundation/curl_request_options.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/http_ca_bundle.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {
constexpr const char* kTag = "CurlUvMulti";
// Idle connections kept for the next transfers. Left to itself curl sizes its cache from the
// transfers added at the moment, and as a burst's transfers are removed one by one on
// completion it closes most of the connections the burst opened, so the next burst connects
// again.
constexpr long kKeptConnections = 64;

void closeTimer(uv_timer_t* timer) {
    uv_timer_stop(timer);
    uv_close(reinterpret_cast<uv_handle_t*>(timer),
             [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
}
}  // namespace

// What a Transfer handle keeps of its owner: the loop to post removals to, and the owner
// itself until its teardown (cleared on the loop thread, or while no thread runs the loop).
struct CurlUvMulti::Transfer::Link {
    EventLoop* loop = nullptr;
    std::atomic<CurlUvMulti*> self{nullptr};
};

struct CurlUvMulti::TransferData {
    uint64_t id = 0;
    CURL* easy = nullptr;
    Callbacks callbacks;
    bool headersRun = false;
    int status = 0;
    int64_t contentLength = -1;
    std::string contentType;
    bool acceptsRanges = false;
    bool hasContentRange = false;
    platform::ContentRange contentRange;
    std::string body;  // read in place by curl
    curl_slist* headerList = nullptr;
    curl_slist* resolveList = nullptr;
    platform::RedirectFence redirectFence;        // read by curl until the transfer ends
    std::shared_ptr<const std::string> caBundle;  // read in place by curl
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);

    ~TransferData() {
        if (headerList) curl_slist_free_all(headerList);
        if (resolveList) curl_slist_free_all(resolveList);
    }

    void runHeaders() {
        headersRun = true;
        if (hasContentRange && callbacks.onContentRange && !cancelled->load())
            callbacks.onContentRange(contentRange);
        if (callbacks.onHeaders && !cancelled->load()) {
            callbacks.onHeaders(status, contentLength, contentType, acceptsRanges);
        }
    }
};

// A socket of curl's in this engine's own epoll set (sockets_ owns it).
struct CurlUvMulti::SocketContext {
    curl_socket_t fd;
    // curl has let the socket go (its connection is idle in curl's cache) but not closed it:
    // it stays in the set, for the connection's next transfer, and is watched only for the
    // peer.
    bool parked = false;
    uint32_t events = 0;  // what the set watches it for now (EPOLLIN, EPOLLOUT), 0: not in it
};

struct CurlUvMulti::Sync {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
};

// The data of a simulated-start timer.
struct CurlUvMulti::DelayedStart {
    CurlUvMulti* self;
    CURL* easy;
};

// Transfer ------------------------------------------------------------------------

CurlUvMulti::Transfer::Transfer(std::shared_ptr<Link> link, CURL* easy, uint64_t id,
                                std::shared_ptr<std::atomic<bool>> cancelled)
    : owner_(std::move(link)), easy_(easy), id_(id), cancelled_(std::move(cancelled)) {}

CurlUvMulti::Transfer::~Transfer() { cancel(); }

CurlUvMulti::Transfer::Transfer(Transfer&& other) noexcept
    : owner_(std::move(other.owner_)),
      easy_(other.easy_),
      id_(other.id_),
      cancelled_(std::move(other.cancelled_)) {
    other.easy_ = nullptr;
    other.id_ = 0;
}

CurlUvMulti::Transfer& CurlUvMulti::Transfer::operator=(Transfer&& other) noexcept {
    if (this != &other) {
        cancel();
        owner_ = std::move(other.owner_);
        easy_ = other.easy_;
        id_ = other.id_;
        cancelled_ = std::move(other.cancelled_);
        other.easy_ = nullptr;
        other.id_ = 0;
    }
    return *this;
}

void CurlUvMulti::Transfer::cancel() {
    if (!easy_) return;
    // Callbacks check the flag first, so none starts after this line, on whatever thread.
    cancelled_->store(true);
    auto link = std::move(owner_);
    CURL* easy = easy_;
    const uint64_t id = id_;
    easy_ = nullptr;
    id_ = 0;
    cancelled_.reset();
    link->loop->post([link, easy, id] {
        if (CurlUvMulti* self = link->self.load()) self->removeTransfer(easy, id);
    });
}

// CurlUvMulti -----------------------------------------------------------------------

CurlUvMulti::CurlUvMulti(EventLoop& loop)
    : loop_(loop),
      uv_(loop.uvLoop()),
      link_(std::make_shared<Transfer::Link>()),
      random_(std::random_device{}()) {
    link_->loop = &loop_;
    link_->self.store(this);
}

// curl and its TLS library are set up by the first transfer, so a process that plays only
// local files never pays for them (about 2 MiB of resident memory for the TLS library).
bool CurlUvMulti::ensureMulti() {
    if (multi_) return true;
    platform::ensureCurlGlobalInit();
    multi_ = curl_multi_init();
    if (!multi_) {
        logError(kTag, "curl_multi_init failed");
        return false;
    }
    timer_ = new uv_timer_t;
    uv_timer_init(uv_, timer_);
    timer_->data = this;
    // curl's sockets are watched in a set of this engine's own, which the loop watches as one
    // descriptor: a socket changes between reading and writing with one system call, where a
    // libuv poll per socket takes four to start (a probe, a drop, an add, the mode) and two
    // for every change.
    epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ >= 0) {
        epollPoll_ = new uv_poll_t;
        if (uv_poll_init(uv_, epollPoll_, epollFd_) == 0) {
            epollPoll_->data = this;
            uv_poll_start(epollPoll_, UV_READABLE, &CurlUvMulti::onSocketsReady);
        } else {
            delete epollPoll_;
            epollPoll_ = nullptr;
        }
    }
    if (!epollPoll_) logError(kTag, "no descriptor set for curl's sockets: transfers will fail");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlUvMulti::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlUvMulti::onCurlTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kKeptConnections);
    return true;
}

CurlUvMulti::~CurlUvMulti() {
    if (loop_.isLoopThread() || !loop_.isRunning()) {
        teardown();
    } else {
        auto sync = std::make_shared<Sync>();
        loop_.post([this, sync] {
            std::lock_guard<std::mutex> lock(sync->mutex);
            if (sync->abandoned) return;
            teardown();
            sync->done = true;
            sync->cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(sync->mutex);
        if (!sync->cv.wait_for(lock, std::chrono::seconds(5), [&] { return sync->done; })) {
            sync->abandoned = true;
            logError(kTag,
                     "teardown did not run: the event loop is not draining (was it stopped before "
                     "the engine was "
                     "destroyed?)");
            // Removal tasks that reach the loop later must find nothing to act on.
            link_->self.store(nullptr);
        }
    }
    transfers_.clear();
    delayedStarts_.clear();
    sockets_.clear();
}

void CurlUvMulti::postToLoop(std::function<void()> task) { loop_.post(std::move(task)); }

void CurlUvMulti::postToLoopAfter(uint32_t delayMs, std::function<void()> task) {
    if (delayMs == 0) {
        loop_.post(std::move(task));
        return;
    }
    loop_.setTimeout(std::move(task), delayMs);
}

void CurlUvMulti::setNetworkSimulation(int minLatencyMs, int maxLatencyMs,
                                       int64_t defaultMaxRecvSpeed) {
    minLatencyMs_ = minLatencyMs;
    maxLatencyMs_ = maxLatencyMs;
    defaultMaxRecvSpeed_ = defaultMaxRecvSpeed;
    if (minLatencyMs > 0 || defaultMaxRecvSpeed > 0) {
        logInfo(kTag, "Network simulation: latency=%d-%dms, speed=%d KB/s", minLatencyMs,
                maxLatencyMs,
                static_cast<int>(defaultMaxRecvSpeed > 0 ? defaultMaxRecvSpeed / 1024 : 0));
    }
}

// Read at the first transfer: the system bundle is a quarter of a megabyte that a process
// playing only local files never needs.
const std::shared_ptr<const std::string>& CurlUvMulti::caBundle() {
    if (!caBundle_) caBundle_ = platform::systemCaBundle();
    return caBundle_;
}

void CurlUvMulti::setExtraCaCertificates(const std::string& pem) {
    caBundle_ = platform::caBundleWith(pem);
}

void CurlUvMulti::teardown() {
    link_->self.store(nullptr);
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, nullptr);
    for (auto& [easy, timer] : delayedStarts_) {
        delete static_cast<DelayedStart*>(timer->data);
        closeTimer(timer);
    }
    delayedStarts_.clear();
    for (auto& [easy, data] : transfers_) {
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
    }
    transfers_.clear();
    closeTimer(timer_);
    timer_ = nullptr;
    for (auto& [fd, ctx] : sockets_) delete ctx;
    sockets_.clear();
    if (epollPoll_) {
        uv_close(reinterpret_cast<uv_handle_t*>(epollPoll_),
                 [](uv_handle_t* h) { delete reinterpret_cast<uv_poll_t*>(h); });
        epollPoll_ = nullptr;
    }
    if (epollFd_ >= 0) ::close(epollFd_);
    epollFd_ = -1;
    // Closes the kept connections' sockets through closeSocket, which finds none left in the
    // set.
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    ownSockets_.clear();
}

// curl's hooks ---------------------------------------------------------------------

int CurlUvMulti::onSocket(CURL*, int fd, int what, void* userp, void* socketp) {
    auto* self = static_cast<CurlUvMulti*>(userp);
    auto* ctx = static_cast<SocketContext*>(socketp);
    if (what == CURL_POLL_IN || what == CURL_POLL_OUT || what == CURL_POLL_INOUT) {
        if (!ctx) {
            // A kept connection taken up again finds its socket as it was left.
            auto parked = self->sockets_.find(fd);
            if (parked != self->sockets_.end()) {
                ctx = parked->second;
            } else {
                ctx = new SocketContext;
                ctx->fd = fd;
                self->sockets_.emplace(fd, ctx);
            }
            curl_multi_assign(self->multi_, fd, ctx);
        }
        ctx->parked = false;
        uint32_t events = 0;
        if (what != CURL_POLL_OUT) events |= EPOLLIN;
        if (what != CURL_POLL_IN) events |= EPOLLOUT;
        if (!self->watch(ctx, events)) return -1;  // curl fails this transfer
    } else if (what == CURL_POLL_REMOVE && ctx) {
        curl_multi_assign(self->multi_, fd, nullptr);
        if (self->ownSockets_.count(fd) != 0) {
            // Only a socket whose closing passes through closeSocket may outlive curl's
            // interest (curl closes others, a resolver's wake-up pair among them, itself).
            ctx->parked = true;
            if (!self->watch(ctx, EPOLLIN)) self->closeContext(ctx);
        } else {
            self->closeContext(ctx);
        }
    }
    return 0;
}

// A change that would change nothing is left out: curl asks again for what it already has at
// most steps of a transfer. False when the set refused the socket.
bool CurlUvMulti::watch(SocketContext* ctx, uint32_t events) {
    if (ctx->events == events) return true;
    epoll_event change{};
    change.events = events;
    change.data.fd = ctx->fd;
    const int op = events == 0 ? EPOLL_CTL_DEL : ctx->events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epollFd_ < 0 || ::epoll_ctl(epollFd_, op, ctx->fd, &change) != 0) {
        if (op != EPOLL_CTL_DEL) logError(kTag, "cannot watch a socket: %s", std::strerror(errno));
        ctx->events = 0;
        return events == 0;
    }
    ctx->events = events;
    return true;
}

// Out of the set before the descriptor closes, so that nothing is ever left in it under a
// number the system may hand out again.
void CurlUvMulti::closeContext(SocketContext* ctx) {
    watch(ctx, 0);
    sockets_.erase(ctx->fd);
    delete ctx;
}

int CurlUvMulti::openSocket(void* self, int, curl_sockaddr* address) {
    const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
    if (fd != CURL_SOCKET_BAD) static_cast<CurlUvMulti*>(self)->ownSockets_.insert(fd);
    return fd;
}

int CurlUvMulti::closeSocket(void* p, int fd) {
    auto* self = static_cast<CurlUvMulti*>(p);
    self->ownSockets_.erase(fd);
    auto it = self->sockets_.find(fd);
    if (it != self->sockets_.end()) self->closeContext(it->second);
    return ::close(fd);
}

void CurlUvMulti::applySocketHooks(CURL* easy) {
    curl_opensocket_callback open = [](void* self, curlsocktype purpose, curl_sockaddr* address) {
        return static_cast<curl_socket_t>(openSocket(self, purpose, address));
    };
    curl_closesocket_callback close = [](void* self, curl_socket_t fd) {
        return closeSocket(self, fd);
    };
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

void CurlUvMulti::onTimerFired(uv_timer_t* timer) {
    auto* self = static_cast<CurlUvMulti*>(timer->data);
    int running = 0;
    curl_multi_socket_action(self->multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    self->checkCompletions();
}

int CurlUvMulti::onCurlTimer(CURLM*, long timeoutMs, void* userp) {
    auto* self = static_cast<CurlUvMulti*>(userp);
    if (!self->timer_) return 0;
    if (timeoutMs < 0) {
        uv_timer_stop(self->timer_);
    } else {
        // 0 asks for action at once: a 0 ms timer runs on this loop pass, after the callback
        // that asked has returned (curl must not be re-entered), where rounding it up to 1 ms
        // would stall every such step of a transfer for a millisecond.
        uv_timer_start(self->timer_, &CurlUvMulti::onTimerFired, static_cast<uint64_t>(timeoutMs),
                       0);
    }
    return 0;
}

// The set has sockets ready: each is handed to curl in turn. A socket an earlier action
// of the same batch closed is looked up afresh and skipped (or, its number taken again at
// once, handed over once more than needed, which curl takes as nothing to read).
void CurlUvMulti::onSocketsReady(uv_poll_t* handle, int, int) {
    auto* self = static_cast<CurlUvMulti*>(handle->data);
    epoll_event ready[64];
    const int n = ::epoll_wait(self->epollFd_, ready, 64, 0);
    for (int i = 0; i < n && self->multi_; ++i) {
        const int fd = ready[i].data.fd;
        auto it = self->sockets_.find(fd);
        if (it == self->sockets_.end()) continue;
        SocketContext* ctx = it->second;
        if (ctx->parked) {
            // The peer closed or wrote to an idle connection: curl finds out when it next
            // takes the connection up, and until then a level-triggered watch would only spin.
            self->watch(ctx, 0);
            continue;
        }
        const uint32_t got = ready[i].events;
        // A hang-up or an error is reported to whichever direction curl waits on, and curl
        // finds the socket's state itself.
        const bool broken = (got & (EPOLLERR | EPOLLHUP)) != 0;
        int flags = 0;
        if ((got & EPOLLIN) || (broken && (ctx->events & EPOLLIN))) flags |= CURL_CSELECT_IN;
        if ((got & EPOLLOUT) || (broken && (ctx->events & EPOLLOUT))) flags |= CURL_CSELECT_OUT;
        int running = 0;
        curl_multi_socket_action(self->multi_, fd, flags, &running);
        self->checkCompletions();
    }
}

size_t CurlUvMulti::onWrite(char* data, size_t size, size_t count, void* p) {
    auto* t = static_cast<TransferData*>(p);
    const size_t n = size * count;
    if (t->cancelled->load()) return 0;  // ends the transfer; its removal is on its way
    if (!t->headersRun) t->runHeaders();
    if (t->callbacks.onData && !t->cancelled->load()) {
        t->callbacks.onData(reinterpret_cast<const unsigned char*>(data), static_cast<uint64_t>(n));
    }
    return n;
}

size_t CurlUvMulti::onHeader(char* data, size_t size, size_t count, void* p) {
    auto* t = static_cast<TransferData*>(p);
    const size_t len = size * count;
    if (len < 6) return len;
    auto valueAfterColon = [&](size_t prefix) {
        size_t b = prefix;
        while (b < len && (data[b] == ' ' || data[b] == '\t')) ++b;
        size_t e = len;
        while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n')) --e;
        return std::string(data + b, e - b);
    };
    if (std::strncmp(data, "HTTP/", 5) == 0) {
        const char* space = static_cast<const char*>(std::memchr(data, ' ', len));
        t->status = space ? std::atoi(space + 1) : 0;
        // Each reply of a redirect chain brings its own headers: only the last one's count.
        t->contentLength = -1;
        t->contentType.clear();
        t->hasContentRange = false;
        if (t->status == 206) t->acceptsRanges = true;
        return len;
    }
    if (len >= 17 && strncasecmp(data, "content-length:", 15) == 0) {
        t->contentLength = std::strtoll(valueAfterColon(15).c_str(), nullptr, 10);
        return len;
    }
    if (len < 15) return len;
    if (strncasecmp(data, "content-type:", 13) == 0) {
        std::string v = valueAfterColon(13);
        const size_t semi = v.find(';');
        t->contentType = semi == std::string::npos ? v : v.substr(0, semi);
        return len;
    }
    if (len >= 16 && strncasecmp(data, "content-range:", 14) == 0) {
        t->hasContentRange = platform::parseContentRange(valueAfterColon(14), t->contentRange);
        return len;
    }
    if (len >= 16 && strncasecmp(data, "accept-ranges:", 14) == 0) {
        if (strncasecmp(valueAfterColon(14).c_str(), "bytes", 5) == 0) t->acceptsRanges = true;
    }
    return len;
}

// Starting ---------------------------------------------------------------------------

std::unique_ptr<CurlUvMulti::Transfer> CurlUvMulti::failStart(Callbacks& callbacks) {
    if (callbacks.onDone) callbacks.onDone(CURLE_FAILED_INIT, 0);
    return nullptr;
}

std::unique_ptr<CurlUvMulti::Transfer> CurlUvMulti::startTransfer(const std::string& url,
                                                                  int64_t offset,
                                                                  Callbacks callbacks,
                                                                  int64_t maxRecvSpeed,
                                                                  bool reuseConnection) {
    if (!ensureMulti()) return failStart(callbacks);
    CURL* easy = curl_easy_init();
    if (!easy) return failStart(callbacks);
    auto data = std::make_unique<TransferData>();
    data->easy = easy;
    data->callbacks = std::move(callbacks);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlUvMulti::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, data.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlUvMulti::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, data.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, data.get());
    applySocketHooks(easy);
    data->resolveList = platform::applyDirectResolve(easy, url);
    if (offset >= 0) {
        const std::string range = platform::formatByteRange(offset, -1);
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    }
    platform::applyMediaTransferOptions(easy,
                                        maxRecvSpeed > 0 ? maxRecvSpeed : defaultMaxRecvSpeed_);
    if (!reuseConnection) {
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    data->caBundle = caBundle();
    platform::applyCaBundle(easy, *data->caBundle);
    return addTransfer(std::move(data));
}

std::unique_ptr<CurlUvMulti::Transfer> CurlUvMulti::startTransfer(
    const platform::HttpRequest& request, Callbacks callbacks) {
    if (!ensureMulti()) return failStart(callbacks);
    CURL* easy = curl_easy_init();
    if (!easy) return failStart(callbacks);
    auto data = std::make_unique<TransferData>();
    data->easy = easy;
    data->callbacks = std::move(callbacks);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlUvMulti::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, data.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlUvMulti::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, data.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, data.get());
    applySocketHooks(easy);
    data->resolveList = platform::applyDirectResolve(easy, request.url);
    data->caBundle = caBundle();
    platform::applyCaBundle(easy, *data->caBundle);
    data->body = request.body;
    data->headerList = platform::applyRequestOptions(
        easy, request, data->body, platform::ConnectTimeoutRule::FromRequest, data->redirectFence);
    if (defaultMaxRecvSpeed_ > 0) {
        curl_easy_setopt(easy, CURLOPT_MAX_RECV_SPEED_LARGE,
                         static_cast<curl_off_t>(defaultMaxRecvSpeed_));
    }
    return addTransfer(std::move(data));
}

std::unique_ptr<CurlUvMulti::Transfer> CurlUvMulti::addTransfer(
    std::unique_ptr<TransferData> data) {
    const uint64_t id = nextId_++;
    data->id = id;
    CURL* easy = data->easy;
    auto cancelled = data->cancelled;
    transfers_[easy] = std::move(data);
    if (maxLatencyMs_ < 1) {
        addToMulti(easy);
        // A refused start has already reported through onDone.
        if (!transfers_.count(easy)) return nullptr;
    } else {
        std::uniform_int_distribution<int> pick(std::min(minLatencyMs_, maxLatencyMs_),
                                                maxLatencyMs_);
        auto* timer = new uv_timer_t;
        uv_timer_init(uv_, timer);
        timer->data = new DelayedStart{this, easy};
        delayedStarts_[easy] = timer;
        uv_timer_start(
            timer,
            [](uv_timer_t* t) {
                auto* start = static_cast<DelayedStart*>(t->data);
                CurlUvMulti* self = start->self;
                CURL* startEasy = start->easy;
                delete start;
                self->delayedStarts_.erase(startEasy);
                closeTimer(t);
                if (self->transfers_.count(startEasy)) self->addToMulti(startEasy);
            },
            static_cast<uint64_t>(pick(random_)), 0);
    }
    return std::unique_ptr<Transfer>(new Transfer(link_, easy, id, std::move(cancelled)));
}

void CurlUvMulti::addToMulti(CURL* easy) {
    const CURLMcode mc = curl_multi_add_handle(multi_, easy);
    if (mc == CURLM_OK) return;
    logError(kTag, "curl_multi_add_handle failed: %s", curl_multi_strerror(mc));
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    std::unique_ptr<TransferData> data = std::move(it->second);
    transfers_.erase(it);
    if (data->callbacks.onDone && !data->cancelled->load())
        data->callbacks.onDone(CURLE_FAILED_INIT, 0);
    data.reset();
    curl_easy_cleanup(easy);
}

void CurlUvMulti::checkCompletions() {
    int left = 0;
    while (multi_) {
        CURLMsg* msg = curl_multi_info_read(multi_, &left);
        if (!msg) break;
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode result = msg->data.result;
        auto it = transfers_.find(easy);
        if (it == transfers_.end()) continue;
        int status = it->second->status;
        if (result == CURLE_OK && status == 0) {
            long code = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
            status = static_cast<int>(code);
        }
        std::unique_ptr<TransferData> data = std::move(it->second);
        transfers_.erase(it);
        // Removed first, so that its connection is free for a transfer the callback starts;
        // freed after the callback, which then learns of the end without waiting for that.
        curl_multi_remove_handle(multi_, easy);
        if (!data->cancelled->load()) {
            if (!data->headersRun) {
                data->status = status;
                data->runHeaders();
            }
            if (result != CURLE_OK && data->callbacks.onErrorText)
                data->callbacks.onErrorText(platform::transferErrorText(easy, result));
            if (data->callbacks.onDone && !data->cancelled->load())
                data->callbacks.onDone(result, status);
        }
        curl_easy_cleanup(easy);
    }
}

void CurlUvMulti::removeTransfer(CURL* easy, uint64_t id) {
    auto it = transfers_.find(easy);
    if (it == transfers_.end()) return;
    if (it->second->id != id) return;  // the handle address now serves a newer transfer
    auto delayed = delayedStarts_.find(easy);
    if (delayed != delayedStarts_.end()) {
        delete static_cast<DelayedStart*>(delayed->second->data);
        closeTimer(delayed->second);
        delayedStarts_.erase(delayed);
    }
    std::unique_ptr<TransferData> data = std::move(it->second);
    transfers_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
}

}  // namespace player
