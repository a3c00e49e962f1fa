#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/artwork/art_cache.h"
#include "app/engine_api/engine_handle.h"
#include "app/net/url_session.h"
#include "app/palette/album_color_extractor.h"
#include "app/palette/palette_cache.h"
#include "app/palette/palette_json.h"
#include "app/seam/manual_main_thread.h"
#include "tests/app/support/fake_engine_api.h"
#include "tests/app/support/test_images.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"

namespace {

constexpr const char* kPhotoToken = "photo-token-1";

// The engine's palette calls, in order: ("put", key, json) and ("clear").
struct PaletteCall {
    std::string kind, key, json;
};

class PaletteCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        raw_ = api_->create(&config_);
        handle_ = vorlind::EngineHandle::adopt(raw_, api_, reaper_);
    }

    void serve(const std::string& path, const vorlind::ArtImage& image) {
        standin_.post(
            "/photos",
            {{"pictures",
              {{path,
                {{"base64", vtest::base64Of(vtest::pngBytes(image))}, {"type", "image/png"}}}}}});
    }
    std::unique_ptr<vorlind::ArtCache> artCache() {
        return std::make_unique<vorlind::ArtCache>(vorlind::ArtCache::Config{main_, session_, {}},
                                                   nullptr);
    }
    std::unique_ptr<vorlind::PaletteCache> paletteCache(
        std::shared_ptr<vorlind::EngineHandle> handle) {
        return std::make_unique<vorlind::PaletteCache>(vorlind::PaletteCache::Config{main_},
                                                       std::move(handle));
    }
    std::vector<PaletteCall> paletteCalls() const {
        std::vector<PaletteCall> out;
        for (const auto& c : api_->callsOf(raw_)) {
            if (c.rfind("palettePut ", 0) == 0) {
                const auto rest = c.substr(11);
                const auto space = rest.find(' ');
                out.push_back({"put", rest.substr(0, space), rest.substr(space + 1)});
            } else if (c == "paletteClear") {
                out.push_back({"clear", "", ""});
            }
        }
        return out;
    }
    // Pumps the main thread until `done` holds and nothing is left in flight.
    [[nodiscard]] bool settle(const std::function<bool()>& done) {
        return vtest::eventually([&] {
            main_->runUntilIdle();
            return done() && session_->waitIdle(std::chrono::milliseconds(0)) &&
                   main_->pending() == 0;
        });
    }
    int requests() const { return static_cast<int>(standin_.requestLog().size()); }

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
};

// Keys are the digest of "<machine>:<path>", with no width (values from Python's hashlib).
TEST(PaletteCacheKeys, KeysNameAServersPathWhateverTheWidth) {
    EXPECT_EQ(vorlind::PaletteCache::cacheKey("abc", "/a"),
              "ffa37f232fc831a3f320a8a5a4a5e7551fcb942623486c14ab372c4a2413a146");
    EXPECT_EQ(vorlind::PaletteCache::cacheKey("xyz", "/a"),
              "402d1254db901968b0aea775d81a3920d745c2094595ff3e1609011e50f9a6a5");
}

// The entry is {"p": [[r, g, b] × 8]} without spaces, each number the float's shortest
// text, and reads back as the same floats.
TEST(PaletteJson, TheEntryIsCompactAndReadsBackExactly) {
    const vorlind::Palette greys = vorlind::AlbumColorExtractor::defaultPalette();
    const std::string text = vorlind::paletteEntryJson(greys);
    EXPECT_EQ(text.substr(0, 40), "{\"p\":[[0.11111111,0.11111111,0.11111111]");
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_EQ(vorlind::paletteFromEntryJson(text), greys);
    EXPECT_EQ(vorlind::paletteFromEntryJson("{\"p\":[[1,2]]}"), std::nullopt);
}

// Upcoming art becomes a palette in memory and in the engine; a second prefetch of the same
// pairs fetches, extracts and sends nothing.
TEST_F(PaletteCacheTest, PalettesAreMadeOnceAndHandedToTheEngine) {
    serve("/t/1", vtest::solidImage(16, 16, {230, 40, 30, 255}));
    serve("/t/2", vtest::solidImage(16, 16, {0, 0, 0, 255}));
    auto art = artCache();
    auto palettes = paletteCache(handle_);
    const std::vector<vorlind::ArtCache::Item> items = {{"/t/1", "m1"}, {"/t/2", "m1"}};
    palettes->prefetch(*art, items, standin_.url(""), kPhotoToken);
    ASSERT_TRUE(settle([&] { return palettes->count() == 2; }));

    const auto calls = paletteCalls();
    ASSERT_EQ(calls.size(), 2u);
    std::map<std::string, vorlind::Palette> sent;
    for (const auto& c : calls) sent[c.key] = vorlind::paletteFromEntryJson(c.json).value();
    const std::string red = vorlind::PaletteCache::cacheKey("m1", "/t/1");
    const std::string black = vorlind::PaletteCache::cacheKey("m1", "/t/2");
    ASSERT_EQ(sent.count(red), 1u);
    EXPECT_EQ(sent[red], palettes->palette(red).value());
    EXPECT_EQ(sent[red][0].r, 1.0f);  // pushed: 230/255 moved away from its luma
    EXPECT_EQ(sent[black], vorlind::AlbumColorExtractor::defaultPalette());  // all-black art
    const int fetched = requests();
    EXPECT_EQ(fetched, 2);

    auto freshArt = artCache();  // would have to ask the server for anything it is asked
    palettes->prefetch(*freshArt, items, standin_.url(""), kPhotoToken);
    ASSERT_TRUE(settle([] { return true; }));
    EXPECT_EQ(requests(), fetched);
    EXPECT_EQ(paletteCalls().size(), 2u);
}

// The same path on two servers is two palettes; clear() empties memory and the engine's
// store, and the next prefetch goes through the art cache again and sends again.
TEST_F(PaletteCacheTest, ClearForgetsAndTheNextPrefetchMakesThemAgain) {
    serve("/t/1", vtest::solidImage(16, 16, {30, 200, 60, 255}));
    auto art = artCache();
    auto palettes = paletteCache(handle_);
    const std::vector<vorlind::ArtCache::Item> items = {{"/t/1", "m1"}, {"/t/1", "m2"}};
    palettes->prefetch(*art, items, standin_.url(""), kPhotoToken);
    ASSERT_TRUE(settle([&] { return palettes->count() == 2; }));
    ASSERT_EQ(paletteCalls().size(), 2u);

    palettes->clear();
    EXPECT_EQ(palettes->count(), 0u);
    ASSERT_EQ(paletteCalls().size(), 3u);
    EXPECT_EQ(paletteCalls()[2].kind, "clear");

    const int before = requests();
    palettes->prefetch(*art, items, standin_.url(""), kPhotoToken);
    ASSERT_TRUE(settle([&] { return palettes->count() == 2; }));
    const auto calls = paletteCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].kind, "put");
    EXPECT_EQ(calls[4].kind, "put");
    EXPECT_EQ(requests(), before);  // the art came from the art cache's memory
}

// Without a handle, or after detaching, palettes are made and kept but never sent; art that
// cannot be fetched leaves no entry and is tried again on the next prefetch.
TEST_F(PaletteCacheTest, DetachedOrUnattachedCachesSendNothing) {
    serve("/t/1", vtest::solidImage(16, 16, {30, 60, 200, 255}));
    auto art = artCache();
    auto unattached = paletteCache(nullptr);
    unattached->prefetch(*art, {{"/t/1", "m1"}, {"/missing", "m1"}}, standin_.url(""), kPhotoToken);
    ASSERT_TRUE(settle([&] { return unattached->count() == 1 && requests() == 2; }));
    EXPECT_TRUE(paletteCalls().empty());
    // A fresh art cache would have to ask the server for either path: only the one without
    // a palette is asked for (the file read queue is serial, so a fetch of the first path
    // would have started before the second's request).
    auto freshArt = artCache();
    unattached->prefetch(*freshArt, {{"/t/1", "m1"}, {"/missing", "m1"}}, standin_.url(""),
                         kPhotoToken);
    ASSERT_TRUE(settle([&] { return requests() >= 3; }));
    const auto log = standin_.requestLog();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[2]["query"].get<std::string>().find("url=/missing"), std::string::npos);
    EXPECT_EQ(unattached->count(), 1u);

    auto detached = paletteCache(handle_);
    detached->detachHandle();
    detached->prefetch(*art, {{"/t/1", "m1"}}, standin_.url(""), kPhotoToken);
    ASSERT_TRUE(settle([&] { return detached->count() == 1; }));
    detached->clear();
    EXPECT_TRUE(paletteCalls().empty());
}

// A palette cache released while extractions are queued drops their results quietly.
TEST_F(PaletteCacheTest, ReleasingTheCacheDropsQueuedResults) {
    serve("/t/1", vtest::solidImage(16, 16, {30, 60, 200, 255}));
    auto art = artCache();
    auto palettes = paletteCache(handle_);
    palettes->prefetch(*art, {{"/t/1", "m1"}}, standin_.url(""), kPhotoToken);
    // The art arrives on the main thread; the extraction is queued from there.
    ASSERT_TRUE(vtest::eventually([&] {
        main_->runTurn();
        return art->memoryCount() == 1;
    }));
    palettes.reset();
    ASSERT_TRUE(settle([] { return true; }));
    EXPECT_TRUE(paletteCalls().empty());
}

}  // namespace
