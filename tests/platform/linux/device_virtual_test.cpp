/*
 * Opens streams on an in-process audio device and compares what the device kept in memory or in a
 * WAV file with what the client callback wrote. The usual path is to add a device, open it as
 * "virtual:" plus its id, start the stream with a callback, pump frames through by hand and read
 * the capture back. Since the test signal is a pure function of the frame number, a sample's
 * expected value follows from its position alone. Further tests cover refused opens, loss of the
 * device, the spacing of render deadlines and the WAV header layout.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"
#include "platform/linux/audio/wav_writer.h"
#include "tests/support/temp_dir.h"

using namespace platform::audio;

namespace {

// A ramp that never repeats within a test, so that a lost or doubled frame shows.
float signalAt(uint64_t frame, unsigned channel) {
    // Rises from -0.4 by 0.00004 a frame and starts over after 20000 frames; frame 5000 on channel
    // 1 gives 0.2 - 0.4 + 0.1 = -0.1. The values stay between -0.4 and 0.5 on two channels, clear
    // of full scale.
    return static_cast<float>((frame % 20000) * 0.00004 - 0.4 + channel * 0.1);
}

// Counts frames across calls, so the ramp runs on whatever sizes the callback is asked for.
// `channels` must equal the stream's channel count, or the interleaving and the buffer length no
// longer fit.
struct Generator {
    uint64_t next = 0;
    unsigned channels = 2;
    void fill(void* buffer, size_t frames) {
        auto* out = static_cast<float*>(buffer);
        for (size_t f = 0; f < frames; ++f, ++next) {
            for (unsigned c = 0; c < channels; ++c) out[f * channels + c] = signalAt(next, c);
        }
    }
};

// The client side is always float, which lets callbacks write floats even where the device itself
// takes integers.
StreamRequest stereo48k(uint32_t period = 256) {
    StreamRequest r;
    r.sampleRate = 48000;
    r.channels = 2;
    r.clientFormat = SampleFormat::Float32;
    r.periodFrames = period;
    return r;
}

// With a manual clock nothing is rendered until the test calls pump(), so frame counts are exact
// and no test has to wait.
VirtualDeviceConfig manualDevice(const std::string& id) {
    VirtualDeviceConfig c;
    c.id = id;
    c.name = "Test " + id;
    c.manualClock = true;
    c.captureToMemory = true;
    return c;
}

}  // namespace

TEST(VirtualDevice, ManualPumpCapturesTheSignalSampleExactly) {
    VirtualDriver driver;
    auto device = driver.addDevice(manualDevice("a"));
    OpenFailure failure;
    auto stream = driver.open("virtual:a", stereo48k(256), &failure);
    ASSERT_TRUE(stream) << failure.message;
    EXPECT_EQ(stream->grant().periodFrames, 256u);
    EXPECT_EQ(stream->grant().physicalFormat, SampleFormat::Float32);

    Generator gen;
    ASSERT_TRUE(stream->start([&](void* b, size_t n) { gen.fill(b, n); }));
    // Uneven pumps: chunks never exceed one period, and nothing is lost or repeated.
    EXPECT_EQ(device->pump(1000), 1000u);
    // 37 frames is less than a period, so the next pump starts off a period boundary; a device
    // that rounded to whole periods would fail here.
    EXPECT_EQ(device->pump(37), 37u);
    EXPECT_EQ(device->pump(256 * 3), 768u);
    stream->stop();
    EXPECT_EQ(device->pump(100), 0u) << "a stopped stream renders nothing";

    auto captured = device->captured();
    // 1805 frames of two interleaved channels make 3610 samples.
    ASSERT_EQ(captured.size(), (1000u + 37u + 768u) * 2);
    for (size_t f = 0; f < captured.size() / 2; ++f) {
        // Exact equality holds because client and device are both Float32 and no conversion comes
        // between.
        ASSERT_EQ(captured[f * 2], signalAt(f, 0)) << f;
        ASSERT_EQ(captured[f * 2 + 1], signalAt(f, 1)) << f;
    }
    EXPECT_EQ(stream->framesRendered(), 1805u);
}

TEST(VirtualDevice, IntegerDeviceQuantisesAndWavCaptureMatches) {
    vtest::TempDir dir;
    VirtualDriver driver;
    auto config = manualDevice("s16");
    // With S16 as the sole format the grant has to differ on its two sides: integer on the device,
    // float for the client.
    config.formats = {SampleFormat::S16};
    config.wavPath = dir.file("out.wav");
    auto device = driver.addDevice(config);
    {
        auto stream = driver.open("virtual:s16", stereo48k(128), nullptr);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->grant().physicalFormat, SampleFormat::S16);
        EXPECT_EQ(stream->grant().clientFormat, SampleFormat::Float32);
        ASSERT_TRUE(stream->start([](void* b, size_t n) {
            auto* out = static_cast<float*>(b);
            // `n` counts frames, so a stereo buffer holds n * 2 samples.
            for (size_t i = 0; i < n * 2; ++i) out[i] = 0.5f;
        }));
        device->pump(512);
    }  // closing the last stream writes the WAV
    auto captured = device->captured();
    ASSERT_EQ(captured.size(), 1024u);
    // 0.5 falls exactly on the S16 step 16384, and 16384 / 32768 is 0.5 again, so the memory and
    // the file can both be compared without a tolerance.
    EXPECT_EQ(captured[0], 16384 / 32768.0f);

    std::ifstream wav(config.wavPath, std::ios::binary);
    ASSERT_TRUE(wav);
    std::vector<char> bytes((std::istreambuf_iterator<char>(wav)), {});
    ASSERT_EQ(bytes.size(), kFloatWavHeaderBytes + 1024u * 4);
    EXPECT_EQ(std::string(bytes.data(), 4), "RIFF");
    float first;
    // Copied rather than cast, since a char buffer promises no float alignment.
    std::memcpy(&first, bytes.data() + kFloatWavHeaderBytes, 4);
    EXPECT_EQ(first, 0.5f);
}

TEST(VirtualDevice, TheWavHoldsEverythingPlayedWhateverTheMemoryCaptureKeeps) {
    vtest::TempDir dir;
    VirtualDriver driver;
    auto config = manualDevice("long");
    // Far below the 37000 frames played, so the memory capture fills early while the file has to
    // go on growing.
    config.captureLimitFrames = 1000;
    config.wavPath = dir.file("long.wav");
    auto device = driver.addDevice(config);
    Generator gen;
    // The stream is local to the lambda and closes on return, which completes the file before
    // read() looks at it. `gen` is shared, so the second call carries on at frame 30000 and the
    // file should hold one unbroken ramp.
    auto play = [&](uint64_t frames) {
        auto stream = driver.open("virtual:long", stereo48k(256), nullptr);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->start([&](void* b, size_t n) { gen.fill(b, n); }));
        device->pump(frames);
    };
    auto read = [&] {
        std::ifstream wav(config.wavPath, std::ios::binary);
        return std::vector<char>((std::istreambuf_iterator<char>(wav)), {});
    };
    play(30000);
    EXPECT_EQ(device->capturedFrames(), 1000u) << "the memory capture keeps its limit";
    // A later stream adds to the file.
    play(7000);
    auto bytes = read();
    ASSERT_EQ(bytes.size(), kFloatWavHeaderBytes + 37000u * 2 * 4);
    uint32_t dataBytes;
    // The header's last four bytes are the data chunk's size, here 37000 * 8 = 296000; it must
    // cover both streams and not just the later one.
    std::memcpy(&dataBytes, bytes.data() + kFloatWavHeaderBytes - 4, 4);
    EXPECT_EQ(dataBytes, 37000u * 2 * 4);
    for (size_t f = 0; f < 37000; ++f) {
        float s[2];
        std::memcpy(s, bytes.data() + kFloatWavHeaderBytes + f * 8, 8);
        ASSERT_EQ(s[0], signalAt(f, 0)) << f;
        ASSERT_EQ(s[1], signalAt(f, 1)) << f;
    }
    // One taken away is started anew by the next stream.
    std::remove(config.wavPath.c_str());
    // Only these 500 frames may be in the new file: 4000 bytes after the header.
    play(500);
    EXPECT_EQ(read().size(), kFloatWavHeaderBytes + 500u * 2 * 4);
}

TEST(VirtualDevice, AWavPastFourGigabytesTakesTheWideHeader) {
    // These readers take the host's byte order, which matches the little-endian WAV fields on a
    // little-endian machine.
    auto u32 = [](const unsigned char* p) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    auto u64 = [](const unsigned char* p) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    const auto small = floatWavHeader(1000, 2, 48000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data()), 4), "RIFF");
    // A RIFF size leaves out the first eight bytes, the tag and the size itself; the data is 1000
    // frames * 2 channels * 4 bytes = 8000.
    EXPECT_EQ(u32(small.data() + 4), kFloatWavHeaderBytes - 8 + 8000);
    // The JUNK chunk stands where the wide header has its ds64 chunk, so both forms have the same
    // length and the samples start at the same offset.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.data() + 12), 4), "JUNK");
    EXPECT_EQ(u32(small.data() + kFloatWavHeaderBytes - 4), 8000u);

    // The frame count alone, 6442450944, is more than 32 bits can hold, and at 32 bytes a frame so
    // is the data size.
    const uint64_t frames = uint64_t{6} << 30;  // 48 GiB of 8-channel float
    const auto wide = floatWavHeader(frames, 8, 384000);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wide.data()), 4), "RF64");
    // All ones in a 32-bit size tells a reader to take the true size from the ds64 chunk.
    EXPECT_EQ(u32(wide.data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(wide.data() + 12), 4), "ds64");
    // The ds64 body starts at 20 with three 64-bit fields: RIFF size, data size and frame count.
    EXPECT_EQ(u64(wide.data() + 20), kFloatWavHeaderBytes - 8 + frames * 32);
    EXPECT_EQ(u64(wide.data() + 28), frames * 32);
    EXPECT_EQ(u64(wide.data() + 36), frames);
    EXPECT_EQ(u32(wide.data() + kFloatWavHeaderBytes - 4), 0xFFFFFFFFu);
    // The ds64 chunk ends at 48; the fmt chunk's eight header bytes, the format tag and the
    // channel count bring the sample rate to offset 60.
    EXPECT_EQ(u32(wide.data() + 60), 384000u);
}

TEST(VirtualDevice, FaultsRefuseOpensWithTheirReason) {
    VirtualDriver driver;
    auto config = manualDevice("f");
    config.rates = {{48000, 48000}, {96000, 96000}};
    config.maxChannels = 2;
    auto device = driver.addDevice(config);

    struct Case {
        const char* what;
        std::function<void()> arrange;
        StreamRequest request;
        OpenError expected;
    };
    auto req = [](uint32_t rate, uint8_t ch, bool exclusive) {
        StreamRequest r = stereo48k();
        r.sampleRate = rate;
        r.channels = ch;
        r.exclusive = exclusive;
        return r;
    };
    // The order of the rows matters: they share one device, and what a row arranges stays in force
    // for those after it. The shared open arranges nothing because it needs the exclusive holder
    // left by the row before.
    std::vector<Case> cases = {
        {"unlisted rate", [] {}, req(44100, 2, false), OpenError::RateRefused},
        {"refused listed rate", [&] { device->refuseRate(96000); }, req(96000, 2, false),
         OpenError::RateRefused},
        {"too many channels", [] {}, req(48000, 6, false), OpenError::FormatRefused},
        {"held exclusively elsewhere", [&] { device->setBusy(BusyMode::Exclusive, 4242); },
         req(48000, 2, true), OpenError::Busy},
        {"shared open beside an exclusive holder", [] {}, req(48000, 2, false), OpenError::None},
        {"busy for all", [&] { device->setBusy(BusyMode::All, 7); }, req(48000, 2, false),
         OpenError::Busy},
    };
    for (auto& c : cases) {
        c.arrange();
        OpenFailure failure;
        // The stream closes at the end of the pass, so an open that succeeds does not hold the
        // device against the next row.
        auto stream = driver.open("virtual:f", c.request, &failure);
        EXPECT_EQ(stream == nullptr, c.expected != OpenError::None) << c.what;
        EXPECT_EQ(failure.code, c.expected) << c.what << ": " << failure.message;
        // The row is found by its label, so the text here and in the table must change together.
        if (c.expected == OpenError::Busy && std::string(c.what) == "held exclusively elsewhere") {
            EXPECT_EQ(failure.ownerPid, 4242);
        }
    }
}

TEST(VirtualDevice, OwnExclusiveStreamKeepsOthersOut) {
    VirtualDriver driver;
    driver.addDevice(manualDevice("x"));
    auto req = stereo48k();
    req.exclusive = true;
    auto first = driver.open("virtual:x", req, nullptr);
    ASSERT_TRUE(first);
    OpenFailure failure;
    EXPECT_FALSE(driver.open("virtual:x", stereo48k(), &failure));
    EXPECT_EQ(failure.code, OpenError::Busy);
    // Closing the stream is what gives the device back; the same shared request that was just
    // refused then succeeds.
    first.reset();
    EXPECT_TRUE(driver.open("virtual:x", stereo48k(), nullptr));
}

TEST(VirtualDevice, LostDeviceStopsRenderingLeavesTheListAndReports) {
    DeviceLayer layer;
    auto driver = std::make_shared<VirtualDriver>();
    auto device = driver->addDevice(manualDevice("gone"));
    driver->addDevice(manualDevice("stays"));
    layer.addDriver(driver);
    std::atomic<int> changes{0};
    // Registered after the devices and the driver are in place, so the single change counted below
    // comes from lose().
    layer.addChangeListener([&] { ++changes; });

    auto stream = layer.open("virtual:gone", stereo48k(), nullptr);
    ASSERT_TRUE(stream);
    Generator gen;
    stream->start([&](void* b, size_t n) { gen.fill(b, n); });
    EXPECT_EQ(device->pump(256), 256u);
    device->lose();
    EXPECT_TRUE(stream->isLost());
    // The stream is still open and was never stopped; the loss alone ends the rendering.
    EXPECT_EQ(device->pump(256), 0u);
    EXPECT_EQ(changes.load(), 1);
    auto list = layer.devices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].uid, "virtual:stays");
    EXPECT_TRUE(list[0].isDefault) << "the default moves to a device that is there";
    EXPECT_EQ(layer.defaultUid(), "virtual:stays");
    OpenFailure failure;
    EXPECT_FALSE(layer.open("virtual:gone", stereo48k(), &failure));
    EXPECT_EQ(failure.code, OpenError::NotFound);
}

TEST(VirtualDevice, ClockedDeviceRendersOnItsOwnThreadAtItsRate) {
    VirtualDriver driver;
    auto config = manualDevice("clock");
    config.manualClock = false;
    auto device = driver.addDevice(config);
    auto stream = driver.open("virtual:clock", stereo48k(480), nullptr);  // 10 ms periods
    ASSERT_TRUE(stream);
    Generator gen;
    ASSERT_TRUE(stream->start([&](void* b, size_t n) { gen.fill(b, n); }));
    ASSERT_TRUE(device->waitForCapturedFrames(4800, 5000));
    // Stopped before the count and the samples are read, so that the two calls describe the same
    // capture.
    stream->stop();
    const uint64_t frames = device->capturedFrames();
    auto captured = device->captured();
    for (uint64_t f = 0; f < frames; ++f) ASSERT_EQ(captured[f * 2], signalAt(f, 0)) << f;
    EXPECT_EQ(frames % 480, 0u) << "whole periods only";
    EXPECT_EQ(stream->delayFrames(), 0) << "nothing queued once stopped";
}

// A card set off its nominal rate keeps that rate on the monotonic clock: its render
// deadlines, clocked or pumped, come as far apart as its frames take at rate × (1 + ppm).
// (A clocked device that fell behind a period starts counting again: such a step is
// longer than a period and left out.)
TEST(VirtualDevice, AClockRateSetInPpmSpacesTheRenderDeadlines) {
    struct Case {
        double ppm;
        bool clocked;
    };
    for (const Case c : {Case{+500.0, true}, Case{-800.0, true}, Case{+50.0, false},
                         Case{-80.0, false}, Case{0.0, true}}) {
        SCOPED_TRACE(::testing::Message() << c.ppm << " ppm, clocked " << c.clocked);
        VirtualDriver driver;
        auto config = manualDevice("ppm");
        config.manualClock = !c.clocked;
        config.clockPpm = c.ppm;
        auto device = driver.addDevice(config);
        auto stream = driver.open("virtual:ppm", stereo48k(480), nullptr);
        ASSERT_TRUE(stream);
        Generator gen;
        ASSERT_TRUE(stream->start([&](void* b, size_t n) { gen.fill(b, n); }));
        if (c.clocked)
            ASSERT_TRUE(device->waitForCapturedFrames(480 * 20, 10000));
        else
            ASSERT_EQ(device->pump(480 * 20), 480u * 20);
        stream->stop();
        const auto blocks = device->capturedBlocks();
        ASSERT_GE(blocks.size(), 20u);
        // The period in nanoseconds at the shifted rate: +500 ppm gives 10000000 / 1.0005, about
        // 9995002.5, and -800 ppm about 10008006.4. Even 50 ppm moves it by some 500 ns, so a
        // tolerance of 1 ns tells the rates apart.
        const double periodNs = 480 * 1e9 / (48000 * (1 + c.ppm * 1e-6));
        int spaced = 0;
        for (size_t i = 1; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i].frame - blocks[i - 1].frame, 480u);
            const double step = static_cast<double>(blocks[i].dueNs - blocks[i - 1].dueNs);
            if (c.clocked && step > 1.5 * periodNs) continue;
            EXPECT_NEAR(step, periodNs, 1.0) << i;
            ++spaced;
        }
        // Twenty blocks give nineteen steps; this keeps a run in which most were left out from
        // passing on a few.
        EXPECT_GE(spaced, 10);
    }
}

TEST(VirtualDevice, TheClockRateComesFromTheEnvironmentWithinBounds) {
    // The last two rows frame the limit: -1000 is still taken, while 5000 is dropped to 0 and not
    // clamped. Text after a number, as in "20x", voids the whole value.
    const struct {
        const char* text;
        double ppm;
    } cases[] = {{"50", 50.0},  {"-80", -80.0}, {"12.5", 12.5}, {"", 0.0},
                 {"fast", 0.0}, {"20x", 0.0},   {"5000", 0.0},  {"-1000", -1000.0}};
    for (const auto& c : cases) {
        ::setenv("VORLIND_VIRTUAL_CLOCK_PPM", c.text, 1);
        EXPECT_EQ(virtualClockPpmFromEnvironment(), c.ppm) << "'" << c.text << "'";
    }
    ::unsetenv("VORLIND_VIRTUAL_CLOCK_PPM");
    EXPECT_EQ(virtualClockPpmFromEnvironment(), 0.0);
}
