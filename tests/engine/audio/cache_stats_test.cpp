/*
 * Checks the event record of the cache in its two modes. Built without a path, CacheStats keeps a
 * timeline in memory; built with one, it writes each event as a line of JSON and its timeline
 * stays empty. Counters are kept in both modes, even when the file cannot be opened.
 */
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/cache/cache_stats.h"
#include "tests/support/temp_dir.h"

namespace {

using player::CacheStats;

TEST(CacheStats, TimelineCountersAndGaps) {
    CacheStats stats(3);
    stats.record(CacheStats::PriRead, 0, 100);
    stats.record(CacheStats::PriRead, 300, 50);  // a gap: the contiguous end stays
    stats.record(CacheStats::SecRead, 1000, 20);
    stats.record(CacheStats::MemHit, 0, 10);
    stats.record(static_cast<CacheStats::Event>(13), 0, 99);
    const auto c = stats.counters();
    EXPECT_EQ(c.primaryBytes, 150u);
    EXPECT_EQ(c.primaryReads, 2u);
    EXPECT_EQ(c.primaryContiguousEnd, 100);
    ASSERT_EQ(c.secondaryRanges.size(), 1u);
    // Ranges are stored as start and exclusive end, so 20 bytes at 1000 become 1000 to 1020.
    EXPECT_EQ(c.secondaryRanges[0], (std::pair<int64_t, int64_t>(1000, 1020)));
    EXPECT_EQ(c.memHitBytes, 10u);
    const auto t = stats.timeline();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[1].offset, 300);
    EXPECT_EQ(t[4].bytes, 99u);
    EXPECT_STREQ(CacheStats::eventName(13), "???");
}

TEST(CacheStats, WritesOneJsonLinePerEvent) {
    vtest::TempDir tmp;
    const std::string path = tmp.file("stats.jsonl");
    {
        // The inner scope destroys the writer before the file is read back, so the test does not
        // depend on when lines are flushed.
        CacheStats stats(7, path);
        CacheStats::Figures f;
        f.disk = 4096;
        f.memStart = 10;
        f.memEnd = 20;
        f.position = 15;
        // The figure is cut to a whole number, not rounded: 123.9 is written as 123.
        stats.setKbpsFigure(123.9);
        stats.recordWith(f, CacheStats::DiskHit, 10, 5);
        stats.logLifecycleEvent("disk_fill_done", "");
        stats.logLifecycleEvent("http_primary_error", "404");
        EXPECT_TRUE(stats.timeline().empty());
        EXPECT_EQ(stats.counters().diskHits, 1u);
    }
    std::ifstream in(path);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(line.find(' '), std::string::npos);
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["track"], 7);
    EXPECT_EQ(j["type"], "DISK_HIT");
    EXPECT_EQ(j["disk"], 4096);
    EXPECT_EQ(j["pos"], 15);
    EXPECT_EQ(j["kbps"], 123);
    ASSERT_TRUE(std::getline(in, line));
    // An empty detail is left out of the line altogether.
    EXPECT_FALSE(nlohmann::json::parse(line).contains("detail"));
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(nlohmann::json::parse(line)["detail"], "404");

    // A file that cannot be opened keeps nothing but still counts.
    CacheStats broken(1, tmp.file("missing/dir/x.jsonl"));
    broken.record(CacheStats::DiskMiss, 0, 0);
    EXPECT_TRUE(broken.timeline().empty());
    EXPECT_EQ(broken.counters().diskMisses, 1u);
}

}  // namespace
