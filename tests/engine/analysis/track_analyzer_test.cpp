#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/analysis/analysis_record.h"
#include "engine/analysis/track_analyzer.h"
#include "tests/engine/analysis/analyzer_rig.h"
#include "tests/engine/playback/list_play_queue.h"
#include "tests/engine/state/state_test_support.h"
#include "tests/support/poll.h"

namespace {

using player::AnalysisResult;
using player::TrackAnalyzer;
constexpr const char* kAnalyzerServer = "server-1";

std::vector<float> tone(double seconds, double gain) {
    return atest::stereoTone(seconds, [gain](double) { return gain; });
}
std::vector<float> fadeOut(double seconds) {
    return atest::stereoTone(seconds,
                             [seconds](double t) { return 0.5 * (seconds - t) / seconds; });
}

std::shared_ptr<player::PlayQueueItem> track(const std::string& ratingKey) {
    auto item = std::make_shared<player::PlayQueueItem>();
    item->id = "item-" + ratingKey;
    item->machineId = kAnalyzerServer;
    item->ratingKey = ratingKey;
    return item;
}

std::shared_ptr<vtest::ListPlayQueue> queueOf(
    std::vector<std::shared_ptr<player::PlayQueueItem>> items) {
    auto q = std::make_shared<vtest::ListPlayQueue>(std::move(items));
    q->load("analysis");
    return q;
}

// The results reported to the session, by queue index.
struct Results {
    std::mutex m;
    std::map<size_t, std::vector<AnalysisResult>> byIndex;
    std::atomic<int> count{0};
    std::function<void(size_t, const AnalysisResult&)> callback() {
        return [this](size_t i, const AnalysisResult& r) {
            std::lock_guard<std::mutex> l(m);
            byIndex[i].push_back(r);
            count.fetch_add(1);
        };
    }
    AnalysisResult last(size_t i) {
        std::lock_guard<std::mutex> l(m);
        return byIndex[i].back();
    }
    size_t at(size_t i) {
        std::lock_guard<std::mutex> l(m);
        return byIndex[i].size();
    }
};

struct TrackAnalyzerTest : ::testing::Test {
    atest::AnalyzerRig rig;
    vtest::StateLogCapture log;
    Results results;

    std::unique_ptr<TrackAnalyzer> loopAnalyzer() {
        auto a = std::make_unique<TrackAnalyzer>(&rig.state, &rig.loop);
        a->audioCacheDir = rig.audioDir;
        a->resultCallback = results.callback();
        return a;
    }
    std::unique_ptr<TrackAnalyzer> threadAnalyzer() {
        auto a = std::make_unique<TrackAnalyzer>(&rig.state);
        a->audioCacheDir = rig.audioDir;
        a->resultCallback = results.callback();
        return a;
    }
    bool stored(const std::string& ratingKey, AnalysisResult& out) {
        return player::loadAnalysisFromCache(&rig.state,
                                             rig.analysisKey(kAnalyzerServer, ratingKey), out);
    }
};

// One scan of six: a server-covered entry (analysed for its true peak only), one with a
// stored record, two analysed from the audio cache, one still downloading, one without
// identity; entries past the window are left alone. Each result reaches its own entry and
// its own index.
TEST_F(TrackAnalyzerTest, ScanOfSixAppliesRecordsAndAnalysesCompleteAudio) {
    auto covered = track("1");
    covered->loudnessLufs = -9.0f;
    covered->startRamp = {{0.0f, -3.0f}};
    covered->endRamp = {{0.0f, -3.0f}};
    auto recorded = track("2");
    auto loud = track("3");
    auto faded = track("4");
    faded->loudnessLufs = -20.0f;  // a loudness already set stays after an analysis
    auto downloading = track("5");
    auto anonymous = track("6");
    anonymous->machineId.clear();
    auto beyond = track("7");
    auto q = queueOf({covered, recorded, loud, faded, downloading, anonymous, beyond});

    AnalysisResult record;
    record.lufs = -11.0f;
    record.peak = -1.5f;
    record.seekprint = {-30.0f, -12.0f};
    record.startRamp = {{0.0f, -51.0f}, {0.3f, 4.0f}};
    record.endRamp = {{0.2f, 4.0f}};
    ASSERT_TRUE(rig.state.loudnessCache()->saveJson(rig.analysisKey(kAnalyzerServer, "2"),
                                                    player::analysisRecordJson(record)));
    rig.cacheTrack(kAnalyzerServer, "1", tone(3.0, 0.3));
    rig.cacheTrack(kAnalyzerServer, "3", tone(3.0, 0.5));
    rig.cacheTrack(kAnalyzerServer, "4", fadeOut(6.0));
    rig.cacheTrack(kAnalyzerServer, "7", tone(2.0, 0.5));

    auto analyzer = loopAnalyzer();
    ASSERT_TRUE(rig.onLoop([&] { analyzer->scanQueue(q, 0, TrackAnalyzer::kScanCount); }));
    ASSERT_TRUE(vtest::eventually([&] { return results.count.load() == 4; }));
    ASSERT_TRUE(vtest::eventually([&] { return analyzer->pendingCount() == 0; }));

    // The stored record, applied during the scan and reported with its seekprint.
    EXPECT_EQ(recorded->loudnessLufs, -11.0f);
    EXPECT_EQ(recorded->truePeak, -1.5f);
    EXPECT_EQ(recorded->startRamp.size(), 2u);
    EXPECT_EQ(results.last(1).seekprint, record.seekprint);

    AnalysisResult loudRecord, fadedRecord;
    ASSERT_TRUE(stored("3", loudRecord));
    ASSERT_TRUE(stored("4", fadedRecord));
    EXPECT_NEAR(results.last(2).lufs, loudRecord.lufs, 1e-4);
    EXPECT_NEAR(results.last(3).lufs, fadedRecord.lufs, 1e-4);
    EXPECT_NE(loudRecord.lufs, fadedRecord.lufs);
    // Entry updates ran on the loop, before the callback.
    ASSERT_TRUE(rig.onLoop([&] {
        EXPECT_EQ(loud->loudnessLufs, loudRecord.lufs);
        EXPECT_EQ(loud->truePeak, loudRecord.peak);
        EXPECT_EQ(loud->endRamp.size(), loudRecord.endRamp.size());
        EXPECT_EQ(faded->loudnessLufs, -20.0f);
        EXPECT_EQ(faded->truePeak, fadedRecord.peak);
        EXPECT_GT(faded->endRamp.size(), loud->endRamp.size()) << "a fade crosses more thresholds";
    }));
    EXPECT_EQ(results.at(0), 1u);
    EXPECT_EQ(results.at(4), 0u);
    EXPECT_EQ(results.at(6), 0u);
    // The server's loudness and ramps stay; its true peak is the analysis's.
    AnalysisResult coveredRecord, none;
    ASSERT_TRUE(stored("1", coveredRecord));
    ASSERT_TRUE(rig.onLoop([&] {
        EXPECT_TRUE(covered->startRamp.size() == 1 && covered->loudnessLufs == -9.0f);
        EXPECT_EQ(covered->truePeak, coveredRecord.peak);
        EXPECT_TRUE(covered->truePeakMeasured);
    }));
    EXPECT_FALSE(stored("7", none)) << "past the window";
    EXPECT_TRUE(log.contains(
        "TrackAnalyzer: scanQueue 0-5 of 7: 3 to analyze, 1 awaiting audio, 0 unidentifiable (1 "
        "server-covered, 1 from cache)"));
    EXPECT_TRUE(
        log.contains("Applied cached analysis: LUFS=-11.0 peak=-1.5 ramps=2/1 serviceGain=0.0"));

    // The next scan, from the fourth entry, finds the analysed ones covered now and queues
    // only the entry it newly reaches: nothing is analysed twice.
    EXPECT_EQ(log.count("TrackAnalyzer: Analyzing:"), 3);
    ASSERT_TRUE(rig.onLoop([&] { analyzer->scanQueue(q, 3, 6); }));
    ASSERT_TRUE(vtest::eventually([&] { return results.count.load() == 5; }));
    EXPECT_EQ(log.count("TrackAnalyzer: Analyzing:"), 4);
    EXPECT_EQ(results.at(6), 1u);
    EXPECT_TRUE(
        log.contains("scanQueue 3-6 of 7: 1 to analyze, 1 awaiting audio, 0 "
                     "unidentifiable (1 server-covered, 0 from cache)"));
}

// A record stored before loudness was measured over the whole band (no "version") is not
// used for levelling: the track is measured again from its cached audio and the new record
// replaces it. Its seekprint is still shown meanwhile.
TEST_F(TrackAnalyzerTest, StaleRecordsAreMeasuredAgain) {
    auto item = track("1");
    auto q = queueOf({item});
    const std::string key = rig.analysisKey(kAnalyzerServer, "1");
    ASSERT_TRUE(rig.state.loudnessCache()->saveJson(
        key, nlohmann::json::parse(R"({"lufs": -30.0, "peak": -9.0, "seekprint": [-20.0]})")));
    AnalysisResult stale;
    EXPECT_FALSE(player::loadAnalysisFromCache(&rig.state, key, stale));
    ASSERT_TRUE(player::loadAnalysisFromCache(&rig.state, key, stale, player::RecordUse::Display));
    EXPECT_EQ(stale.seekprint, std::vector<float>{-20.0f});

    rig.cacheTrack(kAnalyzerServer, "1", tone(3.0, 0.3));
    auto analyzer = loopAnalyzer();
    ASSERT_TRUE(rig.onLoop([&] { analyzer->scanQueue(q, 0, TrackAnalyzer::kScanCount); }));
    ASSERT_TRUE(vtest::eventually([&] { return results.count.load() == 1; }));
    ASSERT_TRUE(vtest::eventually([&] { return analyzer->pendingCount() == 0; }));
    AnalysisResult fresh;
    ASSERT_TRUE(stored("1", fresh));
    EXPECT_NE(fresh.lufs, -30.0f);
    EXPECT_TRUE(log.contains("Stale analysis " + key));
    ASSERT_TRUE(rig.onLoop([&] { EXPECT_EQ(item->loudnessLufs, fresh.lufs); }));
}

TEST_F(TrackAnalyzerTest, ServiceGainIsKeptAndShortQueuesBoundTheScan) {
    auto gained = track("1");
    gained->hasServiceGain = true;
    gained->serviceGain = -2.5f;
    auto q = queueOf({gained, track("2"), track("3"), track("4")});
    AnalysisResult record;
    record.lufs = -8.0f;
    record.peak = -0.5f;
    ASSERT_TRUE(rig.state.loudnessCache()->saveJson(rig.analysisKey(kAnalyzerServer, "1"),
                                                    player::analysisRecordJson(record)));
    auto analyzer = threadAnalyzer();
    analyzer->audioCacheDir.clear();
    analyzer->scanQueue(q, 0, 6);
    EXPECT_EQ(gained->loudnessLufs, 0.0f);
    EXPECT_EQ(gained->truePeak, -0.5f);
    EXPECT_TRUE(log.contains("serviceGain=-2.5 (kept service gain)"));
    EXPECT_TRUE(
        log.contains("scanQueue 0-3 of 4: 0 to analyze, 0 awaiting audio, 3 unidentifiable"));
    analyzer->scanQueue(nullptr, 0, 6);
    EXPECT_TRUE(log.contains("TrackAnalyzer: scanQueue: no queue"));
}

// A silent track's record (its loudness written as null) is found again: it is analysed
// once, and the entry is given no loudness rather than minus infinity.
TEST_F(TrackAnalyzerTest, SilentTrackIsAnalysedOnce) {
    auto silent = track("1");
    auto q = queueOf({silent});
    rig.cacheTrack(kAnalyzerServer, "1", tone(2.0, 0.0));
    auto analyzer = threadAnalyzer();
    analyzer->scanQueue(q, 0, 6);
    ASSERT_TRUE(vtest::eventually([&] { return results.count.load() == 1; }));
    ASSERT_TRUE(vtest::eventually([&] { return analyzer->pendingCount() == 0; }));
    nlohmann::json entry;
    ASSERT_TRUE(rig.state.loudnessCache()->loadJson(rig.analysisKey(kAnalyzerServer, "1"), entry));
    EXPECT_TRUE(entry["lufs"].is_null());
    analyzer->scanQueue(q, 0, 6);
    EXPECT_EQ(results.count.load(), 2);
    EXPECT_EQ(log.count("TrackAnalyzer: Analyzing:"), 1);
    EXPECT_EQ(silent->loudnessLufs, 0.0f);
    EXPECT_EQ(silent->truePeak, -100.0f);
}

// Submitting the same key again while it is queued or running queues nothing; both
// callbacks still learn the result (the second from the stored record if it came late).
TEST_F(TrackAnalyzerTest, PendingKeysAreQueuedOnce) {
    for (bool loopMode : {false, true}) {
        SCOPED_TRACE(loopMode ? "loop mode" : "own thread");
        vtest::StateLogCapture here;
        auto analyzer = loopMode ? loopAnalyzer() : threadAnalyzer();
        const std::string rk = loopMode ? "20" : "10";
        rig.cacheTrack(kAnalyzerServer, rk, tone(30.0, 0.3));
        const std::string key = rig.analysisKey(kAnalyzerServer, rk);
        const std::string path = network::CacheManager::cachePath(
            rig.audioDir, network::CacheManager::computeCacheKey(kAnalyzerServer, rk));
        std::atomic<int> calls{0};
        for (int i = 0; i < 3; ++i)
            analyzer->submitIfNeeded(nullptr, key, path, [&](const AnalysisResult&) { ++calls; });
        ASSERT_TRUE(vtest::eventually([&] { return calls.load() >= 1; }));
        ASSERT_TRUE(vtest::eventually([&] { return analyzer->pendingCount() == 0; }));
        EXPECT_EQ(here.count("TrackAnalyzer: Analyzing:"), 1);
        analyzer->submitIfNeeded(nullptr, key, path, [&](const AnalysisResult&) { ++calls; });
        EXPECT_TRUE(here.contains("TrackAnalyzer: Already cached: " + key));
        analyzer->submitIfNeeded(nullptr, "", path, nullptr);
        analyzer->submitIfNeeded(nullptr, key, "", nullptr);
        EXPECT_EQ(analyzer->pendingCount(), 0u);
    }
}

// A track whose bytes arrive through a pipe: the analysis decodes what is there and then
// waits for more, so the test decides how far it gets.
struct PipeTrack {
    std::string path;
    int fd = -1;
    explicit PipeTrack(const std::string& p) : path(p) {
        // A reader that stopped early makes a write fail instead of ending the test.
        std::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    ~PipeTrack() { close(); }
    void open() {
        fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
    }
    // False once the reader has closed its end.
    bool write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Feeds up to `chunks` decoder chunks after `from`, one at a time, until `done` holds
    // or the reader has gone; far less than the rest of the file.
    template <typename Done>
    void feed(const std::string& bytes, size_t from, int chunks, Done doneFn) {
        for (int i = 0; i < chunks && !doneFn(); ++i)
            if (!write(bytes.substr(from + static_cast<size_t>(i) * 4096 * 8, 4096 * 8))) return;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string wavBytes(const vtest::TempDir& dir, const std::vector<float>& pcm) {
    const std::string path = dir.file("pipe-src.wav");
    EXPECT_TRUE(atest::writeFloatWav(path, pcm, atest::kRate, 2));
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// cancelAll stops a running analysis at its next decoded chunk: the pipe stays open, so
// an analysis that read on would wait for its end. Nothing is written, and the track is
// queued again by the next request.
TEST_F(TrackAnalyzerTest, CancelTakesEffectWithinOneChunk) {
    for (bool loopMode : {false, true}) {
        SCOPED_TRACE(loopMode ? "loop mode" : "own thread");
        vtest::StateLogCapture here;
        auto analyzer = loopMode ? loopAnalyzer() : threadAnalyzer();
        PipeTrack pipe(rig.dir.file(loopMode ? "loop.pipe" : "thread.pipe"));
        const std::string bytes = wavBytes(rig.dir, tone(60.0, 0.3));
        const std::string key = rig.analysisKey(kAnalyzerServer, loopMode ? "31" : "30");
        analyzer->submitIfNeeded(nullptr, key, pipe.path, nullptr);
        pipe.open();
        const size_t opening = 44 + 4 * 11025 * 2 * 4;  // the header and 4 s
        // The write returns once the pipe holds no more than its buffer: decoding has begun.
        ASSERT_TRUE(pipe.write(bytes.substr(0, opening)));
        analyzer->cancelAll();
        // A few chunks more, whatever the decoder had in hand: the end of the file never comes.
        pipe.feed(bytes, opening, 16, [&] { return analyzer->pendingCount() == 0; });
        ASSERT_TRUE(vtest::eventually([&] { return analyzer->pendingCount() == 0; }));
        pipe.close();
        EXPECT_TRUE(here.contains("LoudnessAnalyzer: Analysis cancelled"));
        EXPECT_TRUE(here.contains("TrackAnalyzer: Cancelled or failed after"));
        AnalysisResult none;
        EXPECT_FALSE(player::loadAnalysisFromCache(&rig.state, key, none));
        // Once cancelled, the key is free again.
        const std::string real = rig.dir.file(loopMode ? "real-loop.wav" : "real-thread.wav");
        ASSERT_TRUE(atest::writeFloatWav(real, tone(1.0, 0.3), atest::kRate, 2));
        std::atomic<bool> done{false};
        analyzer->submitIfNeeded(nullptr, key, real, [&](const AnalysisResult&) { done = true; });
        ASSERT_TRUE(vtest::eventually([&] { return done.load(); }));
    }
}

// Reprioritised jobs run in loop mode too (the pool keeps no queue of the analyzer's), and
// jobs whose record exists are answered from it, outside the queue lock.
TEST_F(TrackAnalyzerTest, ReprioritizedJobsRunOrAreAnswered) {
    for (bool loopMode : {false, true}) {
        SCOPED_TRACE(loopMode ? "loop mode" : "own thread");
        auto analyzer = loopMode ? loopAnalyzer() : threadAnalyzer();
        const std::string base = loopMode ? "5" : "4";
        std::vector<player::AnalysisJob> jobs;
        std::atomic<int> answered{0};
        for (int i = 0; i < 3; ++i) {
            const std::string rk = base + std::to_string(i);
            rig.cacheTrack(kAnalyzerServer, rk, tone(1.0 + i, 0.2));
            player::AnalysisJob job;
            job.key = rig.analysisKey(kAnalyzerServer, rk);
            job.path = network::CacheManager::cachePath(
                rig.audioDir, network::CacheManager::computeCacheKey(kAnalyzerServer, rk));
            job.callback = [&, a = analyzer.get()](const AnalysisResult& r) {
                EXPECT_TRUE(r.valid);
                (void)a->pendingCount();  // would deadlock under the queue lock
                ++answered;
            };
            jobs.push_back(job);
        }
        // The first one's record exists already.
        AnalysisResult record;
        record.lufs = -7.0f;
        ASSERT_TRUE(
            rig.state.loudnessCache()->saveJson(jobs[0].key, player::analysisRecordJson(record)));
        jobs.push_back(player::AnalysisJob{"", "x", nullptr, nullptr});
        analyzer->reprioritize(jobs);
        ASSERT_TRUE(vtest::eventually([&] { return answered.load() == 3; }));
        ASSERT_TRUE(vtest::eventually([&] { return analyzer->pendingCount() == 0; }));
        for (int i = 1; i < 3; ++i) {
            AnalysisResult r;
            EXPECT_TRUE(player::loadAnalysisFromCache(&rig.state, jobs[i].key, r)) << i;
        }
    }
}

// Destruction waits for the analysis a pool thread runs: it ends cancelled once the pipe
// gives it the next chunk, and only then is the analyzer gone.
TEST_F(TrackAnalyzerTest, DestructionWaitsForRunningJobs) {
    auto analyzer = loopAnalyzer();
    PipeTrack pipe(rig.dir.file("d.pipe"));
    const std::string bytes = wavBytes(rig.dir, tone(30.0, 0.3));
    analyzer->submitIfNeeded(nullptr, rig.analysisKey(kAnalyzerServer, "90"), pipe.path, nullptr);
    pipe.open();
    const size_t opening = 44 + 4 * 11025 * 2 * 4;
    ASSERT_TRUE(pipe.write(bytes.substr(0, opening)));
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        analyzer.reset();
        destroyed = true;
    });
    pipe.feed(bytes, opening, 16, [&] { return destroyed.load(); });
    destroyer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(log.contains("TrackAnalyzer: Cancelled or failed after"))
        << "the job finished before the analyzer went";
}

}  // namespace
