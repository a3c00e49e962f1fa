#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/ovra/ovra_receiver.h"
#include "tests/engine/session/session_room.h"
#include "tests/support/child_process.h"
#include "tests/support/heard_offsets.h"
#include "tests/support/poll.h"
#include "tests/support/switched_namespaces.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

using stest::Room;

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string summary(const std::vector<double>& v) {
    if (v.empty()) return "none";
    std::vector<double> s = v;
    std::sort(s.begin(), s.end());
    char text[160];
    std::snprintf(text, sizeof text, "n=%zu min=%+.3f med=%+.3f max=%+.3f |p95|=%.3f ms", s.size(),
                  s.front(), s[s.size() / 2], s.back(), vtest::absQuantile(v, 0.95));
    return text;
}

}  // namespace

// Two rooms on two hosts (network namespaces on one switch), both devices clocked by the
// host's monotonic clock: A plays music and sends it to B. What B's listener hears lies
// where A's hears it, once B has locked; and A's own output never breaks while B is added
// and removed ten times.
TEST(SessionRooms, RemoteRoomPlaysInTimeAndRoutingNeverBreaksTheLocalRoom) {
    vtest::SwitchedNamespaces net(2, "10.183.0.", "i83");
    if (!net.ok()) {
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n");
        std::exit(77);
    }
    vtest::TempDir dir;
    const std::string track = stest::makeNoiseFlac(dir, 60);
    ASSERT_FALSE(track.empty());
    const std::vector<float> source = stest::decodeMono(track);
    ASSERT_FALSE(source.empty());
    Room a(net.name(0), net.address(0)), b(net.name(1), net.address(1));
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_TRUE(a.s().startQuorvane("room-a"));
    EXPECT_TRUE(b.s().startQuorvane("room-b"));
    ASSERT_TRUE(
        vtest::eventually([&] { return a.s().isQuorvaneRunning() && b.s().isQuorvaneRunning(); }));
    const std::string A = a.uuid(), B = b.uuid();
    // A's speaker list while the two find each other, until B is listed: every name shown is
    // a name, this node's by the same rule as the other's. (The peer table may know B a
    // moment before the list shows it.)
    std::set<std::string> namesOfB;
    std::string nameOfA;
    ASSERT_TRUE(vtest::eventually([&] {
        bool listed = false;
        for (const auto& s : a.s().getMeshSpeakers()) {
            if (s.uuid == A) nameOfA = s.name;
            if (s.uuid == B) {
                namesOfB.insert(s.name);
                listed = true;
            }
        }
        return listed && a.knows(B) && b.knows(A);
    }));
    EXPECT_EQ(nameOfA, "Room A");
    EXPECT_EQ(namesOfB, (std::set<std::string>{"Room B"}));

    ASSERT_TRUE(a.s().playLocalQueue({track}, 0));
    ASSERT_TRUE(vtest::eventually([&] { return !std::isnan(a.heard().firstSoundSeconds()); }));
    a.s().setMeshSinks({A, B});
    const double chosen = steadySeconds();
    ASSERT_TRUE(vtest::eventually(
        [&] { return b.receiverState() == player::OvraReceiver::State::Locked; }));
    const double locked = steadySeconds();
    ASSERT_TRUE(a.playFor(8));
    const double settledEnd = steadySeconds();

    // Ten routing changes: B removed and added again, 0.6 s apart.
    for (int i = 0; i < 10; ++i) {
        a.s().setMeshSinks(i % 2 == 0 ? std::vector<std::string>{A}
                                      : std::vector<std::string>{A, B});
        ASSERT_TRUE(a.playFor(0.6));
    }
    ASSERT_TRUE(a.playFor(3));
    const double end = steadySeconds();

    // A pauses and resumes: B falls silent and comes back with it.
    ASSERT_TRUE(vtest::eventually(
        [&] { return b.receiverState() == player::OvraReceiver::State::Locked; }));
    ASSERT_TRUE(a.playFor(2));
    a.s().pause();
    ASSERT_TRUE(a.playFor(1.5));
    const double resumed = steadySeconds();
    a.s().playPause();
    ASSERT_TRUE(a.playFor(3));

    const vtest::HeardCapture ha = a.heard(), hb = b.heard();
    const double bFirst = hb.firstSoundSeconds();
    ASSERT_FALSE(std::isnan(bFirst));
    std::fprintf(stderr, "B first sound %.3f s after chosen, locked after %.3f s\n",
                 bFirst - chosen, locked - chosen);
    const auto early = vtest::heardOffsets(ha, hb, bFirst + 0.05, bFirst + 1.05, 0.05, 200);
    std::fprintf(stderr, "B-A first second: %s\n", summary(early).c_str());
    const auto settled = vtest::heardOffsets(ha, hb, locked + 2, settledEnd, 0.25, 200);
    std::fprintf(stderr, "B-A settled: %s\n", summary(settled).c_str());
    for (size_t i = 0; i < settled.size(); i += 4) std::fprintf(stderr, "%+.3f ", settled[i]);
    std::fprintf(stderr, "\n");
    auto receiver = b.s().ovraReceiver();
    if (receiver) {
        const auto st = receiver->getStats();
        std::fprintf(stderr, "B ratio ppm %.1f err %.3f ms\n", st.ppm, st.delayErrorMs);
    }
    // B's pitch over its first audible second, against A's.
    auto driftPpm = [&](double at) { return vtest::heardPitchPpm(ha, hb, at + 0.05, at + 1.05); };
    const double startDrift = driftPpm(bFirst);
    const double bResumed = hb.firstSoundSeconds(0.01f, resumed);
    ASSERT_FALSE(std::isnan(bResumed));
    const auto afterResume =
        vtest::heardOffsets(ha, hb, bResumed + 0.05, bResumed + 1.05, 0.05, 200);
    const double resumeDrift = driftPpm(bResumed);
    std::fprintf(stderr, "B-A after resume: %s; pitch %+.1f ppm at start, %+.1f at resume\n",
                 summary(afterResume).c_str(), startDrift, resumeDrift);
    EXPECT_LT(vtest::absQuantile(early, 0.5), 0.5);
    EXPECT_LT(vtest::absQuantile(settled, 0.5), 0.5);
    EXPECT_LT(vtest::absQuantile(settled, 0.9), 2.0);
    EXPECT_LT(vtest::absQuantile(afterResume, 0.5), 0.5);
    // A receiver that catches up after a start or a resume plays about 9,000 ppm off for a
    // second or more; a stalled render thread on a loaded machine leaves a few hundred ppm
    // that the loop then trims. The rooms benchmark measures how close it comes on a machine
    // of its own.
    EXPECT_LT(std::fabs(startDrift), 1000.0);
    EXPECT_LT(std::fabs(resumeDrift), 1000.0);

    // A's own output against the music: one offset throughout, no gap, no repeat.
    const double aFirst = ha.firstSoundSeconds();
    const auto found = vtest::musicBreaks(ha, source, aFirst + 0.2, end - 0.2);
    const auto& breaks = found.breaks;
    for (size_t i = 0; i < std::min<size_t>(breaks.size(), 5); ++i)
        std::fprintf(stderr, "A break at %.3f s: %+lld frames\n", found.secondsOf(ha, breaks[i]),
                     static_cast<long long>(breaks[i].frames));
    EXPECT_TRUE(breaks.empty());
}

namespace {

// Runs of 1 ms or more of digital silence in [from, to) of a capture (a lost packet left as
// zeros is about 4 ms of them; music never is).
int silentRuns(const vtest::HeardCapture& c, double from, double to) {
    const double f0 = std::max(0.0, c.frameAt(from)), f1 = c.frameAt(to);
    if (std::isnan(f0) || std::isnan(f1)) return -1;
    int runs = 0;
    size_t quiet = 0;
    for (size_t i = static_cast<size_t>(f0); i < std::min(c.mono.size(), static_cast<size_t>(f1));
         ++i) {
        quiet = std::fabs(c.mono[i]) < 1e-4f ? quiet + 1 : 0;
        if (quiet == c.rate / 1000) ++runs;
    }
    return runs;
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// B on a link that delays 10 ms each way with 2 ms of jitter and loses 1 % of what reaches
// it, its card 80 ppm slow and A's 50 ppm fast: B plays where A's listener hears the music
// (the link's delay is measured, not taken for the listener's), and no loss is a hole of
// silence; removed and added again 2.5 s later, it comes back in time as well. Judged by
// what the two virtual devices played.
TEST(SessionRooms, RemoteRoomBehindADelayingLossyLinkPlaysInTimeWithoutHoles) {
    if (!have("vde_switch") || !have("wirefilter") || !have("nft")) {
        std::fprintf(stderr, "vde2 and nftables are needed (scripts/install-deps.sh)\n");
        std::exit(77);
    }
    vtest::SwitchedNamespaces net(2, "10.187.0.", "i87");
    if (!net.ok()) {
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n");
        std::exit(77);
    }
    vtest::TempDir dir;
    ASSERT_TRUE(net.delayLink(1, "10+2", dir.path().string()));
    ASSERT_TRUE(net.dropIncomingUdp(1, 10));
    const std::string track = stest::makeNoiseFlac(dir, 40);
    ASSERT_FALSE(track.empty());
    auto setup = [&](int i, double ppm) {
        stest::RoomSetup s;
        s.ns = net.name(i);
        s.address = net.address(i);
        s.clockPpm = ppm;
        return s;
    };
    Room a(setup(0, +50)), b(setup(1, -80));
    ASSERT_TRUE(a.ok && b.ok);
    // Holes here are to come from the link's losses only: a live buffer of 400 ms also
    // rides out the moments a loaded sanitizer run holds the sender or the link's relay
    // (150 ms stalls upstream were seen), which no resend can mend.
    b.s().updateOvraBufferMs(400);
    EXPECT_TRUE(a.s().startQuorvane("room-a"));
    EXPECT_TRUE(b.s().startQuorvane("room-b"));
    const std::string A = a.uuid(), B = b.uuid();
    ASSERT_TRUE(vtest::eventually([&] { return a.knows(B) && b.knows(A); }, 60s));
    ASSERT_TRUE(a.s().playLocalQueue({track}, 0));
    ASSERT_TRUE(vtest::eventually([&] { return !std::isnan(a.heard().firstSoundSeconds()); }));
    a.s().setMeshSinks({A, B});
    ASSERT_TRUE(vtest::eventually(
        [&] { return b.receiverState() == player::OvraReceiver::State::Locked; }, 60s));
    const double locked = steadySeconds();
    ASSERT_TRUE(a.playFor(6));
    const double end = steadySeconds();
    // B removed, and added again 2.5 s later: it comes back and lines up as a fresh one does.
    a.s().setMeshSinks({A});
    ASSERT_TRUE(a.playFor(2.5));
    const double readded = steadySeconds();
    a.s().setMeshSinks({A, B});
    ASSERT_TRUE(a.playFor(7));
    const double readdEnd = steadySeconds();

    const vtest::HeardCapture ha = a.heard(), hb = b.heard();
    const double back = hb.firstSoundSeconds(0.01f, readded);
    ASSERT_FALSE(std::isnan(back)) << "B silent after it was added again";
    const auto again = vtest::heardOffsets(ha, hb, back + 1, readdEnd, 0.25, 200);
    std::fprintf(stderr, "B sounds %.2f s after it was added again; B-A from a second later: %s\n",
                 back - readded, summary(again).c_str());
    ASSERT_GE(again.size(), 8u);
    EXPECT_LT(vtest::absQuantile(again, 0.5), 3.0);
    EXPECT_EQ(silentRuns(hb, back + 1, readdEnd), 0) << "a hole of silence after the re-add";

    const auto offsets = vtest::heardOffsets(ha, hb, locked + 1, end, 0.25, 200);
    std::fprintf(stderr, "B-A behind the delaying link: %s\n", summary(offsets).c_str());
    ASSERT_GE(offsets.size(), 8u);
    // Timed at arrival, B would sound the link's 10 ms late throughout. (How close it comes
    // is the rooms benchmark's to measure: under a loaded sanitizer run the round trips are
    // timed less well.)
    EXPECT_LT(vtest::absQuantile(offsets, 0.5), 3.0);
    EXPECT_EQ(silentRuns(hb, locked + 1, end), 0) << "a lost packet left a hole of silence";
}

namespace {

// What a room in a process of its own is told (VORLIND_ROOM_CHILD: "<address> <capture>").
constexpr const char* kChildRoom = "VORLIND_ROOM_CHILD";

}  // namespace

// A room in a process of its own, in the namespace it was started in, driven one line at a
// time by the test that started it: "knows <uuid>", "state", and "quit" (which writes its
// capture). Only run as a child of RemoteRoomOnAClockOfItsOwnPlaysInTime.
TEST(SessionRooms, RoomOfItsOwnProcess) {
    const char* told = std::getenv(kChildRoom);
    if (told == nullptr) GTEST_SKIP() << "only run as the child of a rooms test";
    std::istringstream words(told);
    stest::RoomSetup setup;
    std::string capture;
    words >> setup.address >> capture;
    FILE* answers = ::fdopen(3, "w");
    ASSERT_NE(answers, nullptr);
    Room room(setup);
    ASSERT_TRUE(room.ok);
    ASSERT_TRUE(room.s().startQuorvane("room-b"));
    ASSERT_TRUE(vtest::eventually([&] { return !room.uuid().empty(); }));
    std::fprintf(answers, "uuid %s\n", room.uuid().c_str());
    std::fflush(answers);
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream command(line);
        std::string verb, other;
        command >> verb >> other;
        if (verb == "quit") break;
        const bool yes = verb == "knows"
                             ? room.knows(other)
                             : room.receiverState() == player::OvraReceiver::State::Locked;
        std::fprintf(answers, "%s\n", yes ? "yes" : "no");
        std::fflush(answers);
    }
    const bool written = vtest::writeHeardCapture(capture, room.heard());
    std::fprintf(answers, "%s\n", written ? "bye" : "unwritten");
    std::fclose(answers);
    EXPECT_TRUE(written);
}

// B on a host whose monotonic clock is three hours ahead of A's and runs 100 ppm fast (its
// process under the preloaded clock shim; its card, clocked by that clock, 100 ppm fast too):
// what B's listener hears still lies where A's hears it once B has locked, within the bound
// of the rooms on one clock. B's deadlines, stamped on its own clock, are laid back on A's.
TEST(SessionRooms, RemoteRoomOnAClockOfItsOwnPlaysInTime) {
    constexpr int kOffsetS = 3 * 3600, kPpm = 100;
    vtest::SwitchedNamespaces net(2, "10.186.0.", "i86");
    if (!net.ok()) {
        std::fprintf(stderr, "cannot create network namespaces here (needs root and ip)\n");
        std::exit(77);
    }
    vtest::TempDir dir;
    const std::string track = stest::makeNoiseFlac(dir, 30);
    ASSERT_FALSE(track.empty());
    Room a(net.name(0), net.address(0));
    ASSERT_TRUE(a.ok);
    const std::string capture = dir.file("room-b.wav");
    vtest::ChildProcess b(
        {"ip", "netns", "exec", net.name(1), "env", "LD_PRELOAD=" VORLIND_CLOCK_SHIM,
         "VORLIND_TEST_CLOCK_OFFSET_S=" + std::to_string(kOffsetS),
         "VORLIND_TEST_CLOCK_PPM=" + std::to_string(kPpm),
         std::string(kChildRoom) + "=" + net.address(1) + " " + capture,
         std::filesystem::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=SessionRooms.RoomOfItsOwnProcess"},
        {});
    ASSERT_TRUE(b.running());
    const std::string hello = b.line();
    ASSERT_EQ(hello.rfind("uuid ", 0), 0u) << hello;
    const std::string B = hello.substr(5);
    EXPECT_TRUE(a.s().startQuorvane("room-a"));
    ASSERT_TRUE(vtest::eventually([&] { return !a.uuid().empty(); }));
    const std::string A = a.uuid();
    ASSERT_TRUE(vtest::eventually([&] { return a.knows(B) && b.ask("knows " + A) == "yes"; }, 60s));
    ASSERT_TRUE(a.s().playLocalQueue({track}, 0));
    ASSERT_TRUE(vtest::eventually([&] { return !std::isnan(a.heard().firstSoundSeconds()); }));
    a.s().setMeshSinks({A, B});
    ASSERT_TRUE(vtest::eventually([&] { return b.ask("state") == "yes"; }, 60s));
    const double locked = steadySeconds();
    ASSERT_TRUE(a.playFor(8));
    const double end = steadySeconds();
    ASSERT_EQ(b.ask("quit"), "bye");
    ASSERT_EQ(b.wait(), 0);

    const vtest::HeardCapture ha = a.heard();
    vtest::HeardCapture hb;
    ASSERT_TRUE(vtest::readHeardCapture(capture, hb));
    for (auto& block : hb.blocks)
        block.dueNs = static_cast<int64_t>(std::llround(
            (static_cast<long double>(block.dueNs) - kOffsetS * 1e9L) / (1 + kPpm * 1e-6L)));
    const auto settled = vtest::heardOffsets(ha, hb, locked + 2, end, 0.25, 200);
    std::fprintf(stderr, "B-A, B's clock 3 h ahead and 100 ppm fast: %s\n",
                 summary(settled).c_str());
    ASSERT_GE(settled.size(), 8u);
    EXPECT_LT(vtest::absQuantile(settled, 0.5), 0.5);
    EXPECT_LT(vtest::absQuantile(settled, 0.9), 2.0);
}
