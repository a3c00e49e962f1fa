#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/models/mesh_arbiter.h"

namespace {

using Arbiter = vorlind::MeshNowPlayingArbiter;

// The arbiter's world, scripted: the sender's metadata, the local play state (with the
// display owner the previous tick's output gave it), the clock and the jobs it asked for.
struct ScriptedHost final : Arbiter::Host {
    std::optional<vorlind::OvraMetadata> metadata;
    Arbiter::LocalState local;
    int64_t now = 100000;
    int fetches = 0;
    int releases = 0;

    std::optional<vorlind::OvraMetadata> ovraMetadata() override { return metadata; }
    Arbiter::LocalState localState() override { return local; }
    int64_t nowMs() override { return now; }
    void startFetch() override { ++fetches; }
    void startRelease() override { ++releases; }
};

vorlind::OvraMetadata sender(uint8_t state, uint32_t positionMs, const char* track = "t1",
                             uint32_t durationMs = 200000) {
    vorlind::OvraMetadata m;
    m.source = "node";
    m.trackId = track;
    m.title = "Remote";
    m.artist = "Far";
    m.album = "Away";
    m.thumb = "/thumb";
    m.queueSource = "srv";
    m.positionMs = positionMs;
    m.durationMs = durationMs;
    m.playbackState = state;
    return m;
}

struct Rig {
    ScriptedHost host;
    std::shared_ptr<vorlind::MeshFetchSlot> slot = std::make_shared<vorlind::MeshFetchSlot>();
    Arbiter arbiter{host, slot};
    // One tick at `at`; the model applies the display owner before the next.
    Arbiter::Output tick(int64_t at) {
        host.now = at;
        Arbiter::Output out = arbiter.tick();
        host.local.meshOwnsDisplay = out.owns;
        return out;
    }
};

// Who owns the display, by the local and the sender's play state, after the 600 ms wait.
TEST(MeshArbiter, TheLocalTrackComesFirst) {
    struct Case {
        bool playing, paused;
        uint8_t senderState;
        bool senderOwns;
    };
    const std::vector<Case> cases = {
        {true, false, 2, false}, {true, false, 1, false},  {true, false, 3, false},
        {true, true, 2, true},   {true, true, 4, true},    {true, true, 3, false},
        {true, true, 1, false},  {false, false, 1, false}, {false, false, 3, true},
        {false, false, 0, true}, {false, false, 2, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.host.local = {c.playing, c.paused, false};
        rig.host.metadata = sender(c.senderState, 0);
        EXPECT_FALSE(rig.tick(100000).owns);
        EXPECT_FALSE(rig.tick(100599).owns);  // still waiting
        EXPECT_EQ(rig.tick(100600).owns, c.senderOwns)
            << c.playing << c.paused << int(c.senderState);
    }
}

TEST(MeshArbiter, TakingAndLosingTheDisplayMarksTheTrackChange) {
    Rig rig;
    rig.host.metadata = sender(2, 5000);
    const Arbiter::Output wait = rig.tick(100000);
    EXPECT_FALSE(wait.trackChanged);
    const Arbiter::Output take = rig.tick(100600);
    EXPECT_TRUE(take.owns);
    EXPECT_TRUE(take.trackChanged);
    EXPECT_TRUE(take.meshTrackChanged);
    EXPECT_EQ(take.trackKey, "node:t1");
    EXPECT_EQ(take.queueSource, "srv");
    ASSERT_TRUE(take.seekprint.has_value());
    const Arbiter::Output same = rig.tick(100700);
    EXPECT_FALSE(same.trackChanged);
    EXPECT_FALSE(same.meshTrackChanged);

    // Local playback starts: back to local at once, the change marked once.
    rig.host.local.isPlaying = true;
    const Arbiter::Output back = rig.tick(100800);
    EXPECT_FALSE(back.owns);
    EXPECT_TRUE(back.trackChanged);
    EXPECT_EQ(back.seekprint, std::nullopt);
    EXPECT_FALSE(rig.tick(100900).trackChanged);

    // The sender again, same track: its fetch state was kept, so no new track for it.
    rig.host.local.isPlaying = false;
    rig.tick(101000);
    const Arbiter::Output again = rig.tick(101600);
    EXPECT_TRUE(again.owns);
    EXPECT_TRUE(again.trackChanged);
    EXPECT_FALSE(again.meshTrackChanged);

    // The metadata goes: back to local, and one release job for the engine's fetcher, only
    // when it first goes.
    rig.slot->finish();  // the first fetch's job ended
    rig.host.metadata.reset();
    const Arbiter::Output gone = rig.tick(101700);
    EXPECT_FALSE(gone.owns);
    EXPECT_TRUE(gone.trackChanged);
    EXPECT_EQ(rig.host.releases, 1);
    rig.slot->finish();
    EXPECT_FALSE(rig.tick(101800).trackChanged);
    EXPECT_EQ(rig.host.releases, 1);
}

// The position follows a playing sender smoothly and re-anchors on a jump above 1500 ms.
TEST(MeshArbiter, ThePositionIsExtrapolatedFromAnAnchor) {
    struct Step {
        int64_t at;
        uint32_t reported;
        uint8_t state;
        uint32_t shown;
    };
    const std::vector<Step> steps = {
        {100000, 10000, 2, 0},      // waiting
        {100600, 10600, 2, 10600},  // takes over, anchored
        {100700, 10600, 2, 10700},  // reports lag: extrapolated
        {101700, 12100, 2, 11700},  // drift 400: kept
        {102700, 14200, 2, 12700},  // drift exactly 1500: kept
        {102800, 14302, 2, 14302},  // drift 1502: re-anchored
        {102900, 14302, 3, 14302},  // paused: anchored to what it reports
        {103900, 14302, 3, 14302}, {104000, 14302, 2, 14302},  // playing again: anchored afresh
        {104100, 14402, 2, 14402},
    };
    Rig rig;
    for (const Step& s : steps) {
        rig.host.metadata = sender(s.state, s.reported);
        const Arbiter::Output out = rig.tick(s.at);
        EXPECT_EQ(out.positionMs, out.owns ? s.shown : 0u) << s.at;
    }
}

TEST(MeshArbiter, ThePositionStaysWithinTheTrack) {
    for (const uint32_t duration : {200000u, 0u}) {
        Rig rig;
        rig.host.metadata = sender(2, 199000, "t1", duration);
        rig.tick(100000);
        EXPECT_EQ(rig.tick(100600).positionMs, 199000u);
        rig.host.metadata = sender(2, 200000, "t1", duration);
        EXPECT_EQ(rig.tick(101600).positionMs, 200000u);
        // 201000 extrapolated: held at the duration, or not held without one.
        EXPECT_EQ(rig.tick(102600).positionMs, duration != 0 ? 200000u : 201000u);
    }
    Rig early;
    early.host.metadata = sender(3, 0, "t1", 0);
    early.tick(100000);
    EXPECT_EQ(early.tick(100600).positionMs, 0u);
}

// The seekprint: fetched at most once a second while none is held, taken when delivered,
// and fetched again for a new track.
TEST(MeshArbiter, TheSeekprintIsFetchedOncePerTrack) {
    Rig rig;
    rig.host.metadata = sender(2, 0);
    rig.tick(100000);
    rig.tick(100600);
    EXPECT_EQ(rig.host.fetches, 1);
    rig.slot->finish();  // the job found nothing
    rig.tick(100700);
    EXPECT_EQ(rig.host.fetches, 1);  // within the second
    rig.tick(101600);
    EXPECT_EQ(rig.host.fetches, 2);
    rig.slot->deliver({0.1f, 0.9f});
    rig.slot->finish();
    const Arbiter::Output got = rig.tick(101700);
    EXPECT_EQ(got.seekprint, (std::vector<float>{0.1f, 0.9f}));
    rig.tick(103000);
    EXPECT_EQ(rig.host.fetches, 2);  // held: no more fetches

    rig.host.metadata = sender(2, 0, "t2");
    const Arbiter::Output next = rig.tick(103100);
    EXPECT_TRUE(next.meshTrackChanged);
    EXPECT_EQ(next.seekprint, std::vector<float>{});
    EXPECT_EQ(rig.host.fetches, 3);
}

}  // namespace
