#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/engine_api/engine_dispatcher.h"
#include "app/engine_api/engine_handle.h"
#include "app/engine_api/flat_engine_api.h"
#include "app/seam/glib_main_thread.h"
#include "app/seam/user_defaults.h"
#include "engine/flat/flat_environment.h"
#include "engine/flat/flat_handle.h"
#include "tests/app/support/glib_loop.h"
#include "tests/support/poll.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr const char* kAccountToken = "acct-token-123";  // the one the stand-in accepts

// Through the interface, a null handle still gives the flat interface's neutral answers,
// and arrays the interface would allocate come back empty.
TEST(FlatEngineApi, ANullHandleGivesNeutralAnswers) {
    const auto flat = vorlind::makeFlatEngineApi();
    vorlind::EngineApi& api = *flat;
    BriskenEngine* h = nullptr;
    EXPECT_EQ(api.getPositionMs(h), 0u);
    EXPECT_EQ(api.getServerUrl(h), "");
    EXPECT_EQ(api.getMachineId(h), "");
    EXPECT_TRUE(api.getServers(h).empty());
    EXPECT_TRUE(api.loadLibraryCache(h).empty());
    EXPECT_TRUE(api.getMeshSpeakers(h).empty());
    EXPECT_EQ(api.artworkBaseDir(h), std::nullopt);
    EXPECT_FALSE(api.restoreSession(h));
    BriskenCacheStats stats;
    stats.file_size = 99;
    api.getCacheStats(h, &stats);
    EXPECT_EQ(stats.file_size, 99);  // untouched without an engine
    // Discovery without an engine ends at once, and its function object is not kept.
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    bool done = false;
    api.discoverLibrariesStreaming(h, [&done, held](const BriskenDiscoveredLibrary*, int32_t n,
                                                    bool last) { done = last && n == 0; });
    held.reset();
    EXPECT_TRUE(done);
    EXPECT_TRUE(watch.expired());
}

// A real engine behind the interface, with folders of its own and the account stand-in.
class FlatEngineApiEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        const std::string origin = standin_.url("");
        ASSERT_TRUE(api_->setAccountService(origin.c_str(), origin.c_str()));
        main_ = std::make_shared<vorlind::GlibMainThread>(loop_.context());
        vorlind::installEngineDispatcher(*api_, main_);
    }
    std::string folder() const { return (config_.path() / "Vorlind Music").string(); }

    vtest::TempDir config_;
    vtest::TempDir cache_;
    vtest::TempDir state_;
    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};
    vtest::GlibLoop loop_;
    std::shared_ptr<vorlind::GlibMainThread> main_;
    std::shared_ptr<vorlind::EngineApi> api_ = vorlind::makeFlatEngineApi();
};

// The engine reads the settings the app's UserDefaults wrote, and the function objects the
// app gave as callbacks are released once the last handle's destroy has run.
TEST_F(FlatEngineApiEngine, TheEngineReadsTheAppsSettingsAndReleasesItsCallbacks) {
    vorlind::UserDefaults defaults({folder()});
    ASSERT_TRUE(defaults.setInt("BriskenCompanionPort", 32777));
    ASSERT_TRUE(defaults.setUnsigned("BriskenCacheMaxSizeBytes", 5000000000ULL));
    BriskenConfig config{};
    config.token = kAccountToken;
    config.enable_disk_cache = true;
    BriskenEngine* raw = api_->create(&config);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->engine()->config().companionPort, 32777);
    EXPECT_EQ(raw->engine()->config().cacheMaxSizeBytes, 5000000000ULL);

    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    api_->setTrackCallback(raw, [held](const BriskenTrackInfo&) {});
    api_->setStateCallback(raw, [held](bool, bool) {});
    api_->setSignalPathCallback(raw, [held] {});
    api_->setMeshChangedCallback(raw, [held] {});
    api_->setErrorCallback(raw, nullptr);  // clearing is accepted too
    held.reset();
    EXPECT_FALSE(watch.expired());

    auto reaper = std::make_shared<vorlind::EngineReaper>();
    vorlind::EngineHandle::adopt(raw, api_, reaper).reset();
    ASSERT_TRUE(reaper->waitIdle(vtest::kWaitLimit));
    EXPECT_TRUE(watch.expired());
}

// PIN sign-in against the stand-in: the PIN arrives through the installed dispatcher, on the
// app's main thread.
TEST_F(FlatEngineApiEngine, APinArrivesOnTheAppsMainThread) {
    PinAuthSession* session = api_->pinAuthCreate(nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(session, nullptr);
    std::string code;
    std::string error;
    bool onMain = false;
    api_->pinAuthRequest(
        session, false,
        [&](const char* c, const char* id) {
            code = c != nullptr ? c : "";
            onMain = main_->isCurrent() && id != nullptr && id[0] != '\0';
        },
        [&](const char* message) { error = message != nullptr ? message : "?"; });
    ASSERT_TRUE(loop_.runUntil([&] { return !code.empty() || !error.empty(); }));
    EXPECT_EQ(error, "");
    EXPECT_TRUE(onMain);
    EXPECT_NE(api_->pinAuthUrl(session, code.c_str()).find(code), std::string::npos);
    api_->pinAuthDestroy(session);
}

// The app's settings file is the engine's: each side reads what the other wrote, and a write
// of one keeps the keys of the other.
TEST(SharedUserDefaults, TheAppAndTheEngineShareOneFile) {
    vtest::TempDir dir;
    const std::string folder = (dir.path() / "Vorlind Music").string();
    vorlind::UserDefaults defaults({folder});
    ASSERT_TRUE(defaults.setBool("BriskenUseSampleBufferBackend", false));
    ASSERT_TRUE(defaults.setUnsigned("BriskenCacheMaxSizeBytes", 123456789012ULL));
    EXPECT_EQ(player::flat::defaultBool(folder, "BriskenUseSampleBufferBackend"),
              std::optional<bool>(false));
    EXPECT_EQ(player::flat::defaultBool(folder, "BriskenAbsent"), std::nullopt);
    EXPECT_EQ(player::flat::defaultUnsigned(folder, "BriskenCacheMaxSizeBytes"),
              std::optional<uint64_t>(123456789012ULL));
    ASSERT_TRUE(player::flat::setDefaultInt(folder, "BriskenCompanionPort", 32501));
    EXPECT_EQ(defaults.getInt("BriskenCompanionPort"), std::optional<int64_t>(32501));
    ASSERT_TRUE(defaults.setString("BriskenPlayerName", "Den"));
    EXPECT_EQ(player::flat::defaultInt(folder, "BriskenCompanionPort"),
              std::optional<int64_t>(32501));
    EXPECT_EQ(defaults.getBool("BriskenUseSampleBufferBackend"), std::optional<bool>(false));
    EXPECT_EQ(std::string(vorlind::UserDefaults::kFileName), player::flat::kUserDefaultsFile);
}

}  // namespace
