#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vtest {

// Files of a throw-away certificate authority and of a server certificate it signed for
// 127.0.0.1 and "localhost", made with the openssl command-line tool.
struct TestTls {
    std::string caCertFile;
    std::string caPem;  // the CA certificate's text, to hand to a client as trusted
    std::string serverCertFile;
    std::string serverKeyFile;
};

// Makes a new CA and server certificate in `dir` (file names start with `name`).
// False when openssl failed.
bool makeTestTls(const std::string& dir, const std::string& name, TestTls& out);

// The loopback HTTP stand-in (tests/standin/standin.py) as a child process of the test.
// Starts it in the constructor, reads the ports it chose, and kills it in the destructor.
// The control calls talk to its separate control port, so they never show in its
// request log or counters. One thread at a time.
class Standin {
public:
    struct Options {
        std::string tlsCertFile;  // with the key: serve HTTPS
        std::string tlsKeyFile;
        std::vector<std::string> modules;  // extra route modules (register(standin))
        std::vector<std::string> args;     // further command-line arguments
    };

    Standin();
    explicit Standin(const Options& options);
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    int controlPort() const { return controlPort_; }

    // "http://127.0.0.1:<port>" (https with TLS) followed by `pathAndQuery`.
    std::string url(const std::string& pathAndQuery) const;

    // Adds a fault (see standin.py: match, status, stall_ms, stall_body_ms, throttle,
    // drop_at, ignore_range, no_accept_ranges, times); returns its id, 0 on failure.
    int addFault(const nlohmann::json& fault);
    bool clearFaults();
    // Lets the replies held with "gate=<name>" go on; later ones pass at once.
    bool openGate(const std::string& name);
    // Waits (up to 5 s) for replies still in progress to end, then clears faults, the
    // request log and the counters.
    bool reset();
    // POSTs `body` to a control path (such as "/plex/library"); the parsed reply, or a
    // discarded value when the call failed.
    nlohmann::json post(const std::string& path, const nlohmann::json& body) const;
    // Every request so far: method, path, query, target, headers ([name, value] pairs),
    // body, status, bytes_sent, done, dropped, and client_port (one per connection).
    nlohmann::json requestLog() const;
    // requests, bytes_sent, active, max_active.
    nlohmann::json stats() const;

    // The value of header `name` (any case) in one log entry, empty when absent.
    static std::string header(const nlohmann::json& entry, const std::string& name);

    // Options that load the stand-in's own route modules (tests/standin/<name>), in order.
    static Options withModules(const std::vector<std::string>& names);
    // The path of tests/standin/<name>, in the source tree ctest names, or beside this file.
    static std::string modulePath(const std::string& name);

private:
    bool control(const char* method, const std::string& path, const std::string& body,
                 std::string& reply) const;

    pid_t pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    int controlPort_ = 0;
    bool tls_ = false;
};

}  // namespace vtest
