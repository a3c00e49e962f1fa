// Loopback transfers of the engine (curl's multi interface on the engine's libuv loop) beside
// libcurl itself on the same addresses of the same server, like for like, each comparison in
// pairs (one engine run, one peer run, in turn) so that both see the same load. The server is
// nginx (Debian's, started here on a loopback port, files sent with sendfile), so that what is
// timed is the client's side of the transfer, never a server that cannot keep up:
// - one download of 1 MiB and one of 64 MiB on a warm connection: the engine's transfer timed
//   on its loop thread from its start to its completion (the hand-offs to and from the
//   benchmark thread left out) against libcurl's easy interface in this process, one handle
//   that keeps its connection from one transfer to the next, with the same transfer options,
//   timed around curl_easy_perform; both hand every chunk to a callback that counts it;
// - 64 downloads of 256 KiB at once, on warm connections and on new ones: the engine from the
//   first start to the last completion on its loop thread against libcurl's multi interface
//   driven by its own curl_multi_poll loop on this thread, with the same transfer options
//   (warm: the multi handle's connections of the previous run; new: fresh connections that
//   are not kept, as the engine's reuseConnection = false asks).
// Printed at the end: each comparison's medians and the median of the pair-by-pair ratios, of
// the times and of the CPU times of each side's thread over the same stretch.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include "bench/support/bench_figures.h"
#include "engine/foundation/curl_media_options.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"

namespace {

using vbench::median;

// One side's run: the time it took and the CPU time of its thread over that time (the
// steadier figure on a loaded machine). A negative time: the run failed.
struct Run {
    double seconds = -1;
    double cpuSeconds = 0;
};

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Each comparison's runs, engine and peer, in seconds, for the lines at the end.
struct Pairs {
    std::vector<double> engine, peer, engineCpu, peerCpu;
    void add(benchmark::State& state, const Run& e, const Run& p) {
        engine.push_back(e.seconds);
        peer.push_back(p.seconds);
        engineCpu.push_back(e.cpuSeconds);
        peerCpu.push_back(p.cpuSeconds);
        state.SetIterationTime(e.seconds + p.seconds);
    }
    void report(benchmark::State& state, const char* peerCounter) const {
        state.counters["engine_ms"] = median(engine) * 1e3;
        state.counters[peerCounter] = median(peer) * 1e3;
    }
};
std::map<std::string, Pairs> gPairs;

// A port on loopback that nothing listens on at the moment.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

bool accepts(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// nginx in a folder of its own serving /bytes/N, a file of N bytes, from disk with sendfile,
// keeping every connection for as long as the benchmark runs.
class Nginx {
public:
    explicit Nginx(const std::vector<int64_t>& sizes)
        : dir_(std::filesystem::temp_directory_path() /
               ("vorlind-curl-nginx-" + std::to_string(::getpid()))),
          port_(freePort()) {
        std::filesystem::create_directories(dir_ / "www" / "bytes");
        for (const int64_t size : sizes) {
            std::ofstream file(dir_ / "www" / "bytes" / std::to_string(size), std::ios::binary);
            std::vector<char> block(1 << 16);
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131);
            for (int64_t left = size; left > 0;) {
                const auto n = static_cast<std::streamsize>(
                    std::min<int64_t>(left, static_cast<int64_t>(block.size())));
                file.write(block.data(), n);
                left -= n;
            }
        }
        std::ofstream conf(dir_ / "nginx.conf");
        conf << "worker_processes 1;\npid " << (dir_ / "nginx.pid").string() << ";\nerror_log "
             << (dir_ / "error.log").string() << ";\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  keepalive_requests 1000000;\n  keepalive_timeout 600s;\n"
             << "  sendfile on;\n  tcp_nopush on;\n  access_log off;\n"
             << "  default_type application/octet-stream;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << dir_.string() << ";\n";
        conf << "  server {\n    listen 127.0.0.1:" << port_ << " backlog=1024;\n    root "
             << (dir_ / "www").string() << ";\n  }\n}\n";
        conf.close();
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string file = (dir_ / "nginx.conf").string();
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir_.c_str(), "-c", file.c_str(), "-g",
                    "daemon off;", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !up_; ++i) {
            up_ = accepts(port_);
            if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool up() const { return up_; }
    std::string url(int64_t size) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/bytes/" + std::to_string(size);
    }

private:
    std::filesystem::path dir_;
    uint16_t port_;
    pid_t pid_ = -1;
    bool up_ = false;
};

constexpr int64_t kConcurrentSize = 256 << 10;

// nginx, an event loop on its own thread and a transfer engine on it, shared by every
// benchmark of this binary.
struct Rig {
    Rig() {
        server = std::make_unique<Nginx>(std::vector<int64_t>{1 << 20, 64 << 20, kConcurrentSize});
        multi = std::make_unique<player::CurlUvMulti>(loop);
        thread = std::thread([this] { loop.run(); });
        while (!loop.isRunning()) std::this_thread::yield();
    }
    ~Rig() {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        loop.post([&] {
            transfers.clear();
            multi.reset();
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        lock.unlock();
        loop.stop();
        thread.join();
    }

    // Starts `count` downloads of `url` at once and waits until all are done; returns the
    // bytes received, or -1 when one failed. `run` gets the time and CPU time on the loop
    // thread from the first start to the last completion.
    int64_t download(const std::string& url, int count, Run* run = nullptr, bool reuse = true) {
        std::mutex m;
        std::condition_variable cv;
        int remaining = count;
        bool failed = false;
        int remainingOnLoop = count;  // loop thread
        bool failedOnLoop = false;    // loop thread
        std::chrono::steady_clock::time_point started;
        double startedCpu = 0;
        auto received = std::make_shared<std::atomic<int64_t>>(0);
        loop.post([&, received] {
            transfers.clear();
            started = std::chrono::steady_clock::now();
            startedCpu = threadCpuSeconds();
            for (int i = 0; i < count; ++i) {
                player::CurlUvMulti::Callbacks cb;
                cb.onData = [received](const unsigned char*, uint64_t n) {
                    *received += static_cast<int64_t>(n);
                };
                // The waiting thread is woken by the last completion only, as the peer's
                // loop has no thread to wake at all.
                cb.onDone = [&](int result, int status) {
                    const auto now = std::chrono::steady_clock::now();
                    failedOnLoop |= result != 0 || status != 200;
                    if (--remainingOnLoop > 0) return;
                    std::lock_guard<std::mutex> lock(m);
                    if (run) {
                        run->cpuSeconds = threadCpuSeconds() - startedCpu;
                        run->seconds = std::chrono::duration<double>(now - started).count();
                    }
                    failed = failedOnLoop;
                    remaining = 0;
                    cv.notify_all();
                };
                auto t = multi->startTransfer(url, -1, std::move(cb), 0, reuse);
                if (t) transfers.push_back(std::move(t));
            }
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return remaining == 0; });
        return failed ? -1 : received->load();
    }

    std::unique_ptr<Nginx> server;
    player::EventLoop loop;
    std::unique_ptr<player::CurlUvMulti> multi;
    std::vector<std::unique_ptr<player::CurlUvMulti::Transfer>> transfers;  // loop thread
    std::thread thread;
};

Rig& rig() {
    static Rig r;
    return r;
}

// A thread of its own for the peer, as the engine has its loop thread: each side's memory then
// comes from a thread's malloc arena (the main thread's behaves otherwise: it grows and
// trims by brk), so that the two compare HTTP clients rather than arenas.
class PeerThread {
public:
    PeerThread() : thread_([this] { serve(); }) {}
    ~PeerThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;

    // Runs `task` there and returns once it has run.
    void run(std::function<void()> task) {
        std::unique_lock<std::mutex> lock(mutex_);
        task_ = std::move(task);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !task_; });
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return quit_ || task_; });
            if (quit_) return;
            lock.unlock();
            task_();
            lock.lock();
            task_ = nullptr;
            cv_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::function<void()> task_;
    bool quit_ = false;
    std::thread thread_;
};

PeerThread& peerThread() {
    static PeerThread t;
    return t;
}

// libcurl's easy interface on the peer's thread: one handle with the engine's transfer options that
// keeps its connection from one transfer to the next, as the curl tool does; the seconds
// curl_easy_perform took, or a negative value when the transfer failed.
class PlainEasy {
public:
    PlainEasy() : easy_(curl_easy_init()) {
        curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &PlainEasy::onWrite);
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &bytes_);
        platform::applyMediaTransferOptions(easy_, 0);
    }
    ~PlainEasy() { curl_easy_cleanup(easy_); }
    PlainEasy(const PlainEasy&) = delete;
    PlainEasy& operator=(const PlainEasy&) = delete;

    Run fetch(const std::string& url, int64_t& bytes) {
        bytes_ = 0;
        curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
        const double startedCpu = threadCpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        const CURLcode rc = curl_easy_perform(easy_);
        Run run;
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        run.cpuSeconds = threadCpuSeconds() - startedCpu;
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        bytes = bytes_;
        if (rc != CURLE_OK || status != 200) run.seconds = -1;
        return run;
    }

private:
    static size_t onWrite(char*, size_t size, size_t n, void* user) {
        *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
        return size * n;
    }
    CURL* easy_;
    int64_t bytes_ = 0;
};

// libcurl's multi interface on the peer's thread, driven by curl_multi_poll: `count` downloads of
// `url` at once with the engine's transfer options; the seconds from the first start to the
// last completion, or a negative value when one failed. The handle keeps its connections
// from one call to the next unless `fresh` asks for new ones that are not kept.
class PlainMulti {
public:
    PlainMulti() : multi_(curl_multi_init()) {}
    ~PlainMulti() { curl_multi_cleanup(multi_); }
    PlainMulti(const PlainMulti&) = delete;
    PlainMulti& operator=(const PlainMulti&) = delete;

    // Each finished transfer's handle is removed and freed as it finishes, inside the time, as
    // the engine frees its own.
    Run fetch(const std::string& url, int count, bool fresh, int64_t& bytes) {
        bytes = 0;
        const double startedCpu = threadCpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            CURL* easy = curl_easy_init();
            curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &PlainMulti::onWrite);
            curl_easy_setopt(easy, CURLOPT_WRITEDATA, &bytes);
            platform::applyMediaTransferOptions(easy, 0);
            if (fresh) {
                curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
                curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            }
            curl_multi_add_handle(multi_, easy);
        }
        bool failed = false;
        int running = count;
        int left = count;
        while (left > 0) {
            if (curl_multi_perform(multi_, &running) != CURLM_OK) {
                failed = true;
                break;
            }
            int queued = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
                if (m->msg != CURLMSG_DONE) continue;
                CURL* easy = m->easy_handle;
                const CURLcode result = m->data.result;
                long status = 0;
                curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                failed |= result != CURLE_OK || status != 200;
                curl_multi_remove_handle(multi_, easy);
                curl_easy_cleanup(easy);
                --left;
            }
            if (left > 0) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        Run run;
        run.seconds =
            failed
                ? -1
                : std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        run.cpuSeconds = threadCpuSeconds() - startedCpu;
        return run;
    }

private:
    static size_t onWrite(char*, size_t size, size_t n, void* user) {
        *static_cast<int64_t*>(user) += static_cast<int64_t>(size * n);
        return size * n;
    }
    CURLM* multi_;
};

bool serverUp(benchmark::State& state) {
    if (rig().server->up()) return true;
    state.SkipWithError("nginx did not start (scripts/install-deps.sh installs it)");
    return false;
}

// One download on a warm connection, the engine and libcurl's easy interface in turn.
void BM_OneDownloadPairs(benchmark::State& state) {
    if (!serverUp(state)) return;
    const int64_t size = state.range(0);
    const std::string url = rig().server->url(size);
    const std::string name = std::to_string(size >> 20) + " MiB loopback download (warm)";
    std::unique_ptr<PlainEasy> plain;
    peerThread().run([&] { plain = std::make_unique<PlainEasy>(); });
    int64_t bytes = 0;
    // Warm-up: the connections exist on both sides, and each side's memory for a transfer has
    // grown to its size.
    for (int i = 0; i < 3; ++i) {
        rig().download(url, 1);
        peerThread().run([&] { plain->fetch(url, bytes); });
    }
    Pairs& pairs = gPairs[name];
    for (auto _ : state) {
        Run engine;
        if (rig().download(url, 1, &engine) != size) {
            state.SkipWithError("download failed");
            return;
        }
        Run peer;
        peerThread().run([&] { peer = plain->fetch(url, bytes); });
        if (peer.seconds <= 0 || bytes != size) {
            state.SkipWithError("the libcurl transfer failed");
            return;
        }
        pairs.add(state, engine, peer);
    }
    pairs.report(state, "libcurl_ms");
}
BENCHMARK(BM_OneDownloadPairs)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// 64 downloads at once, the engine and libcurl's own multi loop in turn; arg 1: warm
// connections, 0: new ones.
void BM_ConcurrentPairs(benchmark::State& state) {
    if (!serverUp(state)) return;
    const int count = static_cast<int>(state.range(0));
    const bool warm = state.range(1) != 0;
    const int64_t size = kConcurrentSize;
    const std::string url = rig().server->url(size);
    const std::string name = std::to_string(count) + " concurrent downloads (" +
                             (warm ? "warm" : "new") + " connections)";
    std::unique_ptr<PlainMulti> plain;
    peerThread().run([&] { plain = std::make_unique<PlainMulti>(); });
    int64_t bytes = 0;
    // Warm-up: connections (when kept) and each side's memory for a burst exist on both sides.
    for (int i = 0; i < 3; ++i) {
        rig().download(url, count, nullptr, warm);
        peerThread().run([&] { plain->fetch(url, count, !warm, bytes); });
    }
    Pairs& pairs = gPairs[name];
    for (auto _ : state) {
        Run engine;
        if (rig().download(url, count, &engine, warm) != size * count) {
            state.SkipWithError("a transfer failed");
            return;
        }
        Run peer;
        peerThread().run([&] { peer = plain->fetch(url, count, !warm, bytes); });
        if (peer.seconds <= 0 || bytes != size * count) {
            state.SkipWithError("a libcurl transfer failed");
            return;
        }
        pairs.add(state, engine, peer);
    }
    pairs.report(state, "libcurl_ms");
}
BENCHMARK(BM_ConcurrentPairs)
    ->Args({64, 1})
    ->Args({64, 0})
    ->ArgNames({"transfers", "warm"})
    ->Iterations(24)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const auto& [name, pairs] : gPairs) {
        if (pairs.engine.empty()) continue;
        std::vector<double> ratios, cpuRatios;
        for (std::size_t i = 0; i < pairs.engine.size(); ++i) {
            ratios.push_back(pairs.engine[i] / pairs.peer[i]);
            cpuRatios.push_back(pairs.engineCpu[i] / pairs.peerCpu[i]);
        }
        const char* peer =
            name.find("concurrent") != std::string::npos ? "libcurl multi" : "libcurl";
        std::printf("%s: engine %.2f ms, %s %.2f ms, %zu pairs; CPU engine %.2f ms, %s %.2f ms\n",
                    name.c_str(), median(pairs.engine) * 1e3, peer, median(pairs.peer) * 1e3,
                    pairs.engine.size(), median(pairs.engineCpu) * 1e3, peer,
                    median(pairs.peerCpu) * 1e3);
        std::printf("%s, engine / %s: %.2f\n", name.c_str(), peer, median(ratios));
        std::printf("%s, CPU, engine / %s: %.2f\n", name.c_str(), peer, median(cpuRatios));
    }
    return 0;
}
