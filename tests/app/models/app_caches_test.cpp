/*
 * Checks that clearing the app's caches leaves them empty but still usable: the hub cache loses
 * its files yet keeps its folder, and the album quality cache drops its texts and cancels the
 * lookups under way. The default folder test changes the process environment, so it puts the old
 * value back at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/models/album_quality_cache.h"
#include "app/models/hub_cache.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(HubCache, ClearingEmptiesTheFolderAndKeepsIt) {
    vtest::TempDir dir;
    const auto folder = dir.path() / "Vorlind Music" / "hubs";
    vorlind::HubCache cache(folder.string());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    cache.clear();  // an empty folder: nothing to do
    // Nested two deep, so removing only the top-level files would not pass.
    std::filesystem::create_directories(folder / "section" / "deeper");
    std::ofstream(folder / "home.json") << "{}";
    std::ofstream(folder / "section" / "deeper" / "a.json") << "{}";
    cache.clear();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
    cache.clear();  // a missing folder: nothing, no error
    // With no folder at all, the call only has to return.
    vorlind::HubCache none(std::nullopt);
    none.clear();
}

TEST(HubCache, TheDefaultFolderFollowsXdg) {
    const char* saved = std::getenv("XDG_CACHE_HOME");
    // Copied because setenv may invalidate the pointer getenv returned; afterwards `saved` is only
    // compared with null.
    const std::string keep = saved != nullptr ? saved : "";
    ::setenv("XDG_CACHE_HOME", "/tmp/xdg-cache", 1);
    EXPECT_EQ(vorlind::HubCache::defaultFolder(),
              std::optional<std::string>("/tmp/xdg-cache/Vorlind Music/hubs"));
    ::setenv("XDG_CACHE_HOME", "relative", 1);
    // XDG ignores relative paths, so the folder falls back to .cache.
    const auto fallback = vorlind::HubCache::defaultFolder();
    ASSERT_TRUE(fallback.has_value());
    EXPECT_NE(fallback->find("/.cache/Vorlind Music/hubs"), std::string::npos);
    if (saved != nullptr)
        ::setenv("XDG_CACHE_HOME", keep.c_str(), 1);
    else
        ::unsetenv("XDG_CACHE_HOME");
}

TEST(AlbumQualityCache, ClearingForgetsTextsAndCancelsLookups) {
    vorlind::AlbumQualityCache cache;
    cache.clear();  // nothing there: still empty
    EXPECT_EQ(cache.size(), 0u);
    cache.store("a", "FLAC 16/44.1");
    // Held here so that cancelled() can still be asked after the clear.
    auto lookup = cache.beginLookup("b");
    EXPECT_EQ(cache.beginLookup("b"), lookup);  // one per album
    EXPECT_EQ(cache.text("a"), std::optional<std::string>("FLAC 16/44.1"));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.lookupsRunning(), 0u);
    EXPECT_TRUE(lookup->cancelled());
    EXPECT_EQ(cache.text("a"), std::nullopt);
}

}  // namespace
