#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/artwork/art_cache.h"
#include "app/artwork/art_cache_rules.h"
#include "app/engine_api/engine_handle.h"
#include "app/net/url_session.h"
#include "app/seam/manual_main_thread.h"
#include "tests/app/support/fake_engine_api.h"
#include "tests/app/support/log_capture.h"
#include "tests/app/support/test_images.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kMachine = "machine-1";
constexpr const char* kToken = "photo-token-1";  // the one the photo stand-in accepts
constexpr const char* kThumb = "/library/metadata/7/thumb/1715000000";

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One outcome of a fetch: the picture, and whether it came before fetch() returned.
struct Fetched {
    bool done = false;
    bool synchronous = false;
    bool onMainThread = false;
    vorlind::ArtImageRef image;
};

class ArtCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        raw_ = api_->create(&config_);
        ASSERT_NE(raw_, nullptr);
        api_->with(raw_, [this](vtest::FakeEngineApi::Script& s) {
            s.artworkBaseDir = artwork_.string();
        });
        handle_ = vorlind::EngineHandle::adopt(raw_, api_, reaper_);
    }

    std::string serverUrl() const { return standin_.url(""); }

    // Serves `bytes` for a thumbnail path (status other than 200: an HTML error page).
    void servePicture(const std::string& path, const std::string& bytes, int status = 200) {
        standin_.post("/photos", {{"pictures",
                                   {{path,
                                     {{"base64", vtest::base64Of(bytes)},
                                      {"type", "image/png"},
                                      {"status", status}}}}}});
    }

    std::unique_ptr<vorlind::ArtCache> makeCache(std::shared_ptr<vorlind::EngineHandle> handle) {
        return std::make_unique<vorlind::ArtCache>(
            vorlind::ArtCache::Config{main_, session_,
                                      [this] {
                                          return std::chrono::steady_clock::time_point{} +
                                                 std::chrono::milliseconds(clockMs_.load());
                                      }},
            std::move(handle));
    }
    void advanceClock(std::chrono::milliseconds by) { clockMs_ += by.count(); }

    Fetched fetch(vorlind::ArtCache& cache, const std::string& thumb, int width = 800,
                  const std::string& token = kToken) {
        auto out = std::make_shared<Fetched>();
        bool returned = false;
        cache.fetch(thumb, serverUrl(), token, kMachine, width,
                    [out, &returned, main = main_](vorlind::ArtImageRef image) {
                        out->done = true;
                        out->synchronous = !returned;
                        out->onMainThread = main->isCurrent();
                        out->image = std::move(image);
                    });
        returned = true;
        if (!out->done) {
            const bool arrived = vtest::eventually([&] {
                main_->runUntilIdle();
                return out->done;
            });
            EXPECT_TRUE(arrived) << "no completion for " << thumb;
        }
        return *out;
    }

    int touches(const std::string& key) const {
        int n = 0;
        for (const auto& c : api_->callsOf(raw_)) n += c == "artworkTouch " + key ? 1 : 0;
        return n;
    }
    int transcodeRequests() const {
        int n = 0;
        for (const auto& e : standin_.requestLog()) n += e["path"] == "/photo/:/transcode" ? 1 : 0;
        return n;
    }
    fs::path fileFor(const std::string& key) const {
        return artwork_ / key.substr(0, 1) / (key + ".jpg");
    }

    vtest::LogCapture log_;                 // first: outlives every thread that logs
    std::atomic<long long> clockMs_{1000};  // the caches' clock, moved by hand
    vtest::TempDir state_;
    fs::path artwork_ = state_.path() / "artwork";
    vtest::Standin standin_{vtest::Standin::withModules({"photo_library.py"})};
    std::shared_ptr<vorlind::ManualMainThread> main_ =
        std::make_shared<vorlind::ManualMainThread>();
    std::shared_ptr<vorlind::UrlSession> session_ =
        std::make_shared<vorlind::UrlSession>(vorlind::UrlSession::Config{});
    std::shared_ptr<vtest::FakeEngineApi> api_ = std::make_shared<vtest::FakeEngineApi>();
    std::shared_ptr<vorlind::EngineReaper> reaper_ = std::make_shared<vorlind::EngineReaper>();
    BriskenConfig config_{};
    BriskenEngine* raw_ = nullptr;
    std::shared_ptr<vorlind::EngineHandle> handle_;
    const vtest::Rgba red_{220, 20, 30, 255};
};

// The first fetch downloads from the transcoder, keeps the server's bytes as they are in
// the engine's folder and reports the use; the next comes from memory before fetch()
// returns; a new connection's cache finds the file on disk.
TEST_F(ArtCacheTest, ArtComesFromTheNetworkThenMemoryThenDisk) {
    const std::string png = vtest::pngBytes(vtest::solidImage(40, 30, red_));
    servePicture(kThumb, png);
    const std::string key = vorlind::ArtCache::cacheKey(kMachine, kThumb, 800);
    {
        auto cache = makeCache(handle_);
        ASSERT_EQ(cache->artworkBaseDir(), artwork_.string());
        const auto first = fetch(*cache, kThumb);
        ASSERT_NE(first.image, nullptr);
        EXPECT_FALSE(first.synchronous);
        EXPECT_TRUE(first.onMainThread);
        EXPECT_EQ(first.image->width, 40u);
        EXPECT_EQ(first.image->height, 30u);
        EXPECT_EQ(fileText(fileFor(key)), png);
        EXPECT_EQ(touches(key), 1);
        const auto log = standin_.requestLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["query"], std::string("width=800&height=800&minSize=1&url=") + kThumb +
                                       "&X-Plex-Token=" + kToken);

        const auto second = fetch(*cache, kThumb);
        EXPECT_TRUE(second.synchronous);
        EXPECT_EQ(second.image, first.image);
        EXPECT_EQ(standin_.requestLog().size(), 1u);
        EXPECT_EQ(touches(key), 1);  // a memory hit reports nothing
    }
    auto next = makeCache(handle_);
    const auto fromDisk = fetch(*next, kThumb);
    ASSERT_NE(fromDisk.image, nullptr);
    EXPECT_FALSE(fromDisk.synchronous);
    EXPECT_TRUE(fromDisk.onMainThread);
    EXPECT_EQ(fromDisk.image->width, 40u);
    EXPECT_EQ(standin_.requestLog().size(), 1u);
    EXPECT_EQ(touches(key), 2);
    EXPECT_TRUE(fetch(*next, kThumb).synchronous);  // the disk hit joined the memory tier
}

// Two widths of one path are two requests, two files and two memory entries.
TEST_F(ArtCacheTest, EachWidthIsAnEntryOfItsOwn) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    auto cache = makeCache(handle_);
    ASSERT_NE(fetch(*cache, kThumb, 800).image, nullptr);
    ASSERT_NE(fetch(*cache, kThumb, 400).image, nullptr);
    EXPECT_EQ(transcodeRequests(), 2);
    EXPECT_EQ(cache->memoryCount(), 2u);
    EXPECT_TRUE(fs::exists(fileFor(vorlind::ArtCache::cacheKey(kMachine, kThumb, 800))));
    EXPECT_TRUE(fs::exists(fileFor(vorlind::ArtCache::cacheKey(kMachine, kThumb, 400))));
    EXPECT_NE(standin_.requestLog()[1]["query"].get<std::string>().find("width=400&height=400"),
              std::string::npos);
}

// Without an engine folder the art still arrives and stays in memory, nothing is read or
// written on disk, and the use is still reported while a handle is attached; without any
// handle nothing reaches an engine.
TEST_F(ArtCacheTest, WithoutAnArtworkFolderTheDiskTierDoesNothing) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    api_->with(raw_, [](vtest::FakeEngineApi::Script& s) { s.artworkBaseDir.reset(); });
    auto cache = makeCache(handle_);
    EXPECT_EQ(cache->artworkBaseDir(), std::nullopt);
    ASSERT_NE(fetch(*cache, kThumb).image, nullptr);
    EXPECT_FALSE(fs::exists(artwork_));
    EXPECT_EQ(touches(vorlind::ArtCache::cacheKey(kMachine, kThumb, 800)), 1);

    api_->clearCalls();
    auto unattached = makeCache(nullptr);
    ASSERT_NE(fetch(*unattached, kThumb).image, nullptr);
    EXPECT_TRUE(api_->calls().empty());
    EXPECT_FALSE(fs::exists(artwork_));
}

// An empty path yields nothing, with no request and no log line; a path that is an
// absolute URL is requested as it is (no transcoder, no token).
TEST_F(ArtCacheTest, EmptyPathsYieldNothingAndAbsoluteUrlsGoOutUnchanged) {
    auto cache = makeCache(handle_);
    const auto nothing = fetch(*cache, "");
    EXPECT_EQ(nothing.image, nullptr);
    EXPECT_TRUE(nothing.onMainThread);
    EXPECT_TRUE(standin_.requestLog().empty());
    EXPECT_EQ(log_.count(), 0u);

    servePicture("/art/cover.png", vtest::pngBytes(vtest::solidImage(5, 5, red_)));
    const std::string absolute = standin_.url("/art/cover.png");
    const auto art = fetch(*cache, absolute);
    ASSERT_NE(art.image, nullptr);
    const auto log = standin_.requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["path"], "/art/cover.png");
    EXPECT_EQ(log[0]["query"], "");
    EXPECT_TRUE(fs::exists(fileFor(vorlind::ArtCache::cacheKey(kMachine, absolute, 800))));
}

// A refused download (401 with an HTML page) is one masked log line and no picture: no
// file, no report to the engine, nothing in memory, and the next fetch tries again.
TEST_F(ArtCacheTest, AFailedDownloadIsLoggedWithoutTheTokenAndYieldsNothing) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    auto cache = makeCache(handle_);
    const auto refused = fetch(*cache, kThumb, 800, "wrong-token");
    EXPECT_EQ(refused.image, nullptr);
    const auto log = standin_.requestLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["status"], 401);
    const auto lines = log_.texts("ArtCache");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("ArtCache: fetch failed for ") + kThumb +
                            " status=401 error=none dataLen=" +
                            std::to_string(log[0]["bytes_sent"].get<long long>()) +
                            " url=" + serverUrl() +
                            "/photo/:/transcode?width=800&height=800&minSize=1&url=" + kThumb +
                            "&X-Plex-Token=***");
    EXPECT_EQ(lines[0].find("wrong-token"), std::string::npos);
    const std::string key = vorlind::ArtCache::cacheKey(kMachine, kThumb, 800);
    EXPECT_FALSE(fs::exists(fileFor(key)));
    EXPECT_EQ(touches(key), 0);
    EXPECT_EQ(cache->memoryCount(), 0u);

    ASSERT_NE(fetch(*cache, kThumb).image, nullptr);
    EXPECT_EQ(transcodeRequests(), 2);
}

// A picture the server keeps refusing is asked for again once its failure is forgotten, but
// logged once a minute for its path; another path's failure has a line of its own.
TEST_F(ArtCacheTest, ARepeatedFailureIsLoggedOncePerPath) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    const std::string other = "/library/metadata/8/thumb/1";
    servePicture(other, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    auto cache = makeCache(handle_);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(fetch(*cache, kThumb, 800, "wrong-token").image, nullptr);
        advanceClock(vorlind::ArtCache::kFailureRetryDelay);
    }
    EXPECT_EQ(fetch(*cache, other, 800, "wrong-token").image, nullptr);
    EXPECT_EQ(transcodeRequests(), 6);
    const auto lines = log_.texts("ArtCache");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("fetch failed for " + std::string(kThumb) + " status=401"),
              std::string::npos);
    EXPECT_NE(lines[1].find("fetch failed for " + other + " status=401"), std::string::npos);
}

// A file that does not decode falls through to the network and is replaced by the download;
// a server that answers no picture (status 200, other bytes) is a failure like any other.
TEST_F(ArtCacheTest, AnUnreadableFileIsReplacedByTheNextDownload) {
    const std::string key = vorlind::ArtCache::cacheKey(kMachine, kThumb, 800);
    fs::create_directories(fileFor(key).parent_path());
    std::ofstream(fileFor(key)) << "not a picture";
    const std::string png = vtest::pngBytes(vtest::solidImage(6, 6, red_));
    servePicture(kThumb, png);
    auto cache = makeCache(handle_);
    ASSERT_NE(fetch(*cache, kThumb).image, nullptr);
    EXPECT_EQ(fileText(fileFor(key)), png);

    servePicture("/library/metadata/8/thumb/1", "GIF89a but not really");
    EXPECT_EQ(fetch(*cache, "/library/metadata/8/thumb/1").image, nullptr);
    const auto lines = log_.texts("ArtCache");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("status=200 error=none dataLen=21"), std::string::npos) << lines[0];
}

// After detaching, a disk hit still delivers its picture and the engine hears nothing.
TEST_F(ArtCacheTest, ADetachedCacheStillReadsDiskButCallsNoEngine) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    ASSERT_NE(fetch(*makeCache(handle_), kThumb).image, nullptr);  // leaves the file
    auto cache = makeCache(handle_);
    cache->detachHandle();
    api_->clearCalls();
    const auto fromDisk = fetch(*cache, kThumb);
    ASSERT_NE(fromDisk.image, nullptr);
    EXPECT_EQ(transcodeRequests(), 1);
    EXPECT_TRUE(api_->callsOf(raw_).empty());
}

// Once the cache is gone, a download that finishes is a failure: logged, and the completion
// gets nothing. A disk hit queued before still reaches its completion.
TEST_F(ArtCacheTest, WorkThatOutlivesTheCacheStillCompletes) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    ASSERT_NE(fetch(*makeCache(handle_), kThumb).image, nullptr);  // leaves the file

    const std::string held = "/library/metadata/9/thumb/1";
    servePicture(held, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    standin_.addFault({{"match", "/photo/"}, {"gate", "hold"}});
    auto cache = makeCache(handle_);
    std::atomic<int> heldDone{0}, diskDone{0};
    vorlind::ArtImageRef heldImage, diskImage;
    cache->fetch(held, serverUrl(), kToken, kMachine, 800, [&](vorlind::ArtImageRef image) {
        heldImage = std::move(image);
        ++heldDone;
    });
    ASSERT_TRUE(vtest::eventually([&] { return standin_.stats().value("active", 0) == 1; }));
    cache->fetch(kThumb, serverUrl(), kToken, kMachine, 800, [&](vorlind::ArtImageRef image) {
        diskImage = std::move(image);
        ++diskDone;
    });
    cache.reset();  // the file read queued before finishes first
    ASSERT_TRUE(standin_.openGate("hold"));
    ASSERT_TRUE(vtest::eventually([&] {
        main_->runUntilIdle();
        return heldDone == 1 && diskDone == 1;
    }));
    EXPECT_NE(diskImage, nullptr);
    EXPECT_EQ(heldImage, nullptr);
    const auto lines = log_.texts("ArtCache");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fetch failed for " + held + " status=200 error=none"),
              std::string::npos);
}

// prefetch warms both tiers for every item; the memory tier keeps at most 20 pictures.
TEST_F(ArtCacheTest, PrefetchWarmsBothTiersAndMemoryHoldsTwenty) {
    std::vector<vorlind::ArtCache::Item> items;
    for (int i = 0; i < 22; ++i) {
        const std::string path = "/library/metadata/" + std::to_string(i) + "/thumb/1";
        servePicture(path, vtest::pngBytes(vtest::solidImage(4, 4, red_)));
        items.push_back({path, kMachine});
    }
    auto cache = makeCache(handle_);
    cache->prefetch(items, serverUrl(), kToken, 800);
    ASSERT_TRUE(vtest::eventually([&] {
        main_->runUntilIdle();
        int files = 0;
        for (const auto& item : items)
            files +=
                fs::exists(fileFor(vorlind::ArtCache::cacheKey(kMachine, item.thumbPath, 800)));
        return files == 22 && session_->waitIdle(std::chrono::milliseconds(0)) &&
               main_->pending() == 0;
    }));
    EXPECT_EQ(cache->memoryCount(), vorlind::ArtCache::kMemoryCountLimit);
    EXPECT_EQ(transcodeRequests(), 22);
}

// Overlapping fetches of one picture make one request, and each waiter gets its outcome:
// the picture for all, or nothing for all; another width is a request of its own.
TEST_F(ArtCacheTest, OverlappingFetchesOfOnePictureShareOneRequest) {
    const std::string missing = "/library/metadata/8/thumb/1";
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    servePicture(missing, "<html>Not Found</html>", 404);
    standin_.addFault({{"match", "/photo/"}, {"gate", "hold"}});
    auto cache = makeCache(handle_);
    struct Case {
        std::string path;
        int width;
        bool found;
    };
    const std::vector<Case> cases = {
        {kThumb, 800, true}, {missing, 800, false}, {kThumb, 400, true}};
    constexpr int kWaiters = 4;
    std::vector<std::vector<Fetched>> outcomes(cases.size(), std::vector<Fetched>(kWaiters));
    for (std::size_t c = 0; c < cases.size(); ++c) {
        for (int w = 0; w < kWaiters; ++w) {
            cache->fetch(cases[c].path, serverUrl(), kToken, kMachine, cases[c].width,
                         [&outcomes, c, w, main = main_](vorlind::ArtImageRef image) {
                             Fetched& out = outcomes[c][w];
                             EXPECT_FALSE(out.done) << "a second completion";
                             out.done = true;
                             out.onMainThread = main->isCurrent();
                             out.image = std::move(image);
                         });
        }
    }
    ASSERT_TRUE(vtest::eventually(
        [&] { return standin_.stats().value("active", 0) == static_cast<int>(cases.size()); }));
    ASSERT_TRUE(standin_.openGate("hold"));
    ASSERT_TRUE(vtest::eventually([&] {
        main_->runUntilIdle();
        for (const auto& waiters : outcomes)
            for (const auto& out : waiters)
                if (!out.done) return false;
        return true;
    }));
    EXPECT_EQ(transcodeRequests(), static_cast<int>(cases.size()));
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].path + " @" + std::to_string(cases[c].width));
        for (const auto& out : outcomes[c]) {
            EXPECT_TRUE(out.onMainThread);
            EXPECT_EQ(out.image != nullptr, cases[c].found);
            EXPECT_EQ(out.image, outcomes[c][0].image);  // one decoded picture for all
        }
    }
    EXPECT_EQ(touches(vorlind::ArtCache::cacheKey(kMachine, kThumb, 800)), 1);
    EXPECT_EQ(log_.texts("ArtCache").size(), 1u);
}

// A picture the server does not have (404) or gives as bytes that do not decode answers
// nothing, without a request, until kFailureRetryDelay has passed; then it is asked for
// once more, and a picture that has come meanwhile arrives. Another token is another
// request.
TEST_F(ArtCacheTest, AFailedPictureIsNotAskedForAgainForAWhile) {
    struct Case {
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {{"/library/metadata/8/thumb/1", "<html>Not Found</html>", 404},
                                     {"/library/metadata/9/thumb/1", "GIF89a but not really", 200}};
    auto cache = makeCache(handle_);
    int expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        servePicture(c.path, c.body, c.status);
        EXPECT_EQ(fetch(*cache, c.path).image, nullptr);
        EXPECT_EQ(transcodeRequests(), ++expected);

        for (int i = 0; i < 3; ++i) {
            const auto again = fetch(*cache, c.path);
            EXPECT_EQ(again.image, nullptr);
            EXPECT_FALSE(again.synchronous);
            EXPECT_TRUE(again.onMainThread);
        }
        advanceClock(vorlind::ArtCache::kFailureRetryDelay - std::chrono::milliseconds(1));
        EXPECT_EQ(fetch(*cache, c.path).image, nullptr);
        EXPECT_EQ(transcodeRequests(), expected);

        EXPECT_EQ(fetch(*cache, c.path, 800, "photo-token-2").image, nullptr);
        EXPECT_EQ(transcodeRequests(), ++expected);

        servePicture(c.path, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
        advanceClock(std::chrono::milliseconds(1));
        EXPECT_NE(fetch(*cache, c.path).image, nullptr);
        EXPECT_EQ(transcodeRequests(), ++expected);
        EXPECT_TRUE(fetch(*cache, c.path).synchronous);
        EXPECT_EQ(transcodeRequests(), expected);
    }
}

// A memory hit asked for on another thread completes on that thread, at once.
TEST_F(ArtCacheTest, AMemoryHitCompletesOnTheCallersThread) {
    servePicture(kThumb, vtest::pngBytes(vtest::solidImage(8, 8, red_)));
    auto cache = makeCache(handle_);
    ASSERT_NE(fetch(*cache, kThumb).image, nullptr);
    std::thread::id caller, ranOn;
    bool got = false;
    std::thread([&] {
        caller = std::this_thread::get_id();
        cache->fetch(kThumb, serverUrl(), kToken, kMachine, 800, [&](vorlind::ArtImageRef image) {
            ranOn = std::this_thread::get_id();
            got = image != nullptr;
        });
    }).join();
    EXPECT_TRUE(got);
    EXPECT_EQ(ranOn, caller);
}

}  // namespace
