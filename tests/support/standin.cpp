#include "tests/support/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/poll.h"

extern char** environ;

namespace vtest {
namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : fallback;
}

bool runQuiet(const std::string& command) {
    std::string full = command + " >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
}

// A file that cannot be opened gives an empty string, which makeTestTls takes as failure.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Monotonic, so a change of the wall clock cannot shorten or stretch a deadline. 2 s and 345678901
// ns give 2345.
long long monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

// `dir` and `name` end up between single quotes in shell commands, so neither may contain one. The
// paths in `out` are filled in before openssl runs and stay set when this returns false.
bool makeTestTls(const std::string& dir, const std::string& name, TestTls& out) {
    const std::string base = dir + "/" + name;
    out.caCertFile = base + "-ca.pem";
    out.serverCertFile = base + "-server.pem";
    out.serverKeyFile = base + "-server.key";
    const std::string caKey = base + "-ca.key";
    const std::string csr = base + "-server.csr";
    const std::string ext = base + "-server.ext";
    {
        // The stream lives only in this block, so the file is flushed and closed before openssl
        // reads it.
        std::ofstream e(ext);
        e << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=CA:FALSE\n"
             "keyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\n";
    }
    // A self-signed CA, then a server key with its signing request, then the certificate; the last
    // step needs the files of the first two, so && stops at the first failure. -nodes leaves the
    // keys unencrypted, which avoids a passphrase prompt.
    const bool ok =
        runQuiet("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name +
                 " test CA' -keyout '" + caKey + "' -out '" + out.caCertFile + "'") &&
        runQuiet("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout '" +
                 out.serverKeyFile + "' -out '" + csr + "'") &&
        runQuiet("openssl x509 -req -in '" + csr + "' -CA '" + out.caCertFile + "' -CAkey '" +
                 caKey + "' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" +
                 out.serverCertFile + "'");
    if (!ok) return false;
    out.caPem = readFile(out.caCertFile);
    return !out.caPem.empty();
}

Standin::Standin() : Standin(Options{}) {}

// Without the variable, __FILE__ is cut after its last slash: "/src/tests/support/standin.cpp"
// gives "/src/tests/support/../standin/" plus the name. With no slash at all, npos + 1 wraps to 0
// and the path is relative to the working directory.
std::string Standin::modulePath(const std::string& name) {
    const char* dir = std::getenv("VORLIND_SOURCE_DIR");
    if (dir && *dir) return std::string(dir) + "/tests/standin/" + name;
    const std::string here = __FILE__;
    return here.substr(0, here.rfind('/') + 1) + "../standin/" + name;
}

Standin::Options Standin::withModules(const std::vector<std::string>& names) {
    Options o;
    for (const auto& n : names) o.modules.push_back(modulePath(n));
    return o;
}

// Each early return leaves the ports at 0, so running() is false. The child may already exist by
// then; pid_ and stdinFd_ are set in that case, and the destructor still ends it.
Standin::Standin(const Options& options) {
    tls_ = !options.tlsCertFile.empty();
    // Outside ctest (a test binary started by hand) the script is found next to this file.
    const std::string here = __FILE__;
    const std::string beside = here.substr(0, here.rfind('/') + 1) + "../standin/standin.py";
    std::vector<std::string> argv = {envOr("VORLIND_PYTHON", "/usr/bin/python3"),
                                     envOr("VORLIND_STANDIN", beside.c_str())};
    if (tls_) {
        argv.insert(argv.end(),
                    {"--tls-cert", options.tlsCertFile, "--tls-key", options.tlsKeyFile});
    }
    for (const auto& m : options.modules) argv.insert(argv.end(), {"--module", m});
    argv.insert(argv.end(), options.args.begin(), options.args.end());

    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs the test starts. A stray copy of the
    // write end would stop the child from seeing end of file on its stdin.
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates do not inherit close-on-exec, so the child keeps the pipes as descriptors 0
    // and 1 only.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> cargv;
    // The pointers lead into the strings of argv, which must stay unchanged until the spawn is
    // done.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // posix_spawn returns the error number instead of setting errno, and it does not search PATH,
    // so the interpreter must be given as a path.
    const int rc = posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With out[1] still open here, read() would never report end of file after the child dies.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        // The value of pid_ is unspecified after a failed spawn; -1 keeps the destructor from
        // signalling or waiting for it.
        pid_ = -1;
        close(in[1]);
        close(out[0]);
        std::fprintf(stderr, "vtest::Standin: cannot start %s: %s\n", cargv[1], std::strerror(rc));
        return;
    }
    // The stand-in ends when this end closes, also when the test dies without cleaning up.
    stdinFd_ = in[1];

    std::string text;
    const long long deadline = monotonicMs() + 15000;
    int port = 0, controlPort = 0;
    // Polls in slices of 200 ms until both ports are known, the child closes its stdout, or 15 s
    // have passed.
    while ((port == 0 || controlPort == 0) && monotonicMs() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        const int n = poll(&p, 1, 200);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        char buf[256];
        const ssize_t got = read(out[0], buf, sizeof buf);
        if (got <= 0) break;
        text.append(buf, static_cast<size_t>(got));
        // The whole text is scanned again after each read, since one read may bring only some of
        // the lines. The ports may come in either order, and other words followed by a number are
        // passed over.
        std::istringstream lines(text);
        std::string word;
        int value = 0;
        while (lines >> word >> value) {
            if (word == "PORT") port = value;
            if (word == "CONTROL_PORT") controlPort = value;
        }
    }
    close(out[0]);
    if (port == 0 || controlPort == 0) {
        std::fprintf(stderr, "vtest::Standin: no ports from the stand-in (output: %s)\n",
                     text.c_str());
        return;
    }
    // Stored only once both are known, so running() vouches for the control port as well.
    port_ = port;
    controlPort_ = controlPort;
}

// Blocks until the child has exited; waitpid is repeated after a signal so that no zombie is left
// behind.
Standin::~Standin() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The host is the address that makeTestTls puts into its certificate, so a client's host check can
// match it. `pathAndQuery` is appended as it stands and needs its own leading slash.
std::string Standin::url(const std::string& pathAndQuery) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           pathAndQuery;
}

bool Standin::control(const char* method, const std::string& path, const std::string& body,
                      std::string& reply) const {
    reply.clear();
    if (controlPort_ <= 0) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A stand-in that stops answering fails the request instead of hanging the test.
    const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count(), 0};
    // The limit holds for each single send or recv, not for the whole call. kWaitLimit is cut to
    // whole seconds, and a result of 0 would mean no limit.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return false;
    }
    std::string req =
        std::string(method) + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < req.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return; otherwise SIGPIPE would end the test.
        const ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            close(fd);
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t split = all.find("\r\n\r\n");
    // Checked by position: in "HTTP/1.0 200 OK" the minor version is at offset 7 and " 200 " at 8
    // to 12. The order matters, since compare throws when its offset is past the end; the first
    // two tests ensure at least 11 characters.
    if (split == std::string::npos || all.compare(0, 7, "HTTP/1.") != 0 ||
        all.compare(8, 5, " 200 ") != 0)
        return false;
    reply = all.substr(split + 4);
    return true;
}

int Standin::addFault(const nlohmann::json& fault) {
    std::string reply;
    if (!control("POST", "/faults", fault.dump(), reply)) return 0;
    // With exceptions off, broken JSON becomes a discarded value. That is no object, so it gives
    // 0, as does a reply without "id".
    auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() ? j.value("id", 0) : 0;
}

// An unreadable reply and a failed call both give a discarded value, so is_discarded() covers the
// two.
nlohmann::json Standin::post(const std::string& path, const nlohmann::json& body) const {
    std::string reply;
    if (!control("POST", path, body.dump(), reply)) return nlohmann::json::value_t::discarded;
    return nlohmann::json::parse(reply, nullptr, false);
}

bool Standin::clearFaults() {
    std::string reply;
    return control("DELETE", "/faults", "", reply);
}

bool Standin::openGate(const std::string& name) {
    std::string reply;
    return control("POST", "/gates/" + name, "", reply);
}

bool Standin::reset() {
    // Replies still draining from an earlier test would blur counters and concurrency.
    const long long deadline = monotonicMs() + 5000;
    // A failed stats() gives an empty object whose "active" reads 0, so the wait ends at once and
    // the POST below reports the failure. The reset is also sent when the 5 s run out.
    while (monotonicMs() < deadline) {
        auto s = stats();
        if (!s.is_object() || s.value("active", 0) == 0) break;
        usleep(5000);
    }
    std::string reply;
    return control("POST", "/reset", "", reply);
}

// A failed call looks like an empty log, so callers can loop without a check but cannot tell the
// two apart.
nlohmann::json Standin::requestLog() const {
    std::string reply;
    if (!control("GET", "/log", "", reply)) return nlohmann::json::array();
    auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
}

nlohmann::json Standin::stats() const {
    std::string reply;
    if (!control("GET", "/stats", "", reply)) return nlohmann::json::object();
    auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
}

// The first match wins when a header is repeated, and a header with an empty value looks the same
// as an absent one.
std::string Standin::header(const nlohmann::json& entry, const std::string& name) {
    if (!entry.is_object() || !entry.contains("headers")) return {};
    for (const auto& pair : entry["headers"]) {
        if (pair.size() == 2 && strcasecmp(pair[0].get<std::string>().c_str(), name.c_str()) == 0) {
            return pair[1].get<std::string>();
        }
    }
    return {};
}

}  // namespace vtest
