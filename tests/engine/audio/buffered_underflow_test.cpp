#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/foundation/logger.h"
#include "tests/engine/audio/buffered_test_stream.h"
#include "tests/support/temp_dir.h"

namespace {

using vtest::GeneratedStream;

class UnderflowLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        AudioLogger::getInstance().setLogDirectory(dir_.path().string().c_str());
        AudioLogger::getInstance().setLogCallback([this](const AudioLogger::LogMessage& m) {
            std::string text = m.text;
            if (text.rfind("underflow", 0) == 0 || text.rfind("fill ", 0) == 0 ||
                text.rfind("low-water", 0) == 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.push_back(text);
            }
        });
        AudioLogger::getInstance().init();
    }
    void TearDown() override {
        AudioLogger::getInstance().setLogCallback({});
        AudioLogger::getInstance().setLogDirectory(nullptr);
    }
    std::vector<std::string> lines() {
        AudioLogger::getInstance().deinit();  // writes out what is queued
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    vtest::TempDir dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The first short chunk of an underflow logs one warning; the summary only follows when
// two or more chunks in a row came up short.
TEST_F(UnderflowLogTest, FirstChunkWarnsAndOnlyLongerRunsSummarise) {
    player::BufferedStream::Config c;
    c.capacityBytes = 64 * 1024;
    GeneratedStream s(c, 44100, [](uint64_t f) { return static_cast<float>(f); });
    s.deliverable.store(1024);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() == 1024 * 8; }));

    std::vector<uint8_t> buf(512 * 8);
    EXPECT_EQ(s.readFrames(buf.data(), 512), 512u);
    EXPECT_EQ(s.readFrames(buf.data(), 512), 512u);
    EXPECT_EQ(s.readFrames(buf.data(), 512), 0u);  // 512 frames lost: 11 ms
    EXPECT_EQ(s.readFrames(buf.data(), 512), 0u);
    s.deliverable.store(2048);
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() == 1024 * 8; }));
    EXPECT_EQ(s.readFrames(buf.data(), 512), 512u);
    EXPECT_EQ(s.readFrames(buf.data(), 512), 512u);
    EXPECT_EQ(s.readFrames(buf.data(), 256), 0u);  // one short chunk only
    s.deliverable.store(4096);
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() >= 512 * 8; }));
    EXPECT_EQ(s.readFrames(buf.data(), 512), 512u);
    s.stop();

    std::vector<std::string> got;
    for (auto& line : lines())
        if (line.rfind("underflow", 0) == 0) got.push_back(line);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "underflow: decoded stream gave 0/512 frames (11 ms lost)");
    EXPECT_EQ(got[1], "underflow ended: decoded stream, 2 chunks, 23 ms lost");
    EXPECT_EQ(got[2], "underflow: decoded stream gave 0/256 frames (5 ms lost)");
}

// Draining a full ring reports each threshold once on the way down, the empty ring
// without a line, and the low-water summary the smallest fill seen. A threshold at or above
// the fill the fill thread is woken at is passed in every refill and gets no line.
TEST_F(UnderflowLogTest, FillMarksAndLowWater) {
    struct Case {
        uint64_t refillMarkBytes;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {0,
         {"fill 50% (32/64 KB) <= 50%", "fill 25% (16/64 KB) <= 25%", "fill 6% (4/64 KB) <= 10%",
          "low-water: 0% (0/64 KB)"}},
        {32 * 1024,
         {"fill 25% (16/64 KB) <= 25%", "fill 6% (4/64 KB) <= 10%", "low-water: 0% (0/64 KB)"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.refillMarkBytes);
        if (&k != &cases[0]) {  // lines() stopped the logger the case before
            {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.clear();
            }
            AudioLogger::getInstance().init();
        }
        player::BufferedStream::Config c;
        c.capacityBytes = 64 * 1024;
        c.refillMarkBytes = k.refillMarkBytes;
        GeneratedStream s(c, 44100, [](uint64_t f) { return static_cast<float>(f); });
        s.deliverable.store(8192);  // exactly one ring
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() == 64 * 1024; }));
        std::vector<uint8_t> buf(512 * 8);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(s.readFrames(buf.data(), 512), 512u);
        s.logLowWater();
        s.logLowWater();  // nothing seen since the last report
        s.stop();
        EXPECT_EQ(lines(), k.expected);
    }
}

// A ring that dips to the same fill again after a refill (steady play, read in large
// periods) tells of each mark once until the next low-water report, not at every refill.
TEST_F(UnderflowLogTest, AMarkIsToldOfOnceUntilTheLowWaterReport) {
    player::BufferedStream::Config c;
    c.capacityBytes = 64 * 1024;
    GeneratedStream s(c, 44100, [](uint64_t f) { return static_cast<float>(f); });
    s.deliverable.store(8192);
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() == 64 * 1024; }));
    std::vector<uint8_t> buf(512 * 8);
    uint64_t delivered = 8192;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 12; ++i) ASSERT_EQ(s.readFrames(buf.data(), 512), 512u);
        delivered += 12 * 512;
        s.deliverable.store(delivered);  // the ring fills up again
        ASSERT_TRUE(vtest::eventually([&] { return s.bufferedBytes() == 64 * 1024; }));
    }
    s.logLowWater();
    for (int i = 0; i < 12; ++i) ASSERT_EQ(s.readFrames(buf.data(), 512), 512u);
    s.stop();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"fill 50% (32/64 KB) <= 50%", "fill 25% (16/64 KB) <= 25%",
                                        "low-water: 25% (16/64 KB)", "fill 50% (32/64 KB) <= 50%",
                                        "fill 25% (16/64 KB) <= 25%"}));
}

}  // namespace
