// Run: foundation_net_bench (VORLIND_WRK_SECONDS sets each wrk run's length, 5 by default).
// The wrk rows report requests per second and the 99th percentile latency as counters.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/event_loop.h"
#include "engine/foundation/net/http_server.h"
#include "engine/foundation/run_on_loop.h"

namespace {

// The same body from both servers.
const std::string kBody(64, 'v');

int wrkSeconds() {
    const char* env = std::getenv("VORLIND_WRK_SECONDS");
    int seconds = env != nullptr ? std::atoi(env) : 5;
    return seconds > 0 ? seconds : 5;
}

bool haveTool(const char* path) { return ::access(path, X_OK) == 0; }

// "1.23ms", "850.00us", "1.01s" in milliseconds.
double toMs(const std::string& text) {
    double value = std::atof(text.c_str());
    if (text.find("us") != std::string::npos) return value / 1000.0;
    if (text.find("ms") != std::string::npos) return value;
    if (text.find('s') != std::string::npos) return value * 1000.0;
    return value;
}

// Runs wrk against the URL and sets the counters; false when wrk failed.
bool runWrk(benchmark::State& state, const std::string& url) {
    std::string command =
        "wrk -t2 -c64 -d" + std::to_string(wrkSeconds()) + "s --latency " + url + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (::pclose(pipe) != 0) return false;
    std::size_t rps = out.find("Requests/sec:");
    std::size_t p99 = out.find(" 99%");
    if (rps == std::string::npos || p99 == std::string::npos) return false;
    state.counters["req_per_s"] = std::atof(out.c_str() + rps + 13);
    std::size_t start = out.find_first_not_of(' ', p99 + 4);
    state.counters["p99_ms"] = toMs(out.substr(start, out.find('\n', start) - start));
    std::size_t errors = out.find("Non-2xx");
    state.counters["non_2xx"] = errors == std::string::npos ? 0 : 1;
    return true;
}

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

void BM_WrkSmallRoute_Vorlind(benchmark::State& state) {
    if (!haveTool("/usr/bin/wrk")) {
        state.SkipWithError("wrk is not installed (scripts/install-deps.sh)");
        return;
    }
    player::EventLoop loop;
    std::thread runner([&] { loop.run(); });
    while (!loop.isRunning()) std::this_thread::yield();
    std::shared_ptr<player::net::ServerLoop> binding;
    std::unique_ptr<player::net::HttpServer> server;
    std::uint16_t port = 0;
    player::runOnLoopAndWait(
        loop,
        [&] {
            binding = player::net::ServerLoop::attach(loop.uvLoop());
            server = std::make_unique<player::net::HttpServer>(binding);
            server->get("/small",
                        [](const player::net::ResponsePtr& res, player::net::HttpRequest&) {
                            res->writeHeader("Content-Type", "text/plain").end(kBody);
                        });
            if (server->listen(0)) port = server->port();
        },
        std::chrono::seconds(10));
    bool ok = port != 0;
    for (auto _ : state) {
        if (ok) ok = runWrk(state, "http://127.0.0.1:" + std::to_string(port) + "/small");
    }
    if (!ok) state.SkipWithError("wrk run failed");
    player::runOnLoopAndWait(
        loop,
        [&] {
            server.reset();
            binding.reset();
        },
        std::chrono::seconds(10));
    loop.stop();
    runner.join();
}
BENCHMARK(BM_WrkSmallRoute_Vorlind)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_WrkSmallRoute_Nginx(benchmark::State& state) {
    if (!haveTool("/usr/bin/wrk") || !haveTool("/usr/sbin/nginx")) {
        state.SkipWithError("wrk or nginx is not installed (scripts/install-deps.sh)");
        return;
    }
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vorlind-nginx-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::uint16_t port = freePort();
    {
        // One worker, as the engine loop is one thread; no logging, keep-alive as ours.
        std::ofstream conf(dir / "nginx.conf");
        conf << "worker_processes 1;\npid " << (dir / "nginx.pid").string() << ";\nerror_log "
             << (dir / "error.log").string() << ";\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
             << "  client_body_temp_path " << dir.string() << ";\n"
             << "  proxy_temp_path " << dir.string() << ";\n"
             << "  fastcgi_temp_path " << dir.string() << ";\n"
             << "  uwsgi_temp_path " << dir.string() << ";\n"
             << "  scgi_temp_path " << dir.string() << ";\n"
             << "  server {\n    listen 127.0.0.1:" << port << ";\n"
             << "    location = /small { default_type text/plain; return 200 '" << kBody
             << "'; }\n  }\n}\n";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string conf = (dir / "nginx.conf").string();
        ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-g",
                "daemon off;", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Wait until it accepts connections.
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool ok = up;
    for (auto _ : state) {
        if (ok) ok = runWrk(state, "http://127.0.0.1:" + std::to_string(port) + "/small");
    }
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    if (!ok) state.SkipWithError(up ? "wrk run failed" : "nginx did not start");
}
BENCHMARK(BM_WrkSmallRoute_Nginx)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// A blocking WebSocket client that only opens the link and later discards what arrives.
class Subscriber {
public:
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
        for (int spins = 0; opened < 100 && spins < 100000; ++spins) uv_run(&loop, UV_RUN_NOWAIT);
        if (opened < 100) {
            state.SkipWithError("sockets did not open");
            return;
        }
        const std::string message(200, 'm');
        std::uint64_t count = 0;
        for (auto _ : state) {
            server.publish("mesh", message);
            if (++count % 64 == 0) {
                state.PauseTiming();
                for (auto& s : subscribers) s->drain();
                uv_run(&loop, UV_RUN_NOWAIT);
                state.ResumeTiming();
            }
        }
        state.SetItemsProcessed(state.iterations() * 100);
        subscribers.clear();
        server.close();
    }
    uv_run(&loop, UV_RUN_NOWAIT);
    uv_loop_close(&loop);
}
BENCHMARK(BM_Publish100);

}  // namespace
