/*
 * Runs HTTP requests as blocking curl transfers on a pool of threads. dataTask picks a protocol on
 * the calling thread and posts a job; on a pool thread the job lets that protocol prepare the
 * load, runs perform and hands the result to the completion. Session and jobs share one Core,
 * whose mutex guards the protocol list, the live tasks and the closing flag. Cancelling only marks
 * a task: perform looks at the mark before it starts, and curl's progress callback during the
 * transfer.
 */
#include "app/net/url_session.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/seam/work_queue.h"
#include "engine/foundation/curl_global.h"
#include "engine/foundation/curl_request_options.h"
#include "engine/foundation/http_ca_bundle.h"
#include "engine/foundation/http_redact.h"

namespace vorlind {

// Owned jointly by the session and its queued jobs, so a job may outlast the session object.
// config and caBundle are set in the constructor before any job exists and only read afterwards,
// which is why perform uses them without the mutex.
struct UrlSession::Core {
    Config config;
    std::shared_ptr<const std::string> caBundle;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<const UrlProtocol>> protocols;  // newest last
    // Weak, so the session does not keep finished tasks alive; it needs them only to cancel what
    // is left when it closes.
    std::vector<std::weak_ptr<UrlTask>> live;
    bool closing = false;
};

namespace {

// One easy handle per session thread, reset for every transfer: it keeps its connection,
// name and TLS session caches, so requests to one server reuse their connection.
struct ThreadEasy {
    CURL* easy = nullptr;
    ThreadEasy() {
        // curl's global set-up has to be done before the first handle is made.
        platform::ensureCurlGlobalInit();
        easy = curl_easy_init();
    }
    ~ThreadEasy() {
        if (easy) curl_easy_cleanup(easy);
    }
};

CURL* threadEasy() {
    thread_local ThreadEasy handle;
    // The reset also drops the callback pointers of the previous transfer, whose frame is gone by
    // now. The result is null if no handle could be made, and the caller must test for that.
    if (handle.easy) curl_easy_reset(handle.easy);
    return handle.easy;
}

// State of one transfer, on perform's stack. The callbacks get it as their user pointer, so it
// must stay put until curl_easy_perform returns.
struct Transfer {
    CURL* easy = nullptr;
    const UrlTask* task = nullptr;
    std::size_t maxBody = 0;
    std::string body;
    bool tooLarge = false;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string origin;  // the token fence: redirects stay here; empty: no fence
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Checked before appending, so the body never grows past the limit; one of exactly maxBody
    // bytes is accepted. Returning 0 for a nonempty piece makes curl abort, and the flag lets
    // kindOf tell this from a real write error.
    if (t->body.size() + n > t->maxBody) {
        t->tooLarge = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// curl passes one header line at a time without a closing zero byte, so each search is bounded by
// n. Repeated names are kept in order, and a line without a colon, such as the blank last one, is
// skipped. Returning anything but n would abort the transfer.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // A status line starts the headers of the next reply (after a redirect or a 100).
    if (n >= 5 && std::strncmp(data, "HTTP/", 5) == 0) {
        t->headers.clear();
        return n;
    }
    const char* colon = static_cast<const char*>(std::memchr(data, ':', n));
    if (colon != nullptr) {
        t->headers.emplace_back(std::string(data, static_cast<std::size_t>(colon - data)),
                                platform::headerLineValue(data, n));
    }
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<Transfer*>(user);
    // A nonzero return makes curl abort, so a cancel takes effect at curl's next call of this
    // function.
    return t->task->isCancelled() ? 1 : 0;
}

// curl calls this once a connection is ready but before it sends the request, for the first
// request and for each redirect. A redirect to another origin may therefore connect, but the token
// is not sent there. A URL that cannot be read aborts as well.
int checkOrigin(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    const char* url = nullptr;
    if (curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr)
        return CURL_PREREQFUNC_ABORT;
    return platform::urlOrigin(url) == t->origin ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool carriesToken(const UrlRequest& request) {
    return std::any_of(request.headers.begin(), request.headers.end(), [](const auto& h) {
        // Header names do not depend on case, so neither does this test.
        return strcasecmp(h.first.c_str(), "X-Plex-Token") == 0;
    });
}

UrlErrorKind kindOf(CURLcode code, const Transfer& t) {
    // The session's own reasons come first: curl reports them only as a write error or a callback
    // abort, which the switch would turn into Other.
    if (t.tooLarge) return UrlErrorKind::TooLarge;
    if (t.task->isCancelled()) return UrlErrorKind::Cancelled;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return UrlErrorKind::TimedOut;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return UrlErrorKind::CannotConnect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return UrlErrorKind::SecureConnectionFailed;
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return UrlErrorKind::BadUrl;
        default:
            return UrlErrorKind::Other;
    }
}

UrlResult failure(UrlErrorKind kind, std::string description) {
    UrlResult r;
    r.error = UrlError{kind, std::move(description)};
    return r;
}

// Blocks its pool thread until the transfer ends. load must live that long, because curl does not
// copy the body it is given.
UrlResult perform(const UrlSession::Core& core, const UrlTask& task, const UrlLoad& load) {
    if (task.isCancelled()) return failure(UrlErrorKind::Cancelled, "cancelled");
    CURL* easy = threadEasy();
    if (easy == nullptr) return failure(UrlErrorKind::Other, "no transfer handle");
    const UrlRequest& request = load.request;

    Transfer t;
    t.easy = easy;
    t.task = &task;
    t.maxBody = core.config.maxBodyBytes;
    // Zeroed so that an empty first byte later means curl wrote no message.
    char errors[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for time-outs, which does not work with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Limits the first request and redirects alike; another scheme fails as BadUrl through kindOf.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(core.config.maxRedirects));
    // Requests without the token header get no fence and may be redirected to any origin.
    if (carriesToken(request)) {
        t.origin = platform::urlOrigin(request.url);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &checkOrigin);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
    }

    // At least 1, since curl takes 0 to mean its own default connect time-out.
    const long timeoutMs = std::max<long>(1, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Whole seconds, at least 1 because 0 would switch the idle check off. A time-out of 2500 ms
    // allows 2 s below one byte per second, while connecting still gets the full 2500 ms.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, timeoutMs / 1000));

    if (request.method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Setting a body makes curl send a POST; the custom name then replaces only the method
        // word, which serves PUT and DELETE too.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        // The explicit size lets a body contain zero bytes, at which curl would otherwise stop
        // counting.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // A failed append returns null and leaves the list as it was, so the old head must not be
        // overwritten before the test.
        if (curl_slist* next = curl_slist_append(headers, (name + ": " + value).c_str()))
            headers = next;
    }
    if (headers != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_slist* connectTo = nullptr;
    for (const auto& entry : load.connectTo) {
        if (curl_slist* next = curl_slist_append(connectTo, entry.c_str())) connectTo = next;
    }
    if (connectTo != nullptr) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);

    platform::applyCaBundle(easy, *core.caBundle);

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    // curl calls onProgress only while this is 0; without it a running transfer could not be
    // cancelled.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

    const CURLcode code = curl_easy_perform(easy);

    UrlResult result;
    // Any complete HTTP reply counts as success here, a 404 or 500 too; callers must look at
    // statusCode.
    if (code == CURLE_OK) {
        UrlResponse response;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.statusCode);
        const char* effective = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            response.url = effective;
        response.headers = std::move(t.headers);
        result.response = std::move(response);
        result.data = std::move(t.body);
    } else {
        std::string text = errors[0] != '\0' ? errors : curl_easy_strerror(code);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (t.tooLarge) text = "the reply is larger than the session accepts";
        // The origin check and a cancel end with the same curl code, so the redirect text is used
        // only when the task was not cancelled.
        if (code == CURLE_ABORTED_BY_CALLBACK && !t.origin.empty() && !task.isCancelled())
            text = "redirect to another origin refused";
        result.error = UrlError{kindOf(code, t), platform::redactTokens(text)};
    }
    // Nothing that points into this frame stays in the handle that the thread keeps.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    // curl keeps pointers to these lists rather than copies, so they are freed only after the
    // transfer and after the handle has let go of them.
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);
    return result;
}

}  // namespace

std::shared_ptr<UrlSession> UrlSession::shared() {
    // Kept to the end of the process: completions may still run while static objects of
    // other files are being destroyed.
    static auto* session = new std::shared_ptr<UrlSession>(std::make_shared<UrlSession>(Config{}));
    return *session;
}

// The pool is made last, when everything the jobs read is in place.
UrlSession::UrlSession(Config config) : core_(std::make_shared<Core>()) {
    core_->config = std::move(config);
    core_->caBundle = platform::caBundleWith(core_->config.extraCaPem);
    pool_ = std::make_unique<WorkQueue>(
        WorkQueue::pool(core_->config.name, std::max(1, core_->config.threads)));
}

UrlSession::~UrlSession() {
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // Set under the same mutex that dataTask takes to register a task, so each task is either
        // in the list and cancelled here, or refused. Cancelling before the shutdown keeps the
        // wait short: queued jobs end at perform's first test.
        core_->closing = true;
        for (auto& weak : core_->live) {
            if (auto task = weak.lock()) task->cancel();
        }
    }
    if (pool_->isCurrent()) {
        // Dropped from inside one of its own completions: a thread cannot join itself, so
        // another one waits for the pool.
        std::thread([pool = std::move(pool_)] { pool->shutDown(); }).detach();
    } else {
        pool_->shutDown();
    }
}

void UrlSession::registerProtocol(std::shared_ptr<const UrlProtocol> protocol) {
    if (!protocol) return;
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->protocols.push_back(std::move(protocol));
}

std::size_t UrlSession::protocolCount() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->protocols.size();
}

// The completion runs on a pool thread, or on the calling thread when the request is refused. The
// returned task is never null; a refused one is already cancelled.
std::shared_ptr<UrlTask> UrlSession::dataTask(UrlRequest request, Completion completion) {
    auto task = std::make_shared<UrlTask>();
    // Shared with the job, so that a job the closing pool refuses still completes.
    auto done = std::make_shared<Completion>(std::move(completion));
    auto refuse = [&] {
        task->cancel();
        if (*done) (*done)(failure(UrlErrorKind::Cancelled, "the session is closed"));
        return task;
    };
    std::shared_ptr<const UrlProtocol> protocol;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        if (core_->closing) return refuse();
        // Clears entries of tasks that are gone, so the list does not grow with every request.
        std::erase_if(core_->live, [](const std::weak_ptr<UrlTask>& w) { return w.expired(); });
        core_->live.push_back(task);
        for (auto it = core_->protocols.rbegin(); it != core_->protocols.rend(); ++it) {
            // Runs with the session's mutex held, so canInit must not call back into the session.
            // Searching from the back asks the newest protocol first.
            if ((*it)->canInit(request)) {
                protocol = *it;
                break;
            }
        }
    }
    // Captures core_ and not the session itself, which may be destroyed while the job runs. The
    // job is mutable so that it can move the request into the load.
    auto job = [core = core_, task, protocol, request = std::move(request), done]() mutable {
        std::optional<UrlLoad> load;
        if (protocol) {
            load = protocol->startLoading(protocol->canonicalRequest(request));
        } else {
            load = UrlLoad{std::move(request), {}, {}};
        }
        const UrlResult result =
            load ? perform(*core, *task, *load) : failure(UrlErrorKind::BadUrl, "bad URL");
        if (*done) (*done)(result);
    };
    if (!pool_->post(std::move(job))) return refuse();
    return task;
}

bool UrlSession::waitIdle(std::chrono::milliseconds timeout) { return pool_->waitIdle(timeout); }

}  // namespace vorlind
