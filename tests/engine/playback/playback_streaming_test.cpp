#include <gtest/gtest.h>

#include <filesystem>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/cache/cache_manager.h"
#include "engine/audio/cache/streaming_source_request.h"
#include "engine/audio/core/audio_stage.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "engine/foundation/curl_uv_multi.h"
#include "engine/foundation/event_loop.h"
#include "engine/playback/controller/playback_controller.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/foundation/loop_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/playback/list_play_queue.h"
#include "tests/engine/playback/streaming_controller_parts.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

using Controller = player::PlaybackController;
using Mixer = player::MixerStream<double>;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kStreamingRate = 48000;

// A server item that the server converts: it counts how often it was told the
// conversion was opened.
struct ConversionItem : player::PlayQueueItem {
    std::atomic<int> opened{0};
    player::ResolvedStream resolveForOpen() const override {
        player::ResolvedStream r;
        r.url = url;
        r.transcoded = true;
        r.cacheKeySuffix = ":opus:96";
        r.bitrateKbps = 96;
        return r;
    }
    void noteOpened(const player::ResolvedStream&) override { ++opened; }
};

// Generated FLAC tracks on a loopback server; the mixer, real-time mixer and back end on
// a hand-pumped virtual device (the test thread is the device thread); the transfer
// engine on a loop of its own; the disk cache in a temp folder.
class StreamingControllerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new vtest::TempDir;
        ok_ =
            rtest::makeFlacTrack(dir_->path(), "a.flac", kStreamingRate + 321, kStreamingRate, a_);
        vtest::Standin::Options options;
        options.modules = {rtest::writeFilesModule(dir_->path())};
        server_ = new vtest::Standin(options);
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(ok_) << "the flac tool could not make the track";
        ASSERT_TRUE(server_->running());
        ASSERT_TRUE(server_->reset());
        ASSERT_TRUE(rig_.ok);
        net_.start();
        Controller::Config c = net_.config();
        controller_ = std::make_shared<Controller>(rig_.mixer, c);
        controller_->addObserver(&rec_);
    }
    void TearDown() override {
        // Streams hold downloads on the transfer engine: the controller goes first.
        controller_.reset();
        net_.stop();
        rig_.stop();
    }

    // Pumps the device until the observer saw the event.
    [[nodiscard]] bool pumpUntil(const std::string& event) {
        return vtest::stepUntil([&] { return rec_.has(event); },
                                [&] {
                                    rig_.pump();
                                    return true;
                                });
    }
    std::shared_ptr<vtest::ListPlayQueue> queue(
        std::vector<std::shared_ptr<player::PlayQueueItem>> items) {
        auto q = std::make_shared<vtest::ListPlayQueue>(std::move(items));
        q->load("streamed");
        return q;
    }

    static vtest::TempDir* dir_;
    static vtest::Standin* server_;
    static rtest::Track a_;
    static bool ok_;

    ctltest::Rig rig_;
    ctltest::StreamingParts net_;
    ctltest::Recorder rec_;
    std::shared_ptr<Controller> controller_;
};

vtest::TempDir* StreamingControllerTest::dir_ = nullptr;
vtest::Standin* StreamingControllerTest::server_ = nullptr;
rtest::Track StreamingControllerTest::a_;
bool StreamingControllerTest::ok_ = false;

// A direct-play item and a conversion of the same server track stream over HTTP, play
// through the device and end up complete in the disk cache; played again, both come from
// the cache without a request, and the complete conversion is not announced again.
TEST_F(StreamingControllerTest, HttpItemsPlayIntoTheDiskCacheAndReplayWithoutRequests) {
    auto direct = std::make_shared<player::PlayQueueItem>();
    direct->id = "item-0";
    direct->title = "Direct";
    direct->url = server_->url("/files/a.flac");
    direct->machineId = "machine";
    direct->ratingKey = "42";
    auto conversion = std::make_shared<ConversionItem>();
    conversion->id = "item-1";
    conversion->title = "Converted";
    conversion->url = server_->url("/files/a.flac");
    conversion->machineId = "machine";
    conversion->ratingKey = "42";
    const std::string directKey = player::streamingCacheKey("machine", "42", "");
    const std::string conversionKey = player::streamingCacheKey("machine", "42", ":opus:96");
    const std::string cacheDir = net_.cacheDir.path().string();

    ASSERT_TRUE(controller_->transport().play(queue({direct, conversion})));
    const uint64_t firstFrom = rig_.device->capturedFrames();
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(pumpUntil("track item-1"));
    ASSERT_TRUE(pumpUntil("stopped")) << "the queue plays to its end";
    EXPECT_GT(rig_.peakSince(firstFrom), 0.1f) << "the streamed audio reached the device";
    ASSERT_TRUE(
        vtest::eventually([&] { return rec_.has("cached item-0") && rec_.has("cached item-1"); }));
    EXPECT_TRUE(network::CacheManager::isComplete(cacheDir, directKey));
    EXPECT_TRUE(network::CacheManager::isComplete(cacheDir, conversionKey));
    EXPECT_EQ(conversion->opened.load(), 1)
        << "the conversion was announced once, when it was first opened";
    EXPECT_GT(server_->requestLog().size(), 0u);

    ASSERT_TRUE(server_->reset());
    rec_.clear();
    ASSERT_TRUE(controller_->transport().play(queue({direct, conversion})));
    const uint64_t secondFrom = rig_.device->capturedFrames();
    ASSERT_TRUE(pumpUntil("started"));
    ASSERT_TRUE(pumpUntil("track item-1"));
    ASSERT_TRUE(pumpUntil("stopped"));
    EXPECT_GT(rig_.peakSince(secondFrom), 0.1f) << "played from the disk cache";
    EXPECT_TRUE(rec_.has("cached item-0")) << "a complete entry reports ready at once";
    EXPECT_EQ(server_->requestLog().size(), 0u) << server_->requestLog().dump();
    EXPECT_EQ(conversion->opened.load(), 1) << "a complete conversion is not requested again";
}

// The polled cache figures follow the streamed track: nothing before it opens, then its
// download in the disk cache and the read-ahead window at the read position, and the disk
// cache's own totals.
TEST_F(StreamingControllerTest, CacheStatisticsFollowTheStreamedTrack) {
    const auto idle = controller_->transport().getCacheStats();
    EXPECT_EQ(idle.fileSize, static_cast<uint64_t>(-1));
    EXPECT_EQ(idle.diskCachedBytes, 0u);
    EXPECT_EQ(idle.rangeCount, 0);
    controller_->precache().setCacheMaxSizeBytes(64ull << 20);

    auto item = std::make_shared<player::PlayQueueItem>();
    item->id = "item-0";
    item->url = server_->url("/files/a.flac");
    item->machineId = "machine";
    item->ratingKey = "7";
    ASSERT_TRUE(controller_->transport().play(queue({item})));
    ASSERT_TRUE(pumpUntil("started"));
    const auto fileBytes =
        static_cast<uint64_t>(std::filesystem::file_size(dir_->path() / "a.flac"));
    // The device is held: the download completes while the read position stays put.
    ASSERT_TRUE(
        vtest::eventually([&] { return controller_->transport().getCacheStats().fullyCached; }));
    const auto s = controller_->transport().getCacheStats();
    EXPECT_EQ(s.fileSize, fileBytes);
    EXPECT_EQ(s.diskCachedBytes, fileBytes);
    EXPECT_GT(s.readPosition, 0u) << "the decoder has read the head";
    EXPECT_EQ(s.memWindowStart, s.readPosition);
    EXPECT_GE(s.memWindowEnd, s.memWindowStart);
    EXPECT_LE(s.memWindowEnd, fileBytes);
    EXPECT_LE(s.rangeCount, 4);

    const auto disk = controller_->precache().getDiskCacheStats();
    EXPECT_EQ(disk.maxBytes, 64ull << 20);
    EXPECT_GE(disk.entries, 1u);
    EXPECT_GE(disk.totalBytes, fileBytes);

    ASSERT_TRUE(pumpUntil("stopped"));
    EXPECT_EQ(controller_->transport().getCacheStats().fileSize, static_cast<uint64_t>(-1))
        << "no stream, no figures";
}

// A URL the server refuses fails on its "stream-open" thread: the item is marked and the
// queue ends without anything reaching the mixer.
TEST_F(StreamingControllerTest, AnHttpItemTheServerRefusesIsMarkedAndSkipped) {
    auto missing = std::make_shared<player::PlayQueueItem>();
    missing->id = "missing";
    missing->url = server_->url("/files/missing.flac");
    missing->machineId = "machine";
    missing->ratingKey = "7";
    auto q = queue({missing});
    ASSERT_TRUE(controller_->transport().play(q));
    ASSERT_TRUE(pumpUntil("stopped"));
    EXPECT_EQ(q->getItem(0)->cacheState, player::CacheState::CACHE_ERROR);
    EXPECT_TRUE(rig_.mixer->getInputs().empty());
    EXPECT_FALSE(network::CacheManager::isComplete(net_.cacheDir.path().string(),
                                                   player::streamingCacheKey("machine", "7", "")));
}

// A track whose reply the server holds after its first bytes is still opening (the probe
// waits for more) when the listener stops or moves on: the controller cancels the open, so
// the server sees the connection closed long before the reply would have gone on, and the
// next track plays.
TEST_F(StreamingControllerTest, AStopOrASkipCancelsAStreamStillOpening) {
    auto heldItem = [&](const std::string& id, const std::string& path) {
        auto item = std::make_shared<player::PlayQueueItem>();
        item->id = id;
        item->url = server_->url(path);
        item->machineId = "machine";
        item->ratingKey = id;
        return item;
    };
    auto entryOf = [&](const std::string& target) {
        for (const auto& e : server_->requestLog())
            if (e.value("target", std::string()) == target) return e;
        return nlohmann::json();
    };
    auto cancelled = [&](const std::string& target) {
        return vtest::eventually([&] {
            const auto e = entryOf(target);
            return e.is_object() && e.value("done", false) && e.value("client_gone", false);
        });
    };
    const std::string first = "/files/a.flac?pause_at=64&pause_gate=held&n=1";
    const std::string second = "/files/a.flac?pause_at=64&pause_gate=held&n=2";

    {
        SCOPED_TRACE("stop");
        ASSERT_TRUE(controller_->transport().play(queue({heldItem("held-1", first)})));
        ASSERT_TRUE(vtest::eventually([&] { return entryOf(first).is_object(); }))
            << "the download is under way";
        controller_->transport().stop();
        EXPECT_TRUE(cancelled(first)) << server_->requestLog().dump();
        // The stop is reported on the loop; one reported after the next play would end that
        // play's wait for its own "stopped" at once.
        ASSERT_TRUE(vtest::eventually([&] { return rec_.has("stopped"); }));
        EXPECT_FALSE(rec_.has("started"));
    }
    {
        SCOPED_TRACE("skip");
        rec_.clear();
        auto playable = std::make_shared<player::PlayQueueItem>();
        playable->id = "item-b";
        playable->url = server_->url("/files/a.flac");
        playable->machineId = "machine";
        playable->ratingKey = "b";
        ASSERT_TRUE(controller_->transport().play(queue({heldItem("held-2", second), playable})));
        ASSERT_TRUE(vtest::eventually([&] { return entryOf(second).is_object(); }));
        const uint64_t from = rig_.device->capturedFrames();
        ASSERT_TRUE(controller_->transport().next());
        EXPECT_TRUE(cancelled(second)) << server_->requestLog().dump();
        ASSERT_TRUE(pumpUntil("started"));
        ASSERT_TRUE(pumpUntil("stopped")) << "the next track plays to the queue's end";
        EXPECT_GT(rig_.peakSince(from), 0.1f);
        EXPECT_TRUE(rec_.has("track item-b"));
    }
}

// The signal path of a streamed track says whether the server converts it.
TEST_F(StreamingControllerTest, TheSignalPathShowsAConversion) {
    auto direct = std::make_shared<player::PlayQueueItem>();
    direct->id = "item-0";
    direct->url = server_->url("/files/a.flac");
    direct->machineId = "machine";
    direct->ratingKey = "51";
    auto conversion = std::make_shared<ConversionItem>();
    conversion->id = "item-1";
    conversion->url = server_->url("/files/a.flac");
    conversion->machineId = "machine";
    conversion->ratingKey = "52";
    auto sourceStage = [&]() -> std::optional<player::AudioStage> {
        std::vector<player::AudioStage> stages;
        controller_->transport().appendCurrentStreamStages(stages);
        for (const auto& stage : stages)
            if (stage.type == player::kStageSource) return stage;
        return std::nullopt;
    };

    ASSERT_TRUE(controller_->transport().play(queue({direct, conversion})));
    ASSERT_TRUE(pumpUntil("started"));
    const auto first = sourceStage();
    ASSERT_TRUE(first) << "a playing track has a source stage";
    EXPECT_FALSE(first->source.transcoded);
    ASSERT_TRUE(pumpUntil("track item-1"));
    bool converted = false;
    ASSERT_TRUE(vtest::stepUntil(
        [&] {
            const auto stage = sourceStage();
            converted = stage && stage->source.transcoded;
            return converted || rec_.has("stopped");
        },
        [&] {
            rig_.pump();
            return true;
        }));
    EXPECT_TRUE(converted) << "the conversion shows in the signal path while it plays";
    ASSERT_TRUE(pumpUntil("stopped"));
}

}  // namespace
