// Run: foundation_net_bench (VORLIND_WRK_SECONDS sets each wrk run's length, 5 by default;
// VORLIND_WRK_ROUNDS the rounds of each comparison, 3 by default).
//
// The web layer against nginx (Debian's, started here on a loopback port, one worker as the
// engine's loop is one thread), like for like, in rounds: wrk against ours, then against
// nginx, in turn, so that both see the same load. Two comparisons:
// - bare: one route answering a 64-byte body from memory, no logging, against nginx's
//   `return 200` of the same body with its access log off;
// - served: a route table of the companion's size (16 routes) answering a companion-sized
//   reply, against nginx with 16 locations and the body read from a file (nginx's own static
//   path); neither side logs a request (the engine's logger keeps up with at most a fraction
//   of wrk's rate and drops the rest, so a logged run would weigh nginx's full log against
//   part of one).
// Each wrk run reports requests per second, the 99th-percentile latency and what went
// wrong: responses other than 2xx or 3xx and socket errors (connect, read, write, timeout);
// a run with errors is reported, and its figures are still printed. The medians and the
// median of the round-by-round ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench_figures.h"
#include "engine/foundation/event_loop.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/run_on_loop.h"

namespace {

const std::string kBody(64, 'v');
// What the served comparison answers: a companion-sized XML reply.
const std::string kServedBody = [] {
    // The opening is 64 bytes and each Player element 39, so the loop stops after 11 of them at
    // 493 bytes; the closing tag and newline bring the reply to 511.
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer size=\"1\">";
    while (body.size() < 480) body += "<Player title=\"bench\" protocol=\"plex\"/>";
    return body + "</MediaContainer>\n";
}();
// Must not exceed the number of names in routePath(). The last route is the one wrk requests; the
// others only fill the table.
constexpr int kServedRoutes = 16;

// Unset, zero, negative and non-numeric values all end in the fallback, since atoi gives 0 for
// text without a leading number: "abc" with a fallback of 3 yields 3.
int envPositive(const char* name, int fallback) {
    const char* env = std::getenv(name);
    const int value = env != nullptr ? std::atoi(env) : fallback;
    return value > 0 ? value : fallback;
}

bool haveTool(const char* path) { return ::access(path, X_OK) == 0; }

// "1.23ms", "850.00us", "1.01s" in milliseconds.
double toMs(const std::string& text) {
    double value = std::atof(text.c_str());
    // "us" and "ms" also contain an 's', so the bare 's' has to be tested last. "850.00us" gives
    // 0.85, "1.01s" gives 1010.
    if (text.find("us") != std::string::npos) return value / 1000.0;
    if (text.find("ms") != std::string::npos) return value;
    if (text.find('s') != std::string::npos) return value * 1000.0;
    return value;
}

// One parsed wrk run. `ok` says that wrk exited with 0 and printed both its rate and its 99th
// percentile; failed responses and socket errors are counted but leave it true.
struct WrkRun {
    bool ok = false;
    long requests = 0;
    double requestsPerSecond = 0;
    double p99Ms = 0;
    long non2xx = 0;
    long socketErrors = 0;  // connect + read + write
    long timeouts = 0;
};

// The number after `key` in wrk's output, 0 when the line is absent (wrk prints its error
// lines only when there were errors).
long countAfter(const std::string& out, const std::string& key) {
    const std::size_t at = out.find(key);
    // atol skips the blanks after the key and stops at the first non-digit, so "connect 3, read 0"
    // read after "connect " gives 3.
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + key.size());
}

WrkRun runWrk(const std::string& url) {
    WrkRun run;
    // Two threads share 64 connections. wrk's stderr is folded into the pipe, so its messages
    // don't land in the middle of the benchmark's own output.
    const std::string command = "wrk -t2 -c64 -d" +
                                std::to_string(envPositive("VORLIND_WRK_SECONDS", 5)) +
                                "s --timeout 2s --latency " + url + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the shell and returns its exit status, so a run that wrk aborted leaves
    // `run` with ok still false.
    if (::pclose(pipe) != 0) return run;
    const std::size_t rps = out.find("Requests/sec:");
    const std::size_t p99 = out.find(" 99%");
    if (rps == std::string::npos || p99 == std::string::npos) return run;
    // 13 is the length of "Requests/sec:"; atof skips the padding that follows.
    run.requestsPerSecond = std::atof(out.c_str() + rps + 13);
    const std::size_t total = out.find(" requests in ");
    if (total != std::string::npos) {
        // The total stands before its label, as in "  300000 requests in 5.00s", so the search
        // goes back to the start of that line and atol reads from there. Without this line in the
        // output the total stays 0.
        std::size_t start = out.rfind('\n', total);
        run.requests = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
    }
    // Steps over the four characters of " 99%" and the padding, then takes the rest of the line,
    // unit included, because toMs() needs the suffix to scale the figure.
    const std::size_t start = out.find_first_not_of(' ', p99 + 4);
    run.p99Ms = toMs(out.substr(start, out.find('\n', start) - start));
    run.non2xx = countAfter(out, "Non-2xx or 3xx responses:");
    // wrk puts these on one line, "Socket errors: connect 0, read 3, write 0, timeout 1", so the
    // keys carry the comma and blanks to match inside it. Timeouts are kept apart from the sum.
    run.socketErrors = countAfter(out, "Socket errors: connect ") + countAfter(out, ", read ") +
                       countAfter(out, ", write ");
    run.timeouts = countAfter(out, ", timeout ");
    run.ok = true;
    return run;
}

// Binds to port 0 so that the kernel picks an unused loopback port, reads the choice back with
// getsockname and closes the socket, which leaves the number for nginx to listen on.
std::uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Probes with a real connection: on loopback, connect succeeds only once something is listening on
// the port, and is refused before that.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return up;
}

// `i` must lie in 0 to 15, as the array is not bounds-checked. Index 15, "/bench/served", is the
// path both servers answer with kServedBody.
std::string routePath(int i) {
    static const char* const kNames[] = {"resources",
                                         "player/timeline/poll",
                                         "player/timeline/subscribe",
                                         "player/timeline/unsubscribe",
                                         "player/playback/playMedia",
                                         "player/playback/createPlayQueue",
                                         "player/playback/pause",
                                         "player/playback/play",
                                         "player/playback/stop",
                                         "player/playback/skipNext",
                                         "player/playback/skipPrevious",
                                         "player/playback/seekTo",
                                         "player/playback/setParameters",
                                         "player/navigation/home",
                                         "player/mirror/details",
                                         "bench/served"};
    return std::string("/") + kNames[i];
}

// The engine's server on its own loop thread.
class OurServer {
public:
    // Starts the loop thread, then builds the server on it, as the loop belongs to that thread.
    // The lambda captures by reference, which relies on the constructor waiting for it to finish.
    explicit OurServer(bool served) {
        runner_ = std::thread([this] { loop_.run(); });
        while (!loop_.isRunning()) std::this_thread::yield();
        player::runOnLoopAndWait(
            loop_,
            [&] {
                binding_ = player::net::ServerLoop::attach(loop_.uvLoop());
                server_ = std::make_unique<player::net::HttpServer>(binding_);
                if (!served) {
                    server_->get("/small", [](const player::net::ResponsePtr& res,
                                              player::net::HttpRequest&) {
                        res->writeHeader("Content-Type", "text/plain").end(kBody);
                    });
                } else {
                    for (int i = 0; i < kServedRoutes; ++i) {
                        // All 16 routes answer the same body here; on the nginx side only the last
                        // one does, and that is the one measured.
                        server_->get(routePath(i), [](const player::net::ResponsePtr& res,
                                                      player::net::HttpRequest&) {
                            res->writeHeader("Content-Type", "text/xml").end(kServedBody);
                        });
                    }
                }
                // Port 0 lets the system choose. When listening fails port_ stays 0, which
                // BM_WrkPairs takes as "did not start".
                if (server_->listen(0)) port_ = server_->port();
            },
            std::chrono::seconds(10));
    }
    ~OurServer() {
        player::runOnLoopAndWait(
            loop_,
            [&] {
                // Torn down on the loop thread while the loop still runs, the server before the
                // binding it was built on. Only then is the loop stopped and its thread joined; a
                // std::thread destroyed while joinable would end the process.
                server_.reset();
                binding_.reset();
            },
            std::chrono::seconds(10));
        loop_.stop();
        runner_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    player::EventLoop loop_;
    std::thread runner_;
    std::shared_ptr<player::net::ServerLoop> binding_;
    std::unique_ptr<player::net::HttpServer> server_;
    std::uint16_t port_ = 0;
};

// nginx in a folder of its own, one worker.
class Nginx {
public:
    // Writes the site and configuration, forks nginx and waits until its port accepts. A start
    // that fails is reported through up(), not by an exception.
    Nginx(const std::filesystem::path& dir, bool served) : dir_(dir), port_(freePort()) {
        std::filesystem::create_directories(dir / "www" / "bench");
        // The file's place under www mirrors routePath(15), so nginx's `root` maps the request
        // "/bench/served" straight onto it.
        std::ofstream(dir / "www" / "bench" / "served") << kServedBody;
        std::ofstream conf(dir / "nginx.conf");
        conf << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
             << (dir / "error.log").string() << ";\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  keepalive_requests 1000000;\n";
        // Keeps nginx's scratch folders inside `dir`; its built-in locations may not be writable
        // for the user running the benchmark.
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << dir.string() << ";\n";
        conf << "  server {\n    listen 127.0.0.1:" << port_ << ";\n";
        if (!served) {
            conf << "    access_log off;\n"
                 << "    location = /small { default_type text/plain; return 200 '" << kBody
                 << "'; }\n";
        } else {
            conf << "    access_log off;\n"
                 << "    root " << (dir / "www").string() << ";\n";
            // Stops one short of the count: routes 0 to 14 answer an empty 204 and exist only to
            // be matched against. The last location has no `return`, so nginx serves it from the
            // file under `root`.
            for (int i = 0; i + 1 < kServedRoutes; ++i)
                conf << "    location = " << routePath(i) << " { return 204; }\n";
            conf << "    location = " << routePath(kServedRoutes - 1)
                 << " { default_type text/xml; }\n";
        }
        conf << "  }\n}\n";
        // Flushes the configuration to disk before the child reads it.
        conf.close();
        // "daemon off" keeps nginx in the foreground, so pid_ is the master process itself and the
        // destructor can signal and reap it. Should execl fail, _exit ends the child without
        // running the parent's destructors or flushing its copied buffers.
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string file = (dir / "nginx.conf").string();
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", file.c_str(), "-g",
                    "daemon off;", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 500 probes with 10 ms between them, about 5 seconds in all; after that up_ stays
        // false.
        for (int i = 0; i < 500 && !up_; ++i) {
            up_ = accepts(port_);
            if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Nginx() {
        // The guard matters when fork failed: kill with a pid of -1 would signal every process the
        // user may signal. SIGQUIT asks nginx for a graceful shutdown, and waiting for its exit
        // keeps the folder from being removed under it.
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    bool up() const { return up_; }
    std::uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    std::uint16_t port_;
    pid_t pid_ = -1;
    bool up_ = false;
};

// Results of one server over all rounds: rates and latencies are kept per round for the medians,
// the counts are summed.
struct Side {
    std::vector<double> rps, p99;
    long requests = 0, non2xx = 0, socketErrors = 0, timeouts = 0;
    void add(const WrkRun& r) {
        requests += r.requests;
        rps.push_back(r.requestsPerSecond);
        p99.push_back(r.p99Ms);
        non2xx += r.non2xx;
        socketErrors += r.socketErrors;
        timeouts += r.timeouts;
    }
};

using vbench::median;

// arg 0: bare, 1: served.
void BM_WrkPairs(benchmark::State& state) {
    const bool served = state.range(0) != 0;
    if (!haveTool("/usr/bin/wrk") || !haveTool("/usr/sbin/nginx")) {
        state.SkipWithError("wrk or nginx is not installed (scripts/install-deps.sh)");
        return;
    }
    // The process id in the name keeps two benchmark processes running at once out of each other's
    // folder.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorlind-nginx-" + std::to_string(::getpid()));
    Side ours, theirs;
    std::vector<double> ratios;
    // The block below ends the lifetime of both servers before their folder is removed and the
    // results are worked out.
    bool ok = true;
    {
        OurServer server(served);
        Nginx nginx(dir / "nginx", served);
        const std::string path = served ? routePath(kServedRoutes - 1) : "/small";
        ok = server.port() != 0 && nginx.up();
        const int rounds = envPositive("VORLIND_WRK_ROUNDS", 3);
        // Registered with a single iteration, so this body runs once and the rounds are counted by
        // the inner loop. When a server is not up, the inner loop is skipped and the error is
        // reported after cleanup.
        for (auto _ : state) {
            for (int round = 0; ok && round < rounds; ++round) {
                const WrkRun a = runWrk("http://127.0.0.1:" + std::to_string(server.port()) + path);
                const WrkRun b = runWrk("http://127.0.0.1:" + std::to_string(nginx.port()) + path);
                // A round counts only when both runs succeeded, so the two sides always hold the
                // same number of rounds. One failure ends the comparison.
                ok = a.ok && b.ok;
                if (!ok) break;
                ours.add(a);
                theirs.add(b);
                // Taken within a round, so that a change in the machine's load between rounds
                // weighs on both halves: 90000 against 60000 requests per second gives 1.5. A zero
                // rate would make the division meaningless.
                if (b.requestsPerSecond > 0)
                    ratios.push_back(a.requestsPerSecond / b.requestsPerSecond);
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!ok) {
        state.SkipWithError("a server did not start or a wrk run failed");
        return;
    }
    state.counters["ours_req_per_s"] = median(ours.rps);
    state.counters["nginx_req_per_s"] = median(theirs.rps);
    state.counters["ours_p99_ms"] = median(ours.p99);
    state.counters["nginx_p99_ms"] = median(theirs.p99);
    state.counters["ours_errors"] =
        static_cast<double>(ours.non2xx + ours.socketErrors + ours.timeouts);
    state.counters["nginx_errors"] =
        static_cast<double>(theirs.non2xx + theirs.socketErrors + theirs.timeouts);
    const char* what =
        served ? "served (16 routes, nginx from a file, no request log)" : "bare route";
    char line[512];
    std::snprintf(line, sizeof line,
                  "wrk %s: ours %.0f req/s p99 %.2f ms (non-2xx %ld, socket errors %ld, "
                  "timeouts %ld); nginx %.0f req/s p99 %.2f ms (non-2xx %ld, socket errors %ld, "
                  "timeouts %ld); %zu rounds",
                  what, median(ours.rps), median(ours.p99), ours.non2xx, ours.socketErrors,
                  ours.timeouts, median(theirs.rps), median(theirs.p99), theirs.non2xx,
                  theirs.socketErrors, theirs.timeouts, ours.rps.size());
    vbench::summary().push_back(line);
    std::snprintf(line, sizeof line, "wrk %s, requests per second, ours / nginx: %.2f", what,
                  median(ratios));
    vbench::summary().push_back(line);
}
// Real time is needed because the load runs in other processes and threads, which the benchmark
// thread's CPU time would miss.
BENCHMARK(BM_WrkPairs)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A blocking WebSocket client that only opens the link and later discards what arrives.
class Subscriber {
public:
    // Returns once the upgrade request is sent, without waiting for the reply. The server's loop
    // is driven by this same thread, so a blocking read here would never return. connect still
    // succeeds, as the kernel completes it from the listen backlog.
    bool open(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        std::string hello =
            "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        return ::send(fd_, hello.data(), hello.size(), 0) == static_cast<ssize_t>(hello.size());
    }
    // Reads without blocking until nothing is left; the frames are neither parsed nor counted.
    void drain() {
        char buffer[65536];
        while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    ~Subscriber() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_ = -1;
};

// The loop thread's cost of one publish of a 200-byte text to 100 subscribed sockets.
void BM_Publish100(benchmark::State& state) {
    // No loop thread here: the benchmark turns the loop itself with uv_run, so the timed section
    // holds the publish call and not a hand-off between threads.
    uv_loop_t loop;
    uv_loop_init(&loop);
    {
        auto binding = player::net::ServerLoop::attach(&loop);
        player::net::HttpServer server(binding);
        int opened = 0;
        player::net::WebSocketBehavior behavior;
        behavior.open = [&](player::net::WebSocket& ws) {
            ws.subscribe("mesh");
            ++opened;
        };
        server.ws(std::move(behavior));
        if (!server.listen(0)) {
            state.SkipWithError("listen failed");
            return;
        }
        std::vector<std::unique_ptr<Subscriber>> subscribers;
        for (int i = 0; i < 100; ++i) {
            subscribers.push_back(std::make_unique<Subscriber>());
            if (!subscribers.back()->open(server.port())) {
                state.SkipWithError("connect failed");
                return;
            }
        }
        // Each non-blocking pass accepts connections and handles upgrades that are ready. The cap
        // of 100000 passes turns a socket that never opens into an error, not a hang.
        for (int spins = 0; opened < 100 && spins < 100000; ++spins) uv_run(&loop, UV_RUN_NOWAIT);
        if (opened < 100) {
            state.SkipWithError("sockets did not open");
            return;
        }
        const std::string message(200, 'm');
        std::uint64_t count = 0;
        for (auto _ : state) {
            server.publish("mesh", message);
            // After 64 publishes each socket has been sent 12800 bytes of text plus framing.
            // Emptying the clients keeps the backlog from growing with the iteration count, and
            // the loop pass afterwards lets the server handle what became ready. Both are left out
            // of the timing.
            if (++count % 64 == 0) {
                state.PauseTiming();
                for (auto& s : subscribers) s->drain();
                uv_run(&loop, UV_RUN_NOWAIT);
                state.ResumeTiming();
            }
        }
        // Counts deliveries, not publishes: one iteration reaches 100 sockets, so 1000 iterations
        // are 100000 items.
        state.SetItemsProcessed(state.iterations() * 100);
        // The clients hang up first, then the server closes, while the loop they depend on is
        // still alive.
        subscribers.clear();
        server.close();
    }
    // libuv runs close callbacks only from within the loop, so it gets another pass once the
    // server and binding are gone. uv_loop_close returns UV_EBUSY while handles are still open.
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
}
BENCHMARK(BM_Publish100);

}  // namespace

int main(int argc, char** argv) { return vbench::runThenSummarize(argc, argv); }
