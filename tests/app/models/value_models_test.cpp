/*
 * Checks the value types the app builds from the engine's flat records, and the small helpers
 * beside them. Most tests fill a Brisken record by hand, pass it to a FromFlat function and
 * compare the result field by field. The inputs include codes without a case, null texts and
 * counts beyond the room, to pin down what each falls back to. Tables of rows cover equality and
 * state names. No test shares state with another, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <unordered_set>

#include "app/models/cache_stats.h"
#include "app/models/flat_records.h"
#include "app/models/output_device.h"
#include "app/models/ovra_stats.h"
#include "app/models/signal_stage.h"
#include "app/models/upcoming_track.h"
#include "app/models/uuid.h"

namespace {

// Only the byte counts, offsets and the cached flag count: a change of throughput or of the
// extra ranges alone is no change.
TEST(CacheStatsData, EqualityLeavesOutThroughputAndExtraRanges) {
    // The empty value has a file size of -1 but a byte count of 0, so code that looks for it must
    // not compare the size with zero.
    EXPECT_EQ(vorlind::CacheStatsData::empty.fileSize, -1);
    EXPECT_EQ(vorlind::CacheStatsData::empty.diskCachedBytes, 0);
    EXPECT_FALSE(vorlind::CacheStatsData::empty.fullyCached);
    EXPECT_TRUE(vorlind::CacheStatsData::empty.secondaryRanges.empty());
    // Filled by position, so the values follow the order in which the members are declared. Each
    // row below must set something that differs from this, such as 11 for memStart, or it would
    // test nothing.
    const vorlind::CacheStatsData base{100, 1000, 10, 20, 30, 512.0, false, {{1, 2}}};
    struct Row {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; one with a
        // capture would not convert to it.
        void (*change)(vorlind::CacheStatsData&);
        bool equal;
    };
    const Row rows[] = {
        {"throughput", [](vorlind::CacheStatsData& c) { c.networkThroughputKbps = 9000.0; }, true},
        {"ranges",
         [](vorlind::CacheStatsData& c) {
             c.secondaryRanges = {{5, 6}, {7, 8}};
         },
         true},
        {"disk bytes", [](vorlind::CacheStatsData& c) { c.diskCachedBytes = 101; }, false},
        {"file size", [](vorlind::CacheStatsData& c) { c.fileSize = -1; }, false},
        {"memory start", [](vorlind::CacheStatsData& c) { c.memStart = 11; }, false},
        {"memory end", [](vorlind::CacheStatsData& c) { c.memEnd = 21; }, false},
        {"read position", [](vorlind::CacheStatsData& c) { c.readPosition = 31; }, false},
        {"fully cached", [](vorlind::CacheStatsData& c) { c.fullyCached = true; }, false},
    };
    for (const Row& row : rows) {
        // Each row starts from a fresh copy. If changes piled up, one field that counts would make
        // all later rows unequal and hide a field missing from the comparison.
        vorlind::CacheStatsData changed = base;
        row.change(changed);
        EXPECT_EQ(changed == base, row.equal) << row.what;
    }
}

TEST(OutputFormat, EqualWhenAllThreeFieldsAre) {
    const vorlind::OutputFormat f{48000, 24, false};
    EXPECT_EQ(f, (vorlind::OutputFormat{48000, 24, false}));
    // Each unequal format differs in a single field, so a field dropped from the comparison fails
    // on its own line.
    EXPECT_NE(f, (vorlind::OutputFormat{44100, 24, false}));
    EXPECT_NE(f, (vorlind::OutputFormat{48000, 32, false}));
    EXPECT_NE(f, (vorlind::OutputFormat{48000, 24, true}));
}

TEST(StageType, RawValuesConvertAndOnlyThoseHaveCases) {
    EXPECT_EQ(vorlind::stageTypeFromRaw(0), vorlind::StageType::source);
    EXPECT_EQ(vorlind::stageTypeFromRaw(6), vorlind::StageType::output);
    // 7 is the first value past the last case, output at 6, and 255 is the largest a uint8_t can
    // hold.
    EXPECT_EQ(vorlind::stageTypeFromRaw(7), std::nullopt);
    EXPECT_EQ(vorlind::stageTypeFromRaw(255), std::nullopt);
    EXPECT_EQ(vorlind::sampleEncodingFromRaw(6), vorlind::SampleEncodingType::int64);
    EXPECT_EQ(vorlind::sampleEncodingFromRaw(7), std::nullopt);
    // Hashing follows the raw value: the seven cases are seven keys.
    std::unordered_set<vorlind::StageType> types;
    // The loop runs past the last case on purpose: 7, 8 and 9 give no value and are not inserted.
    // A size of seven then also shows that 0 to 6 give distinct cases.
    for (uint8_t raw = 0; raw < 10; ++raw)
        if (auto t = vorlind::stageTypeFromRaw(raw)) types.insert(*t);
    EXPECT_EQ(types.size(), 7u);
}

// A stage from the engine: unknown codes fall back, null texts read as empty, and each stage
// built is a new row.
TEST(SignalStage, BuiltFromTheEnginesStage) {
    BriskenSignalStage flat{};
    // 9 has no stage case and the 200 below no encoding case. The type falls back to source, the
    // encoding to unknown.
    flat.type = 9;
    flat.input_sample_rate = 44100;
    flat.input_channels = 2;
    flat.input_bits = 16;
    flat.input_encoding = 1;
    flat.output_sample_rate = 96000;
    flat.output_channels = 6;
    flat.output_bits = 32;
    flat.output_encoding = 200;
    flat.label = nullptr;
    flat.detail = "soxr, very high";
    flat.lossless = true;
    flat.gain_db = -3.5f;
    const vorlind::SignalStage s = vorlind::signalStageFromFlat(flat);
    EXPECT_EQ(s.type, vorlind::StageType::source);
    EXPECT_EQ(s.inputEncoding, vorlind::SampleEncodingType::int16);
    EXPECT_EQ(s.outputEncoding, vorlind::SampleEncodingType::unknown);
    EXPECT_EQ(s.label, "");
    EXPECT_EQ(s.detail, "soxr, very high");
    EXPECT_EQ(s.inputSampleRate, 44100u);
    EXPECT_EQ(s.outputSampleRate, 96000u);
    EXPECT_EQ(s.inputChannels, 2);
    EXPECT_EQ(s.outputChannels, 6);
    EXPECT_EQ(s.inputBits, 16);
    EXPECT_EQ(s.outputBits, 32);
    EXPECT_TRUE(s.lossless);
    // Exact comparison works here because -3.5 has an exact float form.
    EXPECT_EQ(s.gainDb, -3.5f);
    // The same record converted twice gives two ids, so an id cannot tell whether two stages have
    // equal content.
    EXPECT_NE(vorlind::signalStageFromFlat(flat).id, s.id);

    // A path gives its used stages in slot order; a count out of range is clamped.
    BriskenSignalPath path{};
    // The remainder keeps the codes within the seven cases, so no fallback blurs the order check;
    // slot 7 wraps round to type 0.
    for (int i = 0; i < BRISKEN_SIGNAL_PATH_STAGES; ++i)
        path.stages[i].type = static_cast<uint8_t>(i % 7);
    for (int32_t count : {-1, 0, 3, 8, 9}) {
        path.stage_count = count;
        const auto stages = vorlind::signalPathFromFlat(path);
        // The sign is tested while the count is still an int, since -1 as a size_t would be huge.
        // So -1 gives 0, 3 stays 3 and 9 gives 8.
        const size_t expected = count < 0 ? 0 : (count > 8 ? 8 : count);
        ASSERT_EQ(stages.size(), expected) << count;
        for (size_t i = 0; i < stages.size(); ++i)
            EXPECT_EQ(static_cast<int>(stages[i].type), static_cast<int>(i % 7));
    }
}

TEST(Uuid, RandomVersionFourIdsAreDistinct) {
    // A set drops duplicates, so a repeated id would leave it with fewer than 1000 entries.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string text = vorlind::Uuid::random().text();
        // Stops the test on a wrong length, because the fixed positions read below rely on it.
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[8], '-');
        EXPECT_EQ(text[14], '4');
        // The variant bits of such an id are binary 10, which leaves 8, 9, a or b as this digit;
        // the check expects lower case.
        EXPECT_NE(std::strchr("89ab", text[19]), nullptr) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// The records with texts: null reads as empty, counts are held to their room.
TEST(FlatRecords, TextsAndCountsFromTheEnginesRecords) {
    char name[] = "Den";
    BriskenServer server{name, nullptr, nullptr, true, false, true};
    const vorlind::Server s = vorlind::serverFromFlat(server);
    EXPECT_EQ(s, (vorlind::Server{"Den", "", "", true, false, true}));

    BriskenAudioDevice device{};
    device.uid = "hw:1";
    device.name = nullptr;
    device.is_default = true;
    device.format_count = 40;  // more than the record has room for
    // Each slot gets its own rate, so the 44131 expected at index 31 shows that the last slot is
    // read and the order kept.
    for (int i = 0; i < BRISKEN_DEVICE_FORMATS; ++i)
        device.formats[i] = BriskenAudioFormat{static_cast<uint32_t>(44100 + i), 24, false};
    const vorlind::OutputDevice d = vorlind::outputDeviceFromFlat(device);
    EXPECT_EQ(d.uid, "hw:1");
    EXPECT_EQ(d.name, "");
    EXPECT_TRUE(d.isDefault);
    ASSERT_EQ(d.formats.size(), 32u);
    EXPECT_EQ(d.formats[31].sampleRate, 44100u + 31);
    device.format_count = -2;
    EXPECT_TRUE(vorlind::outputDeviceFromFlat(device).formats.empty());

    BriskenCacheStats cache{};
    cache.file_size = 100;
    cache.throughput_kbps = 77.0;
    // The count claims six ranges while four are expected back. The last one, index 3, starts at 3
    // * 10 = 30.
    cache.range_count = 6;
    for (int i = 0; i < 4; ++i) cache.ranges[i] = BriskenCacheRange{i * 10, i * 10 + 5};
    const vorlind::CacheStatsData c = vorlind::cacheStatsFromFlat(cache);
    EXPECT_EQ(c.secondaryRanges.size(), 4u);
    EXPECT_EQ(c.secondaryRanges[3].start, 30);
    EXPECT_EQ(c.networkThroughputKbps, 77.0);

    // 50 of 200 is exactly 0.25. A total of 0 or -1 gives -1.0, which is no possible fraction, so
    // callers must test for it before using the result.
    EXPECT_EQ(vorlind::cacheFractionOf(50, 200), 0.25);
    EXPECT_EQ(vorlind::cacheFractionOf(50, 0), -1.0);
    EXPECT_EQ(vorlind::cacheFractionOf(-1, -1), -1.0);
}

TEST(OvraStatsData, StateNamesByCode) {
    const std::pair<uint8_t, const char*> rows[] = {
        {0, "Idle"},   {1, "Waiting"}, {2, "Syncing"}, {3, "Tracking"},
        {4, "Locked"}, {5, "Unknown"}, {7, "Unknown"}, {255, "Unknown"}};
    for (const auto& [code, name] : rows) {
        BriskenOvraStats flat{};
        flat.state = code;
        flat.packets_received = 12;
        // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(vorlind::ovraStatsFromFlat(flat).state, name) << int(code);
    }
    // A default-made value must read the same as code 0 from the engine.
    const vorlind::OvraStatsData fresh;
    EXPECT_EQ(fresh.state, "Idle");
    EXPECT_EQ(fresh.packetsReceived, 0);
}

}  // namespace
