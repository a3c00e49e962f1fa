#include <gtest/gtest.h>

#include <cstdio>

#include "engine/analysis/track_analyzer.h"
#include "engine/playback/transitions/overlap_calculator.h"
#include "tests/engine/analysis/analyzer_rig.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"

using namespace ctltest;

namespace {

constexpr const char* kServer = "server-1";

// A 22 s stereo FLAC at 48 kHz of a quiet tone shaped by `gain` (an ffmpeg expression of t).
std::string shapedTone(const vtest::TempDir& dir, const std::string& name, int hz,
                       const std::string& gain) {
    const std::string path = dir.file(name);
    const std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i \"aevalsrc=exprs=0.1*" + gain +
                            "*sin(2*PI*" + std::to_string(hz) +
                            "*t):s=48000:d=22\" -ac 2 -c:a flac \"" + path + "\"";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
}

std::shared_ptr<player::PlayQueueItem> item(const std::string& ratingKey, const std::string& path) {
    auto i = std::make_shared<player::PlayQueueItem>();
    i->id = "item-" + ratingKey;
    i->title = i->id;
    i->url = path;
    i->localFile = true;
    i->durationMs = 22000;
    i->machineId = kServer;
    i->ratingKey = ratingKey;
    return i;
}

struct AnalyzedCrossfade : ControllerFixture {
    atest::AnalyzerRig analysis;
};

// Neither entry carries ramps from the server: what the crossfade uses is what the
// analyzer measured of A's 6 s fade-out and B's 4 s fade-in.
TEST_F(AnalyzedCrossfade, OverlapFollowsTheMeasuredFades) {
    vtest::LogCapture log;
    auto a = item("1", shapedTone(dir, "a.flac", 440, "min(1\\,(22-t)/6)"));
    auto b = item("2", shapedTone(dir, "b.flac", 880, "min(1\\,t/4)"));
    analysis.cacheFile(kServer, "1", a->url);
    analysis.cacheFile(kServer, "2", b->url);
    auto q = std::make_shared<vtest::ListPlayQueue>(
        std::vector<std::shared_ptr<player::PlayQueueItem>>{a, b});
    q->load("analysis");

    Controller::Config c = leveledOff();
    c.eventLoop = &analysis.loop;
    start(c);
    player::TrackAnalyzer analyzer(&analysis.state, &analysis.loop);
    analyzer.audioCacheDir = analysis.audioDir;
    std::atomic<int> results{0};
    // As the session does: every valid result asks the controller to recompute.
    analyzer.resultCallback = [&](size_t, const player::AnalysisResult& r) {
        if (!r.valid) return;
        ++results;
        controller->postEvent(Controller::EventType::RecomputeOverlap, nullptr);
    };
    controller->setTrackAnalyzer(&analyzer);

    ASSERT_TRUE(controller->transport().play(q, 15000));
    // A later scan reports records again from the cache, so the count of results says
    // little; what matters is that both entries carry what was measured.
    player::OverlapCalculator::Result expected;
    auto measured = [&] {
        bool both = false;
        const bool ran = analysis.onLoop([&] {
            both = !a->endRamp.empty() && !b->startRamp.empty();
            expected = player::OverlapCalculator::calculateOverlap(*a, *b, c.overlap);
        });
        return ran && both;
    };
    ASSERT_TRUE(vtest::eventually(measured)) << "both entries carry the measured ramps";
    EXPECT_GE(results.load(), 2);
    // About 1.3 s of A's tail and 0.9 s of B's intro stay above the audible level.
    EXPECT_GT(expected.overlapMs, 1500.0f);
    EXPECT_LT(expected.overlapMs, 3500.0f);

    ASSERT_TRUE(pumpUntil("track item-2"));
    ASSERT_TRUE(pumpWhile([&] { return controller->getMixerTrackIndex() != 1; }));
    EXPECT_EQ(rec.count("track item-2"), 1u);
    controller.reset();
    char scheduled[64], recomputed[64];
    std::snprintf(scheduled, sizeof scheduled, "Overlap: %.0f ms", expected.overlapMs);
    std::snprintf(recomputed, sizeof recomputed, "RECOMPUTE_OVERLAP: overlap %.0f ms",
                  expected.overlapMs);
    const auto lines = log.lines();
    EXPECT_EQ(countLines(lines, scheduled) + countLines(lines, recomputed) > 0, true)
        << "the transition used the analysed ramps";
    EXPECT_EQ(countLines(lines, "Crossover submitted - switching UI to track 1"), 1u);
}

}  // namespace
