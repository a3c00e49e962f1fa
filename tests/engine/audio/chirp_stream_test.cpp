/*
 * Follows a train of calibration chirps from the generator to the device. The first two tests read
 * the stream directly and check its length, its notes and its early stop. The last one plays it
 * through the mixer and backend into a virtual device, then uses the notes to find each sweep in
 * the capture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/audio/mixer/chirp_stream.h"
#include "engine/audio/mixer/realtime_mixer.h"
#include "engine/audio/output/audio_backend.h"
#include "tests/engine/audio/output_test_support.h"

using Chirp = player::ChirpStream<double>;

namespace {

// At 48 frames per millisecond the lead-in is 9600 frames and the interval 24000, so the sweeps
// start at 9600, 33600 and 57600. The train lasts a full interval after the last start, to frame
// 81600.
Chirp::Config threeChirps() {
    Chirp::Config c;
    c.chirpCount = 3;
    c.intervalMs = 500;
    c.leadInMs = 200;
    c.sampleRate = 48000;
    c.channels = 2;
    c.amplitude = 0.1f;
    return c;
}

}  // namespace

TEST(ChirpStream, SweepsBeginAtTheirFramesAndTheTrainEnds) {
    Chirp chirp(threeChirps());
    EXPECT_EQ(chirp.sweep().size(), 480u);
    EXPECT_EQ(chirp.getFormat(), (player::AudioFormat{48000, 2, 64}));
    std::vector<double> block(512 * 2);
    uint64_t position = 0;
    size_t lastRead = 0;
    while (!chirp.isFinished()) {
        lastRead = chirp.readFrames(reinterpret_cast<uint8_t*>(block.data()), 512);
        for (size_t f = 0; f < lastRead; ++f) ASSERT_EQ(block[f * 2], block[f * 2 + 1]);
        position += lastRead;
        // Keeps a train that never finishes from looping forever.
        ASSERT_LT(position, 100000u);
    }
    EXPECT_EQ(lastRead, 512u) << "the read that reaches the end returns the full request";
    // Reads come in blocks of 512, so the end is passed within the last block: 160 reads make
    // 81920 frames, and 159 make 81408.
    EXPECT_GE(position, 81600u);
    EXPECT_LT(position - 512, 81600u);
    // The filler value shows that a read returning 0 frames still clears the whole buffer.
    std::fill(block.begin(), block.end(), 5.0);
    EXPECT_EQ(chirp.readFrames(reinterpret_cast<uint8_t*>(block.data()), 512), 0u);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](double v) { return v == 0.0; }));
    auto notes = chirp.timestamps();
    ASSERT_EQ(notes.size(), 3u);
    const int64_t expected[] = {9600, 33600, 57600};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(notes[i].index, i);
        EXPECT_EQ(notes[i].samplePosition, expected[i]);
        EXPECT_GT(notes[i].wallTimeUs, 0);
    }
    EXPECT_LE(notes[0].wallTimeUs, notes[2].wallTimeUs);
}

TEST(ChirpStream, StopEndsTheTrainAtOnce) {
    Chirp chirp(threeChirps());
    std::vector<double> block(64, 3.0);
    chirp.stop();
    EXPECT_EQ(chirp.readFrames(reinterpret_cast<uint8_t*>(block.data()), 32), 0u);
    EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](double v) { return v == 0.0; }));
}

// Played through the real-time mixer into a hand-pumped device, every sweep lands on
// the output frame its note names.
TEST(ChirpStream, SweepsReachTheDeviceAtTheNotedFrames) {
    vtest::VirtualRig rig;
    auto device = rig.add("d");
    platform::AudioBackend backend(rig.layer);
    platform::AudioOutputBackend::Config config;
    config.sampleRate = 48000;
    config.bufferFrames = 512;
    ASSERT_TRUE(backend.init(config));
    player::RealtimeMixer<double> rt;
    ASSERT_TRUE(rt.connectOutput(backend));
    rt.setCalibrating(true);
    auto chirp = std::make_shared<Chirp>(threeChirps());
    // Added before the backend starts, so the chirp's frame 0 is also the device's and the notes
    // index the capture without an offset.
    rt.addInput(chirp);
    ASSERT_TRUE(backend.start());
    // Enough for the last sweep, which ends at 57600 + 480 = 58080.
    device->pump(70000);
    backend.stop();
    auto captured = device->captured();
    ASSERT_GE(captured.size(), 70000u * 2);
    const auto& sweep = chirp->sweep();
    for (const auto& note : chirp->timestamps()) {
        const size_t at = static_cast<size_t>(note.samplePosition);
        // Silence on the frame just before and just after the sweep pins both edges, so a shift by
        // one frame would fail.
        EXPECT_EQ(captured[(at - 1) * 2], 0.0f);
        for (size_t i = 0; i < sweep.size(); ++i)
            ASSERT_EQ(captured[(at + i) * 2], sweep[i]) << note.index << " " << i;
        EXPECT_EQ(captured[(at + sweep.size()) * 2], 0.0f);
    }
}
