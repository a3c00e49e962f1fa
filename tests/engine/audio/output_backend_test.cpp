/*
 * Drives the output back end through virtual devices, and once through ALSA, and checks what the
 * device received against a numbered signal. The usual path is init, setCallback, start, pump,
 * stop: pumping makes the device ask for frames, the back end calls the installed callback, and
 * the device's capture is compared with knownSample. For positions, beginPositionPipeline comes
 * first and the callback reports each render under the same epoch, which lets the back end pair
 * submitted frames with media frames. The device tests go through refusal, loss and exclusive use,
 * and check which device ends up open and whether output still runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/audio/output/audio_backend.h"
#include "platform/linux/audio/alsa_driver.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/alloc_counter.h"

using platform::AudioBackend;
using platform::AudioDeviceFormat;
using platform::AudioOutputBackend;
using platform::audio::BusyMode;
using platform::audio::RateRange;

namespace {

AudioOutputBackend::Config stereoConfig(uint32_t rate, uint32_t bufferFrames = 512) {
    AudioOutputBackend::Config c;
    c.sampleRate = rate;
    c.channels = 2;
    c.bufferFrames = bufferFrames;
    return c;
}

// Renders the known signal, numbering frames across callbacks (device thread only).
struct SignalSource {
    uint64_t next = 0;
    unsigned channels = 2;
    size_t operator()(void* buffer, size_t frames) {
        auto* out = static_cast<float*>(buffer);
        for (size_t f = 0; f < frames; ++f, ++next) {
            for (unsigned c = 0; c < channels; ++c)
                out[f * channels + c] = vtest::knownSample(next, c);
        }
        return frames;
    }
};

}  // namespace

// The opened rate stays in the family of the asked one where it can: 88200 goes to 44100, its
// half, although 96000 is nearer. A rate inside a device range, such as 96000 in 44100 to 192000,
// is kept as it is.
TEST(AudioBackendRates, DeviceThatCannotClockTheRateOpensAtTheChosenOne) {
    struct Case {
        uint32_t asked;
        std::vector<RateRange> device;
        uint32_t opened;
    };
    const std::vector<Case> cases = {
        {44100, {{48000, 48000}, {96000, 96000}}, 48000},
        {88200, {{44100, 44100}, {48000, 48000}, {96000, 96000}}, 44100},
        {96000, {{44100, 192000}}, 96000},
    };
    for (const auto& c : cases) {
        vtest::LogCapture logs;
        vtest::VirtualRig rig;
        auto device = rig.add("d", c.device);
        AudioBackend backend(rig.layer);
        ASSERT_TRUE(backend.init(stereoConfig(c.asked, 1024))) << c.asked;
        EXPECT_EQ(backend.getConfig().sampleRate, c.opened);
        EXPECT_EQ(device->lastGrant().sampleRate, c.opened);
        // The buffer keeps its length in time, rounded down. 1024 frames at 44100 become 1024 *
        // 48000 / 44100 = 1114 at 48000, and 1024 frames at 88200 become 512 at 44100.
        EXPECT_EQ(backend.getConfig().bufferFrames,
                  static_cast<uint32_t>(1024ull * c.opened / c.asked));
        EXPECT_EQ(backend.clampSampleRate(c.asked), c.opened);
        if (c.opened != c.asked) {
            EXPECT_TRUE(logs.contains("device can't clock " + std::to_string(c.asked) +
                                      " Hz — using " + std::to_string(c.opened) +
                                      " Hz, resampling in soxr"));
        }
    }
}

// A device may list a rate and still refuse it when opened, so init has to work down its choices:
// 96000, then 48000 from the same family, then 44100. The buffer follows the rate that finally
// opened, 960 * 44100 / 96000 = 441.
TEST(AudioBackendRates, ListedRateTheDeviceRefusesIsReplacedByTheNextChoice) {
    vtest::VirtualRig rig;
    auto device = rig.add("picky", {{44100, 44100}, {48000, 48000}, {96000, 96000}});
    device->refuseRate(96000);
    device->refuseRate(48000);
    AudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereoConfig(96000, 960)));
    EXPECT_EQ(backend.getConfig().sampleRate, 44100u)
        << "48 kHz family exhausted: the nearest left";
    EXPECT_EQ(backend.getConfig().bufferFrames, 441u);
    // Now every listed rate is refused. Init has to fail and leave the reason in lastOpenFailure,
    // instead of reporting the rate of the earlier success.
    device->refuseRate(44100);
    EXPECT_FALSE(backend.init(stereoConfig(96000, 960)));
    EXPECT_EQ(backend.lastOpenFailure().code, platform::audio::OpenError::RateRefused);
}

// The layout has to change together with the count: a Discrete layout of five channels becomes
// Stereo when two are opened, and the stage description must show the same result as the config.
TEST(AudioBackendChannels, FiveChannelsOnAStereoDeviceAreDemoted) {
    vtest::VirtualRig rig;
    rig.add("stereo", {}, 2);
    AudioBackend backend(rig.layer);
    auto config = stereoConfig(48000);
    config.channels = 5;
    config.channelLayout = player::ChannelLayout::Discrete;
    ASSERT_TRUE(backend.init(config));
    EXPECT_EQ(backend.getConfig().channels, 2);
    EXPECT_EQ(backend.getConfig().channelLayout, player::ChannelLayout::Stereo);
    EXPECT_EQ(backend.getDeviceMaxChannels(), 2);
    auto stage = backend.getAudioStage();
    EXPECT_EQ(stage.output.channels, 2);
    EXPECT_EQ(stage.output.layout, 2);
}

TEST(AudioBackendBuffer, RequestIsFittedToTheDeviceAndLatencyFollows) {
    vtest::VirtualRig rig;
    platform::audio::VirtualDeviceConfig c;
    c.id = "buf";
    // With a manual clock the device asks for nothing until it is pumped, so the figures below
    // follow from the configuration and not from elapsed time.
    c.manualClock = true;
    c.minPeriodFrames = 64;
    c.maxPeriodFrames = 1024;
    c.periods = 3;
    c.extraLatencyFrames = 96;
    rig.driver->addDevice(c);
    AudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereoConfig(48000, 4096)));
    EXPECT_EQ(backend.getCallbackFrames(), 1024u) << "lowered to the device's largest period";
    // One period in the callback plus two queued periods and the converter's 96 frames.
    EXPECT_FLOAT_EQ(backend.getLatencyMs(), (1024 + 2048 + 96) * 1000.0f / 48000);
    auto depth = backend.queuedDeviceFrames();
    EXPECT_EQ(depth.source, AudioOutputBackend::QueueDepth::kEstimated);
    EXPECT_EQ(depth.frames, 1024u + 2048u + 96u);

    ASSERT_TRUE(backend.reinit(stereoConfig(48000, 16)));
    EXPECT_EQ(backend.getCallbackFrames(), 64u) << "raised to the device's smallest period";
    EXPECT_FALSE(backend.isRunning()) << "reinit leaves the output stopped";
}

// Two numberings run side by side. Submitted frames count from 0 at the start of the pipeline,
// while rendered frames count from the media frame passed to beginPositionPipeline, here 1000.
TEST(AudioBackendRender, KnownSignalReachesTheDeviceSampleExactlyWithPositions) {
    vtest::VirtualRig rig;
    auto device = rig.add("out");
    AudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereoConfig(48000, 256)));
    // Before a pipeline: nothing positioned, no heard estimate, but the queue depth is known.
    EXPECT_EQ(backend.recordFinalRender(7, 10).status, player::CursorLookup::kNotAvailable);
    auto early = backend.estimatedHeardFrameCursor();
    EXPECT_EQ(early.lookup.status, player::CursorLookup::kNotAvailable);
    EXPECT_EQ(early.depth.source, AudioOutputBackend::QueueDepth::kEstimated);

    const uint64_t epoch = player::nextFrameCursorEpoch();
    auto first = backend.beginPositionPipeline(epoch, 1000);
    EXPECT_EQ(first.frame, 0u);
    std::vector<AudioOutputBackend::SubmittedRenderBlock>
        blocks;  // device thread = this thread (pump)
    backend.setSubmissionObserver([&](const auto& block) { blocks.push_back(block); });
    SignalSource source;
    backend.setCallback([&](void* buffer, size_t frames) {
        // This report is what lets a submitted block be paired with media frames. It carries the
        // epoch given to beginPositionPipeline and runs inside the callback, before the block is
        // handed over.
        backend.recordFinalRender(epoch, frames);
        return source(buffer, frames);
    });
    ASSERT_TRUE(backend.start());
    EXPECT_EQ(device->pump(256 * 8), 2048u);
    backend.stop();

    auto captured = device->captured();
    ASSERT_EQ(captured.size(), 2048u * 2);
    for (size_t f = 0; f < 2048; ++f) {
        ASSERT_EQ(captured[f * 2], vtest::knownSample(f, 0)) << f;
        ASSERT_EQ(captured[f * 2 + 1], vtest::knownSample(f, 1)) << f;
    }
    // 2048 frames in buffers of 256 make eight blocks. The block at index 3 starts after three
    // full ones, at submitted frame 768, which is media frame 1768.
    ASSERT_EQ(blocks.size(), 8u);
    EXPECT_EQ(blocks[3].submitted.frame, 768u);
    EXPECT_EQ(blocks[3].rendered, (player::FrameCursor{epoch, 1000 + 768}));
    EXPECT_EQ(backend.submittedFrameCursor().frame, 2048u);
    auto heard = backend.estimatedHeardFrameCursor();
    EXPECT_EQ(heard.lookup.status, player::CursorLookup::kFound);
    // The heard position is the submitted end minus what is still queued. The media offset of 1000
    // does not appear here because the lookup is expressed in submitted frames.
    EXPECT_EQ(heard.lookup.cursor.frame, 2048u - heard.depth.frames);
}

// The callback fills 200 samples, which is 100 stereo frames, and returns 100 of the 512
// requested. Samples 200 to 1023 must be zero, or stale buffer contents would be heard.
TEST(AudioBackendRender, ShortCallbackIsCompletedWithSilence) {
    vtest::VirtualRig rig;
    auto device = rig.add("short");
    AudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereoConfig(48000, 512)));
    backend.beginPositionPipeline(player::nextFrameCursorEpoch(), 0);
    backend.setCallback([](void* buffer, size_t) {
        auto* out = static_cast<float*>(buffer);
        for (size_t i = 0; i < 200; ++i) out[i] = 0.25f;
        return size_t{100};
    });
    ASSERT_TRUE(backend.start());
    device->pump(512);
    auto captured = device->captured();
    ASSERT_EQ(captured.size(), 1024u);
    EXPECT_EQ(captured[199], 0.25f);
    for (size_t i = 200; i < 1024; ++i) ASSERT_EQ(captured[i], 0.0f) << i;
    EXPECT_EQ(backend.submittedFrameCursor().frame, 512u) << "the whole buffer counts as submitted";
}

// A switch is all or nothing. If the new device cannot open as asked, the old one keeps its
// stream, its format and its running state; after a success the old stream is closed and output
// continues on the new device.
TEST(AudioBackendDevices, SwitchRollsBackWhenTheNewDeviceRefuses) {
    vtest::LogCapture logs;
    vtest::VirtualRig rig;
    auto a = rig.add("a");
    auto b = rig.add("b");
    b->refuseRate(96000);
    AudioBackend backend(rig.layer);
    backend.setRequestedDevice("virtual:a");
    ASSERT_TRUE(backend.init(stereoConfig(48000, 256)));
    SignalSource source;
    backend.setCallback([&](void* buf, size_t n) { return source(buf, n); });
    ASSERT_TRUE(backend.start());
    a->pump(256);

    const AudioDeviceFormat refused{96000, 32, true};
    EXPECT_FALSE(backend.setOutputDevice("virtual:b", &refused));
    EXPECT_EQ(backend.getDeviceUID(), "virtual:a");
    EXPECT_EQ(backend.getConfig().sampleRate, 48000u);
    EXPECT_TRUE(backend.isRunning()) << "the old device plays on";
    EXPECT_EQ(a->pump(256), 256u);
    EXPECT_EQ(b->liveStreams(), 0);
    // An unknown device must fail just as harmlessly as a refusing one, leaving exactly one stream
    // open on the old device.
    EXPECT_FALSE(backend.setOutputDevice("virtual:nowhere", nullptr));
    EXPECT_EQ(a->liveStreams(), 1);

    const AudioDeviceFormat s16{44100, 16, false};
    ASSERT_TRUE(backend.setOutputDevice("virtual:b", &s16));
    EXPECT_EQ(backend.getDeviceUID(), "virtual:b");
    EXPECT_EQ(backend.getConfig().sampleRate, 44100u);
    EXPECT_EQ(backend.getConfig().bitsPerSample, 16);
    // 256 frames at 48000 Hz last as long as 256 * 44100 / 48000 = 235.2 frames at 44100, rounded
    // down to 235.
    EXPECT_EQ(backend.getConfig().bufferFrames, 235u) << "same length in time";
    EXPECT_EQ(b->lastGrant().physicalFormat, platform::audio::SampleFormat::S16);
    EXPECT_TRUE(backend.isRunning());
    EXPECT_EQ(a->liveStreams(), 0);
    // The installed callback still writes 8-byte float frames: it must not reach 4-byte
    // frames until the renderer reconnects.
    b->clearCapture();
    EXPECT_EQ(b->pump(235), 235u);
    auto silent = b->captured();
    ASSERT_EQ(silent.size(), 470u);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == 0.0f; }));
    backend.stop();
    // This callback writes the new format, two 16-bit samples per frame. 8192 of a full scale of
    // 32768 is 0.25, which is the value the capture has to show once sound is let through again.
    backend.setCallback([](void* buffer, size_t frames) {
        auto* out = static_cast<int16_t*>(buffer);
        for (size_t i = 0; i < frames * 2; ++i) out[i] = 8192;
        return frames;
    });
    ASSERT_TRUE(backend.start());
    b->clearCapture();
    b->pump(235);
    EXPECT_EQ(b->captured().at(0), 0.25f);
    EXPECT_TRUE(
        logs.contains("switch to 'Virtual b' failed (rate refused) — staying on 'Virtual a'"));
}

// Three cases share one rig, each with a back end in its own scope so that the previous one is
// gone before the next opens. A missing device and a fully busy one both lead to the default. A
// device that refuses just the exclusive hold is still opened, shared.
TEST(AudioBackendDevices, MissingOrBusyDeviceFallsBackToTheDefault) {
    vtest::LogCapture logs;
    vtest::VirtualRig rig;
    auto def = rig.add("main");
    auto usb = rig.add("usb");
    {
        AudioBackend backend(rig.layer);
        backend.setRequestedDevice("virtual:unplugged");
        ASSERT_TRUE(backend.init(stereoConfig(48000)));
        EXPECT_TRUE(backend.isUsingFallbackDevice());
        EXPECT_EQ(backend.getDeviceUID(), "virtual:main");
    }
    usb->setBusy(BusyMode::All, 5150);
    {
        AudioBackend backend(rig.layer);
        backend.setRequestedDevice("virtual:usb");
        ASSERT_TRUE(backend.init(stereoConfig(48000)));
        EXPECT_TRUE(backend.isUsingFallbackDevice());
        EXPECT_EQ(backend.getDeviceUID(), "virtual:main");
    }
    usb->setBusy(BusyMode::Exclusive, 5150);
    {
        AudioBackend backend(rig.layer);
        backend.setRequestedDevice("virtual:usb");
        backend.setExclusive(true);
        ASSERT_TRUE(backend.init(stereoConfig(48000)));
        EXPECT_FALSE(backend.isUsingFallbackDevice());
        EXPECT_EQ(backend.getDeviceUID(), "virtual:usb");
        EXPECT_FALSE(backend.holdsDeviceExclusively()) << "stays shared";
        // The count is taken after init has already been refused the hold. Were start to try for
        // it again, the device would be reopened and the count would rise.
        const int opens = usb->openCount();
        ASSERT_TRUE(backend.start());
        EXPECT_EQ(usb->openCount(), opens) << "a refused hold is not retried on every start";
        EXPECT_TRUE(backend.isRunning());
    }
    EXPECT_TRUE(
        logs.contains("requested device 'virtual:unplugged' not found — opening system default"));
    EXPECT_TRUE(
        logs.contains("device 'Virtual usb' is busy (held by pid 5150) — opening system default"));
    EXPECT_TRUE(logs.contains("Exclusive: device already hogged by pid 5150 — staying shared"));
}

// Exclusive use can be given back while output runs, without stopping it. After it is asked for
// again, the hold is checked once output has been stopped and started.
TEST(AudioBackendDevices, ExclusiveIsTakenAndGivenBack) {
    vtest::VirtualRig rig;
    auto dev = rig.add("card");
    AudioBackend backend(rig.layer);
    backend.setExclusive(true);
    ASSERT_TRUE(backend.init(stereoConfig(48000)));
    EXPECT_TRUE(backend.holdsDeviceExclusively());
    EXPECT_TRUE(dev->lastGrant().exclusive);
    ASSERT_TRUE(backend.start());
    backend.setExclusive(false);
    EXPECT_FALSE(backend.holdsDeviceExclusively());
    EXPECT_TRUE(backend.isRunning());
    backend.setExclusive(true);
    backend.stop();
    ASSERT_TRUE(backend.start());
    EXPECT_TRUE(backend.holdsDeviceExclusively()) << "taken again when output starts";

    // Release closes the stream but remembers that output was running, so acquire brings it back
    // playing without another call to start.
    backend.release();
    EXPECT_FALSE(backend.isAcquired());
    EXPECT_EQ(dev->liveStreams(), 0) << "released devices are free for others";
    ASSERT_TRUE(backend.acquire());
    EXPECT_TRUE(backend.isRunning());
}

// Losing the device raises a flag, and the move to the default happens when recover is called. The
// requested device is still the lost one, so the back end then reports a fallback, and it resumes
// because it was running before.
TEST(AudioBackendDevices, LostDeviceIsReportedAndRecoveredOnTheDefault) {
    vtest::VirtualRig rig;
    rig.add("main");
    auto usb = rig.add("usb");
    AudioBackend backend(rig.layer);
    backend.setRequestedDevice("virtual:usb");
    ASSERT_TRUE(backend.init(stereoConfig(48000)));
    ASSERT_TRUE(backend.start());
    EXPECT_FALSE(backend.isDeviceLost());
    usb->lose();
    EXPECT_TRUE(backend.isDeviceLost());
    ASSERT_TRUE(backend.recover());
    EXPECT_FALSE(backend.isDeviceLost());
    EXPECT_EQ(backend.getDeviceUID(), "virtual:main");
    EXPECT_TRUE(backend.isUsingFallbackDevice());
    EXPECT_TRUE(backend.isRunning());
}

TEST(AudioBackendDevices, ClockedDeviceRendersOnItsThread) {
    vtest::VirtualRig rig;
    platform::audio::VirtualDeviceConfig c;
    // No manual clock is set, so this device calls back from its own thread at its own pace. The
    // source is therefore left alone by the test while output runs, and the observer's counter is
    // atomic.
    c.id = "clocked";
    c.captureToMemory = true;
    auto dev = rig.driver->addDevice(c);
    AudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereoConfig(48000, 480)));
    SignalSource source;
    std::atomic<uint64_t> observed{0};
    backend.setSubmissionObserver([&](const auto&) { observed.fetch_add(1); });
    backend.beginPositionPipeline(player::nextFrameCursorEpoch(), 0);
    backend.setCallback([&](void* buf, size_t n) { return source(buf, n); });
    ASSERT_TRUE(backend.start());
    // 4800 frames are ten buffers of 480, or 100 ms of sound. The capture may hold more by the
    // time output stops, so the comparison below covers its whole length.
    ASSERT_TRUE(dev->waitForCapturedFrames(4800, 5000));
    backend.stop();
    auto captured = dev->captured();
    for (size_t f = 0; f < captured.size() / 2; ++f)
        ASSERT_EQ(captured[f * 2], vtest::knownSample(f, 0)) << f;
    EXPECT_GE(backend.submittedFrameCursor().frame, 4800u);
    // The pipeline was begun, but the callback never calls recordFinalRender, so there are no
    // media frames to pair with the submitted ones and the observer stays silent.
    EXPECT_EQ(observed.load(), 0u) << "nothing positioned: no pairs";
}

// The measured path includes the position report and the observer as well as the render itself. An
// allocation in any of them could block the device thread, so the expected count is zero.
TEST(AudioBackendRender, DeviceCallbackAllocatesNothing) {
    vtest::VirtualRig rig;
    auto device = rig.add("rt");
    AudioBackend backend(rig.layer);
    ASSERT_TRUE(backend.init(stereoConfig(48000, 256)));
    const uint64_t epoch = player::nextFrameCursorEpoch();
    backend.beginPositionPipeline(epoch, 0);
    uint64_t blocks = 0;
    backend.setSubmissionObserver([&](const auto&) { ++blocks; });
    SignalSource source;
    backend.setCallback([&](void* buffer, size_t frames) {
        backend.recordFinalRender(epoch, frames);
        return source(buffer, frames);
    });
    ASSERT_TRUE(backend.start());
    device->pump(256);  // the first callback logs once
    vtest::AllocationScope scope;
    device->pump(256 * 16);
    EXPECT_EQ(scope.count(), 0u);
    // One block from the warm-up pump plus sixteen measured ones. This also shows that the
    // observer really ran inside the measured part.
    EXPECT_EQ(blocks, 17u);
}

// The back end on the real ALSA driver: a file PCM over the null plugin stands in for a card.
TEST(AudioBackendAlsa, PlaysTheKnownSignalThroughAlsa) {
    vtest::TempDir dir;
    const std::string path = dir.file("alsa.raw");
    platform::audio::AlsaDriver::Config alsa;
    // The file plugin writes what passes through it as raw samples and hands the audio on to the
    // null device, so no sound card is needed and the written file serves as the capture.
    alsa.extraConfig = "pcm.vorlind_out { type file slave { pcm { type null } } file \"" + path +
                       "\" format \"raw\" }";
    alsa.extraPcms = {"vorlind_out"};
    // Default device, cards and hotplug are switched off so that the result does not depend on the
    // hardware of the machine running the test.
    alsa.listDefault = false;
    alsa.listCards = false;
    alsa.watchHotplug = false;
    auto layer = std::make_shared<platform::audio::DeviceLayer>();
    layer->addDriver(std::make_shared<platform::audio::AlsaDriver>(alsa));
    AudioBackend backend(layer);
    backend.setRequestedDevice("alsa:vorlind_out");
    backend.setExclusive(true);  // a plugin PCM cannot be held alone: it stays shared
    ASSERT_TRUE(backend.init(stereoConfig(44100, 441)));
    EXPECT_FALSE(backend.isUsingFallbackDevice());
    EXPECT_FALSE(backend.holdsDeviceExclusively());
    EXPECT_EQ(backend.getConfig().sampleRate, 44100u);
    EXPECT_EQ(backend.getAudioStage().outputApi, "ALSA");
    EXPECT_GT(backend.getLatencyMs(), 0.0f);
    SignalSource source;
    std::atomic<uint64_t> rendered{0};
    backend.setCallback([&](void* buffer, size_t frames) {
        size_t n = source(buffer, frames);
        rendered.fetch_add(n);
        return n;
    });
    ASSERT_TRUE(backend.start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 8820 frames are twenty buffers of 441, or 200 ms. The deadline ends the wait if the device
    // stops asking for frames, and the size check below then fails instead of the test hanging.
    while (rendered.load() < 8820 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    backend.stop();
    backend.release();  // closes the PCM and with it the file
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // A frame is two 4-byte floats, so 8820 frames need at least 70560 bytes. More is fine,
    // because output runs on until stop.
    ASSERT_GE(bytes.size(), 8820u * 8);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    for (size_t f = 0; f < 8820; ++f) {
        ASSERT_EQ(samples[f * 2], vtest::knownSample(f, 0)) << f;
        ASSERT_EQ(samples[f * 2 + 1], vtest::knownSample(f, 1)) << f;
    }
}
