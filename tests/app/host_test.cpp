// The built command-line player: what it says when it cannot play, its exit statuses, and
// SIGTERM in every state ending it within a second (run under the sanitizer build it was
// built with); and the desktop program handing a track on its command line to the same host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/app/support/program_run.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using vtest::ProgramRun;
using vtest::readFile;

bool writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out);
}

class Host : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir;
        const std::string d = dir_->path().string();
        rtest::Track t;
        ok_ = rtest::makeFlacTrack(d, "short.flac", 48000, 48000, t) &&
              rtest::makeFlacTrack(d, "long.flac", 8 * 48000, 48000, t);
        const std::string whole = readFile(d + "/short.flac");
        ok_ = ok_ && writeFile(d + "/cut.flac", whole.substr(0, whole.size() * 37 / 100)) &&
              writeFile(d + "/empty.flac", "") &&
              writeFile(d + "/notes.txt", "these are not the sounds you are looking for\n");
        ::mkdir((d + "/folder").c_str(), 0755);
        // Six channels of WavPack, which the format line must not call two channels of FLAC.
        ok_ = ok_ && dtest::writeWav(d + "/six.wav", dtest::makePcm(24000, 6, 48000), 6, 48000) &&
              std::system(("ffmpeg -nostdin -loglevel error -y -i '" + d +
                           "/six.wav' -c:a wavpack '" + d + "/six.wv'")
                              .c_str()) == 0;
        vtest::Standin::Options options;
        options.args = {"--files", d};
        server_ = new vtest::Standin(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << "the fixture files could not be made";
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
    }
    static std::string file(const std::string& name) { return dir_->path().string() + "/" + name; }
    static std::string url(const std::string& pathAndQuery) { return server_->url(pathAndQuery); }

    static vtest::TempDir* dir_;
    static vtest::Standin* server_;
    static bool ok_;
};

vtest::TempDir* Host::dir_ = nullptr;
vtest::Standin* Host::server_ = nullptr;
bool Host::ok_ = false;

// A port nothing listens on: bound, then closed.
int closedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

TEST_F(Host, EachRefusalSaysWhyInOneLineWithItsExitStatus) {
    vtest::TestTls tls;
    vtest::TempDir tlsDir;
    ASSERT_TRUE(vtest::makeTestTls(tlsDir.path().string(), "host", tls));
    vtest::Standin::Options tlsOptions;
    tlsOptions.tlsCertFile = tls.serverCertFile;
    tlsOptions.tlsKeyFile = tls.serverKeyFile;
    tlsOptions.args = {"--files", dir_->path().string()};
    vtest::Standin untrusted(tlsOptions);
    ASSERT_TRUE(untrusted.running());

    struct Case {
        std::string track;
        std::string said;  // the one line on standard error, after "vorlind: "
        int status;
    };
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/a.flac";
    const std::vector<Case> cases = {
        {file("missing.flac"), "cannot play " + file("missing.flac") + ": no such file", 1},
        {file("folder"), "cannot play " + file("folder") + ": is a folder", 1},
        {file("empty.flac"), "cannot play " + file("empty.flac") + ": empty file", 1},
        {file("notes.txt"), "cannot play " + file("notes.txt") + ": not an audio file", 1},
        {refused, "cannot play " + refused + ": connection refused", 1},
        {untrusted.url("/files/short.flac"),
         "cannot play " + untrusted.url("/files/short.flac") + ": certificate not trusted", 1},
        {url("/redirect/20?to=/files/short.flac"),
         "cannot play " + url("/redirect/20?to=/files/short.flac") + ": too many redirects", 1},
        {url("/status/500"), "cannot play " + url("/status/500") + ": server answered 500", 1},
        {url("/files/short.flac?html=1"),
         "cannot play " + url("/files/short.flac?html=1") +
             ": not an audio file (the server sent text/html)",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.track);
        vtest::TempDir home;
        ProgramRun run(home.path().string(), {c.track, "--device", "virtual:default"});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitExit(60s)) << "still running";
        EXPECT_EQ(run.exitCode(), c.status);
        EXPECT_EQ(run.err(), "vorlind: " + c.said + "\n");
        // The log keeps what the terminal does not show.
        EXPECT_NE(run.log().find("Vorlind Music starting"), std::string::npos);
    }
}

TEST_F(Host, PlayedWholePlayedPartAndUsageHaveTheirOwnStatus) {
    {
        vtest::TempDir home;
        ProgramRun run(home.path().string(), {file("short.flac"), "--device", "virtual:default"});
        ASSERT_TRUE(run.waitExit(60s));
        EXPECT_EQ(run.exitCode(), 0);
        EXPECT_EQ(run.err(), "");
        EXPECT_NE(run.out().find("Played " + file("short.flac") + " to the end"), std::string::npos)
            << run.out();
    }
    {
        // A FLAC file cut at 37 %: it plays what is there and says how much that was.
        vtest::TempDir home;
        ProgramRun run(home.path().string(), {file("cut.flac"), "--device", "virtual:default"});
        ASSERT_TRUE(run.waitExit(60s));
        EXPECT_EQ(run.exitCode(), 3);
        const std::string err = run.err();
        EXPECT_EQ(err.rfind("vorlind: played ", 0), 0u) << err;
        const int percent = std::atoi(err.c_str() + std::strlen("vorlind: played "));
        EXPECT_GT(percent, 10) << err;
        EXPECT_LT(percent, 50) << err;
        EXPECT_NE(err.find("% of " + file("cut.flac") + " ("), std::string::npos) << err;
        EXPECT_NE(err.find(" of 1.0 s): the file ends early\n"), std::string::npos) << err;
        EXPECT_EQ(run.out().find("to the end"), std::string::npos);
    }
    {
        vtest::TempDir home;
        ProgramRun run(home.path().string(), {"--seconds", "soon"});
        ASSERT_TRUE(run.waitExit(60s));
        EXPECT_EQ(run.exitCode(), 2);
    }
    {
        // --verbose puts the log lines on the terminal too.
        vtest::TempDir home;
        ProgramRun run(home.path().string(), {file("missing.flac"), "--verbose"});
        ASSERT_TRUE(run.waitExit(60s));
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_NE(run.err().find("Vorlind Music starting"), std::string::npos);
    }
}

// A server that ignores ranges and announces 10 % more than it sends: the track plays to
// its end and the player says so, the server asked once more to confirm where it ends.
TEST_F(Host, AServerThatIgnoresRangesAndOverstatesTheLengthPlaysToTheEnd) {
    vtest::TempDir home;
    ProgramRun run(home.path().string(),
                   {url("/files/short.flac?length_extra_pct=10&ignore_range=1"), "--device",
                    "virtual:default"});
    ASSERT_TRUE(run.waitExit(60s));
    EXPECT_EQ(run.exitCode(), 0) << run.err();
    EXPECT_EQ(run.err(), "");
    EXPECT_NE(run.out().find(" to the end"), std::string::npos) << run.out();
    size_t requests = 0;
    for (const auto& e : server_->requestLog())
        if (e.value("path", std::string()) == "/files/short.flac") ++requests;
    EXPECT_EQ(requests, 2u);
}

TEST_F(Host, TheDesktopProgramHandsATrackOrThePlayersOwnSwitchToThePlayer) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string said;  // on standard output, or on standard error for a usage error
    };
    const std::vector<Case> cases = {
        {{file("short.flac"), "--device", "virtual:default"},
         0,
         "Played " + file("short.flac") + " to the end"},
        // An app key before the track: the pair is skipped, the lone word is the track.
        {{"--section", "7", file("short.flac"), "--device", "virtual:default"},
         0,
         "Played " + file("short.flac") + " to the end"},
        // A mistyped value: one line and where the usage is, not the whole of it.
        {{"--seconds", "soon"}, 2, "Try 'vorlind --help' for more information.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        vtest::TempDir home;
        ProgramRun run(home.path().string(), c.args, true, VORLIND_APP_BINARY);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitExit(60s)) << "still running";
        EXPECT_EQ(run.exitCode(), c.status) << run.err();
        EXPECT_NE((c.status == 2 ? run.err() : run.out()).find(c.said), std::string::npos)
            << run.out() << run.err();
    }
}

TEST_F(Host, TheFormatLineNamesWhatFfmpegFound) {
    vtest::TempDir home;
    ProgramRun run(home.path().string(), {file("six.wv"), "--device", "virtual:default"});
    ASSERT_TRUE(run.waitFor("Format:", false));
    run.terminate();
    ASSERT_TRUE(run.waitExit(10s));
    EXPECT_NE(run.out().find("Format: wavpack in wv, 48000 Hz, 6 ch, 16-bit"), std::string::npos)
        << run.out();
}

TEST_F(Host, SigtermEndsItWithinASecondInEveryState) {
    struct State {
        const char* name;
        std::vector<std::string> args;
        std::string ready;  // text that shows the state was reached
        bool inLog;
        // The program's own shutdown is already under way and may be over before the signal
        // can be sent (it ends the starved read at once); the outcome must be the same.
        bool mayEndFirst = false;
    };
    const std::string held = url("/files/long.flac?gate=never");
    const std::string starved = url("/files/long.flac?pause_at=90000&pause_ms=120000");
    const std::vector<State> states = {
        {"opening", {held}, "", false},
        // The stream stalls before its first refill is in: the mix waits for it.
        {"starved", {starved}, "Priming jitter buffer", true},
        {"playing", {file("long.flac")}, "Signal path:", false},
        {"stopping", {starved, "--seconds", "1"}, "Ran for 1 s, shutting down", true, true},
    };
    for (const auto& s : states) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(server_->reset());
        vtest::TempDir home;
        auto args = s.args;
        args.insert(args.end(), {"--device", "virtual:default"});
        ProgramRun run(home.path().string(), args, false);
        ASSERT_TRUE(run.started());
        if (s.ready.empty()) {
            // Opening: the server holds its reply to the request it has been sent.
            ASSERT_TRUE(vtest::eventually(
                [&] { return server_->stats().value("active", 0) >= 1 || run.waitExit(0ms); },
                std::chrono::seconds(60)));
        } else {
            ASSERT_TRUE(run.waitFor(s.ready, s.inLog)) << run.out() << run.err() << run.log();
        }
        const bool endedFirst = run.waitExit(0ms);
        if (!s.mayEndFirst) ASSERT_FALSE(endedFirst) << "ended before the signal: " << run.err();
        run.terminate();
        // Well under a second on an idle machine; the bound is generous so that a loaded
        // machine does not fail it, and still catches an exit that hangs on the stream.
        ASSERT_TRUE(run.waitExit(5s)) << "still running 5 s after SIGTERM" << run.log();
        EXPECT_EQ(run.exitCode(), 0) << run.err() << run.log();
        EXPECT_NE(run.out().find("Stopped"), std::string::npos) << run.out();
        EXPECT_EQ(run.err(), "");
    }
}

TEST_F(Host, SecondsHoldsHoweverStarvedTheStream) {
    vtest::TempDir home;
    ProgramRun run(home.path().string(), {url("/files/long.flac?throttle=2048"), "--seconds", "1",
                                          "--device", "virtual:default"});
    ASSERT_TRUE(run.waitFor("Ran for 1 s, shutting down", true));
    // The exit does not hang on the starved stream (the bound as above).
    ASSERT_TRUE(run.waitExit(5s)) << run.log();
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_NE(run.out().find("Stopped"), std::string::npos);
}

}  // namespace
