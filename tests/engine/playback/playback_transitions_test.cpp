#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "engine/audio/dsp/resampler_processor.h"
#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/playback/queue/play_queue_base.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"

using namespace ctltest;

namespace {

std::shared_ptr<player::PlayQueueItem> fileItem(const std::string& id, const std::string& path) {
    auto item = std::make_shared<player::PlayQueueItem>();
    item->id = id;
    item->title = id;
    item->url = path;
    item->localFile = true;
    return item;
}

// A 20 s track of one album, with ramps that give an overlap of 1.5 s (tail 1 s, intro
// 0.5 s) wherever the crossfade rule applies.
std::shared_ptr<player::PlayQueueItem> albumItem(const std::string& id, const std::string& path,
                                                 int disc, int track) {
    auto item = fileItem(id, path);
    item->durationMs = 20000;
    item->albumKey = "/library/metadata/900";
    item->discNumber = disc;
    item->trackNumber = track;
    item->endRamp = {{1.0f, -18.0f}};
    item->startRamp = {{0.5f, -18.0f}};
    return item;
}

std::shared_ptr<vtest::ListPlayQueue> queueOf(
    std::vector<std::shared_ptr<player::PlayQueueItem>> items, size_t start = 0) {
    auto q = std::make_shared<vtest::ListPlayQueue>(std::move(items), 30, start);
    q->load("local");
    return q;
}

// Index of the first frame at or after `from` whose value is within 0.01 of `value`.
size_t firstNear(const std::vector<float>& s, float value, size_t from = 0) {
    for (size_t i = from; i < s.size(); ++i)
        if (std::fabs(s[i] - value) < 0.01f) return i;
    return s.size();
}

// The cache states the queue reports (its items' fields are written under its lock).
struct CacheStates : player::PlayQueueObserver {
    std::mutex m;
    std::map<std::string, player::CacheState> states;
    void onItemCacheStateChanged(const std::string& id, player::CacheState state) override {
        std::lock_guard<std::mutex> l(m);
        states[id] = state;
    }
    bool failed(const std::string& id) {
        std::lock_guard<std::mutex> l(m);
        auto it = states.find(id);
        return it != states.end() && it->second == player::CacheState::CACHE_ERROR;
    }
};

// Stretches of at least 0.1 s whose level is above 0.1, separated by quiet, counted as
// the audio is heard (a scan of everything so far at every step would grow with it).
struct SoundingRuns {
    size_t runs = 0, loud = 0, quiet = 0;
    void feed(const std::vector<float>& s) {
        for (float v : s) {
            if (std::fabs(v) > 0.1f) {
                if (++loud == kRate / 10) ++runs;
                quiet = 0;
            } else if (++quiet > 480) {
                loud = 0;
            }
        }
    }
};

// A queue whose loaded window can lose its first item, as a server-backed queue's
// window moves on.
class ShiftingQueue : public vtest::ListPlayQueue {
public:
    using ListPlayQueue::ListPlayQueue;
    void dropFirstFromWindow() {
        DeferredNotify notify(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        items_.erase(items_.begin());
        itemsOffset_ = 1;
        refreshWindowLocked();
        notifyWindowLocked(notify);
    }
};

struct TransitionsTest : ControllerFixture {};

}  // namespace

// Tracks of one album in order join sample-exactly: the last frame of one is followed by
// the first frame of the next, with nothing between and nothing mixed.
TEST_F(TransitionsTest, SameAlbumPairsJoinGaplesslyAndSampleExactly) {
    const auto plus = makeConstantFlac(dir, "plus.flac", 0.25, 20.0);
    const auto minus = makeConstantFlac(dir, "minus.flac", -0.25, 20.0);
    struct Case {
        const char* name;
        int aDisc, aTrack, bDisc, bTrack;
    } cases[] = {{"track 5 then 6", 1, 5, 1, 6},
                 {"disc 1 track 12 then disc 2 track 1", 1, 12, 2, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vtest::LogCapture log;
        rec.clear();
        start();
        auto q = queueOf(
            {albumItem("a", plus, c.aDisc, c.aTrack), albumItem("b", minus, c.bDisc, c.bTrack)});
        const uint64_t from = rig.device->capturedFrames();
        ASSERT_TRUE(controller->transport().play(q, 18500));
        ASSERT_TRUE(eventually([&] { return rig.mixer->inputCount() == 2; }));
        ASSERT_TRUE(settle());
        ASSERT_TRUE(pumpUntil("track b"));
        pumpFrames(kRate / 2);
        auto s = rig.leftSince(from);
        const size_t a0 = firstNear(s, 0.25f);
        const size_t b0 = firstNear(s, -0.25f, a0);
        ASSERT_LT(b0, s.size());
        ASSERT_GT(b0, 0u);
        EXPECT_NEAR(s[b0 - 1], 0.25f, 1e-4f)
            << "the outgoing track's last frame comes right before";
        EXPECT_NEAR(s[b0], -0.25f, 1e-4f);
        for (size_t i = a0; i < b0; ++i) ASSERT_NEAR(s[i], 0.25f, 1e-4f) << "frame " << i;
        EXPECT_NEAR(static_cast<double>(b0 - a0), 1.5 * kRate, 2048)
            << "the rest of the first track, 1.5 s";
        EXPECT_EQ(rec.count("track b"), 1u) << "one notification for the handover";
        EXPECT_EQ(controller->getMixerTrackIndex(), 1u);
        controller.reset();
        EXPECT_FALSE(log.contains("Overlap:"));
    }
}

// Tracks of one album at another rate than the output's join as one resampling: the player's
// output across the join is the resampling of the two tracks' joined signal, to the last
// bits of the device's samples, and each track keeps its exact length.
TEST_F(TransitionsTest, SameAlbumPairAtAnotherRateJoinsAsOneResampling) {
    constexpr uint32_t kSource = 44100;
    constexpr size_t n1 = kSource * 2 + 37, n2 = kSource + 11;
    const std::string whole = dir.file("whole.wav"), raw = dir.file("whole.f32");
    const std::string a = dir.file("a.wav"), b = dir.file("b.wav");
    const std::string ff = "ffmpeg -nostdin -v error -y ";
    const std::string tones =
        ff +
        "-f lavfi -i \"aevalsrc=exprs=0.3*sin(2*PI*997*t)+0.2*sin(2*PI*6007*t)|0.4*sin(2*PI*"
        "1499*t):s=44100:d=3.1\" -c:a pcm_f32le \"" +
        whole + "\"";
    ASSERT_EQ(std::system(tones.c_str()), 0) << tones;
    const std::string cuts[] = {
        ff + "-i \"" + whole + "\" -af atrim=end_sample=" + std::to_string(n1) +
            " -c:a pcm_f32le \"" + a + "\"",
        ff + "-i \"" + whole + "\" -af atrim=start_sample=" + std::to_string(n1) +
            ":end_sample=" + std::to_string(n1 + n2) + " -c:a pcm_f32le \"" + b + "\"",
        ff + "-i \"" + whole + "\" -af atrim=end_sample=" + std::to_string(n1 + n2) +
            " -f f32le \"" + raw + "\""};
    for (const auto& cmd : cuts) ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::vector<float> source((n1 + n2) * 2);
    {
        std::ifstream in(raw, std::ios::binary);
        in.read(reinterpret_cast<char*>(source.data()),
                static_cast<std::streamsize>(source.size() * sizeof(float)));
        ASSERT_EQ(static_cast<size_t>(in.gcount()), source.size() * sizeof(float));
    }
    // The reference: the joined signal resampled at the player's settings in one run.
    std::vector<float> want;
    {
        player::ResamplerProcessor<double> r(kSource, kRate, Controller::Config{}.resamplerQuality,
                                             2);
        std::vector<double> in(source.begin(), source.end());
        std::vector<double> out(200000 * 2);
        auto keep = [&](size_t bytes) {
            for (size_t i = 0; i < bytes / 16; ++i) want.push_back(static_cast<float>(out[i * 2]));
        };
        keep(r.process(reinterpret_cast<const uint8_t*>(in.data()), in.size() * 8,
                       reinterpret_cast<uint8_t*>(out.data()), out.size() * 8));
        for (size_t k; (k = r.flush(reinterpret_cast<uint8_t*>(out.data()), out.size() * 8)) > 0;)
            keep(k);
    }
    const size_t m1 = static_cast<size_t>(player::SoxrResampler::framesFor(kSource, kRate, n1));
    ASSERT_EQ(want.size(), player::SoxrResampler::framesFor(kSource, kRate, n1 + n2));

    vtest::LogCapture log;
    start();
    auto itemA = albumItem("a", a, 1, 5), itemB = albumItem("b", b, 1, 6);
    itemA->durationMs = static_cast<uint32_t>(n1 * 1000 / kSource);
    itemB->durationMs = static_cast<uint32_t>(n2 * 1000 / kSource);
    auto q = queueOf({itemA, itemB});
    const uint64_t from = rig.device->capturedFrames();
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(eventually([&] { return rig.mixer->inputCount() == 2; }));
    ASSERT_TRUE(pumpWhile([&] { return rig.device->capturedFrames() - from < want.size() + kRate; },
                          kRate * 10));
    const std::vector<float> heard = rig.leftSince(from);
    controller.reset();
    EXPECT_TRUE(log.contains("Gapless join continues the previous track's resampling"));

    // The first sounding frame lines the two up.
    auto firstSound = [](const std::vector<float>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) > 1e-3f) return i;
        return v.size();
    };
    const size_t lag = firstSound(heard) - firstSound(want);
    ASSERT_LT(firstSound(want), want.size());
    ASSERT_LE(lag + want.size(), heard.size());
    // 50 ms off either end (the start's fade-in, the last track's ringing, which is dropped).
    const size_t edge = kRate / 20, near = kRate / 100;
    double atJoin = 0, inside = 0;
    for (size_t i = edge; i + edge < want.size(); ++i) {
        const double e = std::fabs(static_cast<double>(heard[lag + i]) - want[i]);
        if (i + near >= m1 && i < m1 + near)
            atJoin = std::max(atJoin, e);
        else
            inside = std::max(inside, e);
    }
    // The device's 32-bit floats round the mix: a few 1e-8 everywhere, at the join as inside.
    EXPECT_LT(inside, 1e-6);
    EXPECT_LT(atJoin, 1e-6) << "the worst error within 10 ms of the join";
    EXPECT_LT(atJoin, inside * 4 + 1e-7);
}

// Track 5 then 7 of the album: the crossfade rule applies. The two tracks sound together
// for the overlap (their constant levels cancel), the reported track switches to the
// incoming one at the crossover while the outgoing one still plays, and the mixer's own
// handover later does not announce it again.
TEST_F(TransitionsTest, ASkippedTrackBetweenCrossfadesWithOneNotification) {
    vtest::LogCapture log;
    start();
    auto q = queueOf({albumItem("a", makeConstantFlac(dir, "plus.flac", 0.25, 20.0), 1, 5),
                      albumItem("b", makeConstantFlac(dir, "minus.flac", -0.25, 20.0), 1, 7)});
    const uint64_t from = rig.device->capturedFrames();
    ASSERT_TRUE(controller->transport().play(q, 17500));
    // Both tracks on the mixer; the device has not asked for audio yet, so the decoder
    // refills after the start position's seek before anything is heard.
    ASSERT_TRUE(eventually([&] { return rig.mixer->inputCount() == 2; }));
    ASSERT_TRUE(settle());
    ASSERT_TRUE(pumpUntil("track b"));
    EXPECT_EQ(controller->getUiTrackIndex(), 1u);
    EXPECT_EQ(controller->getMixerTrackIndex(), 0u) << "the outgoing track still plays";
    EXPECT_EQ(q->getCurrentIndex(), 1u);
    ASSERT_TRUE(pumpWhile([&] { return controller->getMixerTrackIndex() != 1; }));
    pumpFrames(kRate / 2);
    auto s = rig.leftSince(from);
    const size_t a0 = firstNear(s, 0.25f);
    const size_t both = firstNear(s, 0.0f, a0);
    const size_t b0 = firstNear(s, -0.25f, both);
    ASSERT_LT(b0, s.size());
    EXPECT_NEAR(static_cast<double>(b0 - both), 1.5 * kRate, 600) << "1.5 s of overlap";
    EXPECT_NEAR(static_cast<double>(both - a0), 1.0 * kRate, 2048)
        << "the overlap starts 1.5 s before A's end";
    EXPECT_EQ(rec.count("track b"), 1u);
    controller.reset();
    auto lines = log.lines();
    EXPECT_EQ(countLines(lines, "Overlap: 1500 ms, crossover at 19000 ms"), 1u);
    EXPECT_EQ(countLines(lines, "Armed Mapping-A crossover trigger at media frame 912000"), 1u);
    EXPECT_EQ(countLines(lines, "Crossover submitted - switching UI to track 1"), 1u);
    EXPECT_EQ(countLines(lines, "Mixer advanced from 0 to 1"), 1u);
}

// A crossover computed past the outgoing track's real end (its item claims 20 s, the
// file holds 2.5 s) is moved onto its last frame, so that its trigger still fires; the
// mixer's handover announces the incoming track once.
TEST_F(TransitionsTest, ACrossoverPastTheOutgoingEndStillFires) {
    vtest::LogCapture log;
    start();
    auto q = queueOf({albumItem("a", makeConstantFlac(dir, "plus.flac", 0.25, 2.5), 1, 5),
                      albumItem("b", makeConstantFlac(dir, "minus.flac", -0.25, 2.5), 1, 7)});
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("track b", kRate * 6));
    ASSERT_TRUE(pumpWhile([&] { return controller->getMixerTrackIndex() != 1; }));
    EXPECT_EQ(rec.count("track b"), 1u);
    controller.reset();
    auto lines = log.lines();
    EXPECT_EQ(
        countLines(lines, "Armed Mapping-A crossover trigger at media frame 119999 (19000 ms"), 1u);
    EXPECT_EQ(countLines(lines, "Crossover production target reached (item=b)"), 1u);
}

// A queue played to its end: the handover notifies once, the natural end is logged and
// reported once.
TEST_F(TransitionsTest, GaplessHandoverAndNaturalEndAreReportedOnce) {
    vtest::LogCapture log;
    start();
    auto q = queueOf({fileItem("item-0", makeToneFlac(dir, "t0.flac", 440, 0.5)),
                      fileItem("item-1", makeToneFlac(dir, "t1.flac", 880, 0.5))});
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("stopped", kRate * 4));
    pumpFrames(kRate / 4);
    EXPECT_EQ(rec.count("track item-0"), 1u);
    EXPECT_EQ(rec.count("track item-1"), 1u);
    EXPECT_EQ(rec.count("started"), 1u);
    EXPECT_EQ(rec.count("stopped"), 1u);
    EXPECT_FALSE(controller->isPlaying());
    controller.reset();
    auto lines = log.lines();
    EXPECT_EQ(countLines(lines, "Mixer advanced from 0 to 1 (item=item-1)"), 1u);
    EXPECT_EQ(countLines(lines, "Playback finished naturally at track 1"), 1u);
}

// The end of the queue is reported once the device has played its last frame: a host
// that quits when told "stopped" has heard all of the queue, and the log says it then.
TEST_F(TransitionsTest, TheEndOfTheQueueIsReportedOnceItIsHeard) {
    // What the device had played when the end was reported (the observer runs on the loop).
    struct HeardAtStop : Recorder {
        std::shared_ptr<platform::audio::VirtualDevice> device;
        std::atomic<uint64_t> frames{0};
        void onPlaybackStopped() override {
            frames = device->capturedFrames();
            Recorder::onPlaybackStopped();
        }
    };
    vtest::LogCapture log;
    // This thread is the device's clock, and a loaded machine may hold it up for longer than
    // the controller gives a device that takes no frame: the controller waits beyond the
    // test's own limit, so that only the device decides when the end is heard.
    auto config = leveledOff();
    config.playOutStallMs = config.playOutLimitMs =
        static_cast<uint32_t>(2 * vtest::kWaitLimit.count());
    start(config);
    HeardAtStop atStop;
    atStop.device = rig.device;
    controller->addObserver(&atStop);
    struct Release {
        std::shared_ptr<Controller>& c;
        ~Release() { c.reset(); }
    } release{controller};
    constexpr uint64_t kFrames = kRate / 2;
    auto q = queueOf({fileItem("item-0", makeConstantFlac(dir, "c.flac", 0.5, 0.5))});
    ASSERT_TRUE(controller->transport().play(q));
    // Until the observer that notes the device's count has been told (it is told after the
    // fixture's recorder).
    ASSERT_TRUE(pumpWhile([&] { return !atStop.has("stopped"); }, kRate * 4));
    const uint64_t heardAtStop = atStop.frames.load();
    pumpFrames(kRate / 4);
    const auto left = rig.leftSince(0);
    ASSERT_GE(left.size(), heardAtStop);
    const auto played = [&](size_t to) {
        return static_cast<uint64_t>(std::count_if(
            left.begin(), left.begin() + to, [](float v) { return std::fabs(v - 0.5f) < 0.01f; }));
    };
    EXPECT_EQ(played(left.size()), kFrames);
    EXPECT_EQ(played(heardAtStop), kFrames) << "frames lost by a host that quits at the report";
    EXPECT_EQ(atStop.count("stopped"), 1u);
    EXPECT_EQ(countLines(log.lines(), "Playback finished naturally at track 0"), 1u);
}

// Repeat all: on three items the last is followed by the first (an advance, not a
// restart); a single item is never scheduled after itself but plays again.
TEST_F(TransitionsTest, RepeatAllWrapsOnThreeItemsAndReplaysASingleOne) {
    {
        vtest::LogCapture log;
        start();
        controller->transport().setRepeatMode(2);
        auto q = queueOf({fileItem("item-0", makeToneFlac(dir, "t0.flac", 440, 0.5)),
                          fileItem("item-1", makeToneFlac(dir, "t1.flac", 660, 0.5)),
                          fileItem("item-2", makeToneFlac(dir, "t2.flac", 880, 0.5))},
                         2);
        ASSERT_TRUE(controller->transport().play(q));
        ASSERT_TRUE(pumpUntil("track item-0", kRate * 4));
        EXPECT_TRUE(controller->isPlaying());
        EXPECT_EQ(q->getCurrentIndex(), 0u);
        controller.reset();
        auto lines = log.lines();
        EXPECT_EQ(countLines(lines, "Scheduling track 0 "), 1u)
            << "the first item is scheduled after the last";
        EXPECT_EQ(countLines(lines, "Mixer advanced from 2 to 0 (item=item-0)"), 1u);
    }
    {
        vtest::LogCapture log;
        rec.clear();
        start();
        controller->transport().setRepeatMode(2);
        auto q = queueOf({fileItem("solo", makeToneFlac(dir, "solo.flac", 660, 0.5))});
        const uint64_t from = rig.device->capturedFrames();
        ASSERT_TRUE(controller->transport().play(q));
        ASSERT_TRUE(pumpUntil("started", kRate * 2));
        // Played to its end and opened again: a second sounding run follows the first.
        SoundingRuns heard;
        uint64_t seen = from;
        ASSERT_TRUE(pumpWhile(
            [&] {
                const auto tail = rig.leftSince(seen);
                seen += tail.size();
                heard.feed(tail);
                return heard.runs < 2;
            },
            kRate * 8));
        EXPECT_TRUE(controller->isPlaying());
        EXPECT_FALSE(rec.has("stopped"));
        controller.reset();
        EXPECT_EQ(countLines(log.lines(), "Scheduling track"), 0u);
    }
}

// The next track cannot be opened: the current one plays on, the item is marked and not
// scheduled again; when the current track ends the queue moves past it.
TEST_F(TransitionsTest, ANextTrackThatFailsToOpenLeavesTheCurrentOnePlaying) {
    vtest::LogCapture log;
    start();
    const std::string broken = dir.file("broken.flac");
    std::ofstream(broken) << "not audio at all";
    auto q = queueOf({fileItem("item-0", makeToneFlac(dir, "t0.flac", 440, 1.5)),
                      fileItem("item-1", broken),
                      fileItem("item-2", makeToneFlac(dir, "t2.flac", 880, 0.5))});
    CacheStates states;
    q->addObserver(&states);
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("started", kRate));
    ASSERT_TRUE(eventually([&] { return states.failed("item-1"); }));
    ASSERT_TRUE(settle());
    const uint64_t from = rig.device->capturedFrames();
    pumpFrames(kRate / 4);
    EXPECT_GT(peak(rig.leftSince(from), 0, kRate), 0.3f) << "the current track continues";
    EXPECT_EQ(controller->getMixerTrackIndex(), 0u);
    EXPECT_EQ(rig.mixer->inputCount(), 1u) << "the failed stream left the mixer";
    ASSERT_TRUE(pumpUntil("track item-2", kRate * 4));
    controller.reset();
    q->removeObserver(&states);
    auto lines = log.lines();
    EXPECT_EQ(
        countLines(lines,
                   "deferred open failed for track 1 (item 'item-1'); current track 0 continues"),
        1u);
    EXPECT_EQ(countLines(lines, "Scheduling track 1 "), 1u) << "not scheduled again";
}

// A run of items that all fail to open: the controller gives up after a bound instead of
// trying every item of the queue, and says why.
TEST_F(TransitionsTest, ConsecutiveOpenFailuresStopAfterABound) {
    start();
    std::vector<std::shared_ptr<player::PlayQueueItem>> items;
    for (int i = 0; i < 8; ++i) {
        const std::string path = dir.file("bad" + std::to_string(i) + ".flac");
        std::ofstream(path) << "garbage " << i;
        items.push_back(fileItem("bad-" + std::to_string(i), path));
    }
    auto q = queueOf(items);
    CacheStates states;
    q->addObserver(&states);
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(eventually([&] { return rec.has("stopped"); }));
    std::this_thread::sleep_for(100ms);  // room for a second stop, which must not come
    EXPECT_EQ(rec.count("stopped"), 1u);
    EXPECT_FALSE(rec.has("started"));
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(states.failed("bad-" + std::to_string(i)),
                  i < Controller::kMaxConsecutiveOpenFailures)
            << "item " << i;
    EXPECT_NE(controller->transport().getLastError().find("5 tracks in a row failed to open"),
              std::string::npos)
        << controller->transport().getLastError();
    controller.reset();
    q->removeObserver(&states);
}

// A skip onto the track already scheduled starts it at once while the old one fades out
// over 250 ms; a rebuild request rebuilds even though the mixer matches.
TEST_F(TransitionsTest, SkipOntoTheScheduledTrackFadesTheOldOneAndARebuildRebuilds) {
    vtest::LogCapture log;
    start();
    auto q = queueOf({fileItem("a", makeConstantFlac(dir, "plus.flac", 0.25, 4.0)),
                      fileItem("b", makeConstantFlac(dir, "minus.flac", -0.25, 4.0))});
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("started", kRate));
    ASSERT_TRUE(settle());
    pumpFrames(kRate / 4);
    const uint64_t from = rig.device->capturedFrames();
    ASSERT_TRUE(controller->transport().skipTo("b", ""));
    ASSERT_TRUE(pumpUntil("track b", kRate));
    pumpFrames(kRate / 2);
    auto s = rig.leftSince(from);
    const size_t mixed = [&] {
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i] < 0.2f && s[i] > -0.2f) return i;
        return s.size();
    }();
    const size_t b0 = firstNear(s, -0.25f, mixed);
    ASSERT_LT(b0, s.size());
    // The old track fades over 250 ms (12,000 frames) under the new one.
    EXPECT_GT(b0 - mixed, 2000u);
    EXPECT_LT(b0 - mixed, 14000u);
    EXPECT_EQ(rec.count("track b"), 1u);

    const auto old = rig.mixer->getInputs();
    controller->transport().requestRebuild();
    controller->transport().setRepeatMode(2);  // a reconcile behind the request
    // The rebuilt stream joins without the device. Pumped meanwhile, the old stream's fade
    // could end first, and the reconcile its removal brings would find the mixer empty
    // while the open is still on its way, and go the nuclear way once more.
    ASSERT_TRUE(eventually([&] {
        for (const auto& in : rig.mixer->getInputs()) {
            const bool known = std::any_of(old.begin(), old.end(),
                                           [&](const auto& o) { return o.stream == in.stream; });
            if (!known && !in.stream->isStopping()) return true;
        }
        return false;
    })) << "the rebuilt stream joins the mixer";
    ASSERT_TRUE(settle());
    pumpFrames(kRate / 4);
    controller.reset();
    auto lines = log.lines();
    EXPECT_EQ(countLines(lines, "Next track ready, starting immediately with crossfade"), 1u);
    EXPECT_GE(countLines(lines, "Creating S"), 3u);
    // A pass that finds the mixer already empty (the old stream, cleared with nothing left
    // to fade, was removed at once) while the rebuilt track's open is still on its way goes
    // the same way but only waits for that open: it rebuilds nothing.
    size_t rebuilds = 0;
    bool afterRequest = false;
    for (const auto& l : lines) {
        if (l.find("Next track ready") != std::string::npos) afterRequest = true;
        if (!afterRequest) continue;
        if (l.find("Going nuclear") != std::string::npos) ++rebuilds;
        if (l.find("already in flight, waiting") != std::string::npos && rebuilds > 1) --rebuilds;
    }
    EXPECT_EQ(rebuilds, 1u) << "the request rebuilt the matching mixer";
}

// The current item falls out of the loaded window while the next one is loaded: the
// controller moves on by one.
TEST_F(TransitionsTest, AWindowMissAdvancesToTheNextLoadedItem) {
    vtest::LogCapture log;
    start();
    auto q = std::make_shared<ShiftingQueue>(std::vector<std::shared_ptr<player::PlayQueueItem>>{
        fileItem("item-0", makeToneFlac(dir, "t0.flac", 440, 3.0)),
        fileItem("item-1", makeToneFlac(dir, "t1.flac", 880, 3.0)),
        fileItem("item-2", makeToneFlac(dir, "t2.flac", 660, 3.0))});
    q->load("shifting");
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("started", kRate));
    q->dropFirstFromWindow();
    ASSERT_TRUE(pumpUntil("track item-1", kRate));
    EXPECT_EQ(controller->getMixerTrackIndex(), 1u);
    EXPECT_TRUE(controller->isPlaying());
    controller.reset();
    EXPECT_EQ(countLines(log.lines(), "Track 0 not loaded (window miss), advancing to 1"), 1u);
}

// Pause and resume on a queue stopped with a fade: the resume plays the queue again, and
// nothing is reported as resumed while silent.
TEST_F(TransitionsTest, ResumeAfterAFadingStopPlaysOrReportsNothing) {
    start();
    auto q = queueOf({fileItem("item-0", makeToneFlac(dir, "t0.flac", 440, 3.0))});
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("started", kRate));
    controller->transport().stopWithFade(50);
    ASSERT_TRUE(eventually([&] { return !controller->isPlaying(); }));
    pumpFrames(kRate / 4);
    controller->transport().pause(0);
    ASSERT_TRUE(eventually([&] { return rec.has("paused"); }));
    rec.clear();
    controller->transport().resume(0);
    ASSERT_TRUE(pumpUntil("started", kRate * 2));
    ASSERT_TRUE(settle());
    pumpFrames(kRate / 8);
    const uint64_t from = rig.device->capturedFrames();
    pumpFrames(kRate / 4);
    EXPECT_GT(peak(rig.leftSince(from), 0, kRate), 0.3f) << "what was reported is heard";
    EXPECT_FALSE(rec.has("resumed"));
    EXPECT_TRUE(controller->isPlaying());
}

// Leveling towards -14 LUFS: -20 LUFS at -0.5 dBTP plays at -0.5 dB; new loudness data
// ramps the playing track to its new gain.
TEST_F(TransitionsTest, LevelingGainIsAppliedAndRecomputed) {
    Controller::Config c;
    start(c);
    auto item = fileItem("item-0", makeConstantFlac(dir, "plus.flac", 0.25, 6.0));
    item->loudnessLufs = -20.0f;
    item->truePeak = -0.5f;
    auto q = queueOf({item});
    ASSERT_TRUE(controller->transport().play(q));
    ASSERT_TRUE(pumpUntil("started", kRate));
    ASSERT_TRUE(settle());
    pumpFrames(kRate / 4);
    uint64_t from = rig.device->capturedFrames();
    pumpFrames(kRate / 8);
    auto s = rig.leftSince(from);
    ASSERT_FALSE(s.empty());
    EXPECT_NEAR(s.back(), 0.25f * std::pow(10.0f, -0.5f / 20.0f), 1e-3f);

    item->truePeak = -4.0f;  // the cap now allows +3 dB
    controller->postEvent(Controller::EventType::RecomputeOverlap, nullptr);
    pumpFrames(kRate * 3 / 2);
    from = rig.device->capturedFrames();
    pumpFrames(kRate / 8);
    s = rig.leftSince(from);
    ASSERT_FALSE(s.empty());
    EXPECT_NEAR(s.back(), 0.25f * std::pow(10.0f, 3.0f / 20.0f), 2e-3f);
}
