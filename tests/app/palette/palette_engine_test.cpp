#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/artwork/art_cache.h"
#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/engine_api/flat_engine_api.h"
#include "app/net/url_session.h"
#include "app/palette/album_color_extractor.h"
#include "app/palette/palette_cache.h"
#include "app/palette/palette_json.h"
#include "app/seam/manual_main_thread.h"
#include "tests/app/support/test_images.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kEngineAccountToken = "acct-token-123";  // the account stand-in's

// The caches against the real engine: the art lands in the engine's own artwork folder and
// the engine's palette store takes, returns and clears the entries the palette cache sends.
class CachesOnTheRealEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        const std::string origin = standin_.url("");
        ASSERT_TRUE(api_->setAccountService(origin.c_str(), origin.c_str()));
        vorlind::installEngineDispatcher(*api_, main_);
        BriskenConfig config{};
        config.token = kEngineAccountToken;
        raw_ = api_->create(&config);
        ASSERT_NE(raw_, nullptr);
        handle_ = vorlind::EngineHandle::adopt(raw_, api_, reaper_);
    }
    void TearDown() override {
        handle_.reset();
        ASSERT_TRUE(reaper_->waitIdle(vtest::kWaitLimit));
    }

    // The caller owns the returned text, so it is copied and then freed. A null result reads as an
    // empty string, and free accepts null.
    std::string paletteInEngine(const std::string& key) const {
        char* text = brisken_palette_get(raw_, key.c_str());
        std::string out = text != nullptr ? text : "";
        std::free(text);
        return out;
    }

    // Members are destroyed in reverse order, so the folders declared first outlive everything
    // below them.
    vtest::TempDir config_, cache_, state_;
    vtest::Standin standin_{
        vtest::Standin::withModules({"plex_account.py", "plex_server.py", "photo_library.py"})};
    std::shared_ptr<vorlind::ManualMainThread> main_ =
        std::make_shared<vorlind::ManualMainThread>();
    std::shared_ptr<vorlind::EngineApi> api_ = vorlind::makeFlatEngineApi();
    std::shared_ptr<vorlind::EngineReaper> reaper_ = std::make_shared<vorlind::EngineReaper>();
    std::shared_ptr<vorlind::UrlSession> session_ =
        std::make_shared<vorlind::UrlSession>(vorlind::UrlSession::Config{});
    BriskenEngine* raw_ = nullptr;
    std::shared_ptr<vorlind::EngineHandle> handle_;
};

TEST_F(CachesOnTheRealEngine, ArtAndPalettesReachTheEnginesStores) {
    const auto art = vtest::solidImage(24, 24, {40, 90, 210, 255});
    standin_.post(
        "/photos",
        {{"pictures",
          {{"/t/9", {{"base64", vtest::base64Of(vtest::pngBytes(art))}, {"type", "image/png"}}}}}});
    auto artCache = std::make_unique<vorlind::ArtCache>(
        vorlind::ArtCache::Config{main_, session_, {}}, handle_);
    ASSERT_TRUE(artCache->artworkBaseDir().has_value());
    // The suffix has 8 characters: in a path of 20 its last occurrence must start at 12.
    EXPECT_EQ(artCache->artworkBaseDir()->rfind("/artwork"),
              artCache->artworkBaseDir()->size() - 8);
    auto palettes =
        std::make_unique<vorlind::PaletteCache>(vorlind::PaletteCache::Config{main_}, handle_);
    palettes->prefetch(*artCache, {{"/t/9", "m1"}}, standin_.url(""), "photo-token-1");
    ASSERT_TRUE(vtest::eventually([&] {
        main_->runUntilIdle();
        return palettes->count() == 1;
    }));

    // Unlike the palette's key, the art's key includes a width. A key "ab12" would be stored as
    // "a/ab12.jpg", even though the served picture is a PNG.
    const std::string artKey = vorlind::ArtCache::cacheKey("m1", "/t/9", 800);
    EXPECT_TRUE(std::filesystem::exists(*artCache->artworkBaseDir() + "/" + artKey.substr(0, 1) +
                                        "/" + artKey + ".jpg"));
    const std::string key = vorlind::PaletteCache::cacheKey("m1", "/t/9");
    const auto stored = vorlind::paletteFromEntryJson(paletteInEngine(key));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, palettes->palette(key).value());

    // Clearing comes before detaching because a detached cache sends the engine nothing. The store
    // is read without pumping, so it must be empty once clear() returns.
    palettes->clear();
    EXPECT_EQ(paletteInEngine(key), "");
    artCache->detachHandle();
    palettes->detachHandle();
}

}  // namespace
