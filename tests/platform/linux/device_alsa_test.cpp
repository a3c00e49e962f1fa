/*
 * Runs the ALSA driver against a PCM defined in configuration text, so that listing, opening and
 * playback go through the real library without a sound card. Playback is checked by reading back
 * the file that PCM writes and comparing it with the generated signal. Other tests cover when the
 * library is loaded, how errors are reported, how the driver sits beside the virtual one in the
 * device layer, and how a card's strings decide its transport.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/linux/audio/alsa_driver.h"
#include "platform/linux/audio/device_layer.h"
#include "platform/linux/audio/virtual_driver.h"
#include "tests/support/temp_dir.h"

using namespace platform::audio;

namespace {

// A PCM that writes what it is given to a file and throws it away: real ALSA, no hardware.
std::string fileOverNull(const std::string& path) {
    // The file plugin copies the samples to the path and passes them on to the null PCM, which
    // discards them. The raw format adds no header, so the file starts with the first sample, as
    // readFloats needs.
    return "pcm.vorlind_capture {\n"
           "  type file\n"
           "  slave { pcm { type null } }\n"
           "  file \"" +
           path +
           "\"\n"
           "  format \"raw\"\n"
           "  hint { description \"Test capture\" }\n"
           "}\n";
}

// With the default device, the cards and hotplug watching turned off, the listing holds just the
// configured PCM, whatever the machine has.
AlsaDriver::Config captureConfig(const std::string& path) {
    AlsaDriver::Config config;
    config.extraConfig = fileOverNull(path);
    config.extraPcms = {"vorlind_capture"};
    config.listDefault = false;
    config.listCards = false;
    config.watchHotplug = false;
    return config;
}

// Depends on nothing but its arguments, so the render callback and the later check compute
// identical floats and can be compared exactly. Channel 0 starts at -0.5 and frame 1 gives 7/1000
// - 0.5 = -0.493; channel 1 starts at -0.497. The pattern repeats after 1000 frames, and
// neighbouring frames and the two channels differ, so a lost frame or swapped channels would show.
float toneAt(uint64_t frame, unsigned channel) {
    return static_cast<float>(((frame * 7 + channel * 3) % 1000) / 1000.0 - 0.5);
}

// Reads the samples in the machine's own byte order. The division drops an incomplete sample at
// the end, and a file that cannot be opened gives an empty vector, which the caller's size check
// catches.
std::vector<float> readFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

}  // namespace

TEST(AlsaDriver, ListsAndProbesAConfiguredPcm) {
    vtest::TempDir dir;
    AlsaDriver driver(captureConfig(dir.file("probe.raw")));
    ASSERT_EQ(driver.configError(), "");
    auto devices = driver.devices();
    ASSERT_EQ(devices.size(), 1u);
    const DeviceInfo& d = devices[0];
    EXPECT_EQ(d.uid, "alsa:vorlind_capture");
    EXPECT_GE(d.maxChannels, 8);
    EXPECT_FALSE(d.exclusiveCapable) << "a plugin PCM is shared";
    ASSERT_EQ(d.rates.size(), 1u);
    EXPECT_LE(d.rates[0].min, 44100u);
    EXPECT_GE(d.rates[0].max, 192000u);
    // One matching entry is enough; the list may hold other rates and formats.
    bool has48kFloat = false;
    for (const auto& f : d.formats)
        has48kFloat |= f.sampleRate == 48000 && f.bits == 32 && f.isFloat;
    EXPECT_TRUE(has48kFloat);
}

TEST(AlsaDriver, PlaysThroughTheRealDriverIntoAFilePcm) {
    vtest::TempDir dir;
    const std::string path = dir.file("played.raw");
    AlsaDriver driver(captureConfig(path));
    StreamRequest request;
    request.sampleRate = 48000;
    request.channels = 2;
    request.clientFormat = SampleFormat::Float32;
    request.periodFrames = 256;
    request.channelLayout = 2;
    OpenFailure failure;
    auto stream = driver.open("alsa:vorlind_capture", request, &failure);
    ASSERT_TRUE(stream) << failure.message;
    const StreamGrant grant = stream->grant();
    EXPECT_EQ(grant.sampleRate, 48000u);
    EXPECT_EQ(grant.channels, 2);
    EXPECT_EQ(grant.physicalFormat, SampleFormat::Float32);
    // The requested period of 256 frames is a wish, so the grant is only checked for being usable:
    // a period above zero and a buffer that holds at least one.
    EXPECT_GT(grant.periodFrames, 0u);
    EXPECT_GE(grant.bufferFrames, grant.periodFrames);

    uint64_t next = 0;  // render thread only
    // The frame number carries over from call to call, so the file must hold one unbroken sequence
    // however the frames are divided among the calls. Samples are interleaved: frame f fills slots
    // 2f and 2f + 1.
    ASSERT_TRUE(stream->start([&](void* buffer, size_t frames) {
        auto* out = static_cast<float*>(buffer);
        for (size_t f = 0; f < frames; ++f, ++next) {
            out[f * 2] = toneAt(next, 0);
            out[f * 2 + 1] = toneAt(next, 1);
        }
    }));
    // 12000 frames are a quarter of a second at 48000 Hz. The deadline ends the wait if the stream
    // stalls, and the frame count check after the stop then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stream->framesRendered() < 12000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stream->stop();
    EXPECT_FALSE(stream->isLost());
    const uint64_t rendered = stream->framesRendered();
    EXPECT_GE(rendered, 12000u);
    EXPECT_LE(stream->delayFrames(), static_cast<int64_t>(grant.bufferFrames));
    stream.reset();  // closes the PCM, which flushes the file

    auto samples = readFloats(path);
    // The stream may have rendered more than 12000 frames before it stopped, so the size is a
    // lower bound and only the first 12000 frames, 24000 floats, are compared.
    ASSERT_GE(samples.size(), 12000u * 2);
    for (size_t f = 0; f < 12000; ++f) {
        ASSERT_EQ(samples[f * 2], toneAt(f, 0)) << f;
        ASSERT_EQ(samples[f * 2 + 1], toneAt(f, 1)) << f;
    }
}

// libasound is opened by the first listing, not linked: a driver that is made but never
// asked (the host playing to the virtual device) leaves it out of the process. The check runs
// in a fresh process, whatever this one has loaded before.
TEST(AlsaDriver, LibraryIsMappedFromTheFirstListingOn) {
    // This style starts the test program again for the child instead of just forking, so libraries
    // already loaded here are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto mapped = [] {
                // RTLD_NOLOAD returns a handle only if the library is already loaded, so asking
                // does not change the answer. A handle that is returned adds a reference, which
                // dlclose gives back.
                void* h = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
                if (h) dlclose(h);
                return h != nullptr;
            };
            const bool atStart = mapped();
            AlsaDriver::Config config;
            config.listDefault = false;
            config.listCards = false;
            config.watchHotplug = false;
            AlsaDriver driver(config);
            const bool made = mapped();
            driver.devices();
            const bool listed = mapped();
            std::fprintf(stderr, "mapped: at start %d, driver made %d, listed %d\n", atStart, made,
                         listed);
            std::exit(!atStart && !made && listed ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(AlsaDriver, UnknownPcmAndBadConfigurationAreReported) {
    AlsaDriver::Config config;
    // The brace is never closed, so the text cannot be parsed. The error must be available from
    // configError() without a listing first.
    config.extraConfig = "pcm.broken { type";
    config.listCards = false;
    config.listDefault = false;
    config.watchHotplug = false;
    AlsaDriver broken(config);
    EXPECT_NE(broken.configError(), "");

    vtest::TempDir dir;
    AlsaDriver driver(captureConfig(dir.file("x.raw")));
    OpenFailure failure;
    StreamRequest request;
    // Here the configuration is valid and just the PCM name is unknown, so the failure has to come
    // from the open itself, with both a code and a message.
    EXPECT_FALSE(driver.open("alsa:vorlind_no_such_pcm", request, &failure));
    EXPECT_NE(failure.code, OpenError::None);
    EXPECT_FALSE(failure.message.empty());
}

// The machine's own cards, if it has any: every one listed carries formats and an ALSA uid,
// and the virtual device is there either way.
TEST(AlsaDriver, SystemLayerListsTheVirtualDeviceAndAnyCards) {
    DeviceLayer layer;
    AlsaDriver::Config config;
    config.watchHotplug = false;
    layer.addDriver(std::make_shared<AlsaDriver>(config));
    auto virtualDriver = std::make_shared<VirtualDriver>();
    virtualDriver->addDevice(VirtualDeviceConfig{});
    layer.addDriver(virtualDriver);

    auto devices = layer.devices();
    bool sawVirtual = false;
    for (const auto& d : devices) {
        if (d.uid == "virtual:default") {
            sawVirtual = true;
            EXPECT_EQ(d.transport, Transport::Virtual);
            EXPECT_EQ(d.name, "Virtual Output");
        } else {
            // Searching backwards from position 0 can match only at the start, so this tests for
            // the prefix.
            EXPECT_EQ(d.uid.rfind("alsa:", 0), 0u) << d.uid;
            EXPECT_FALSE(d.formats.empty()) << d.uid;
        }
    }
    EXPECT_TRUE(sawVirtual);
    EXPECT_FALSE(layer.defaultUid().empty()) << "there is always a default output";
}

TEST(AlsaDriver, TransportComesFromWhatTheCardReports) {
    struct Case {
        const char *driver, *id, *longName, *pcm;
        Transport expected;
    };
    // HDA-Intel appears with three different results, so the driver name alone cannot decide. In
    // the NVidia row only the PCM name mentions DisplayPort. A card that matches nothing must come
    // out as Unknown and not as a guess.
    const std::vector<Case> cases = {
        {"USB-Audio", "DAC", "Topping D10 at usb-0000:00:14.0-2, high speed", "USB Audio",
         Transport::Usb},
        {"HDA-Intel", "HDMI", "HDA Intel HDMI at 0xf7e14000 irq 33", "HDMI 0", Transport::Hdmi},
        {"HDA-Intel", "PCH", "HDA Intel PCH at 0xf7e10000 irq 32", "ALC892 Analog",
         Transport::BuiltIn},
        {"snd_aloop", "Loopback", "Loopback 1", "Loopback PCM", Transport::Virtual},
        {"Dummy", "Dummy", "Dummy 1", "Dummy PCM", Transport::Virtual},
        {"HDA-Intel", "NVidia", "HDA NVidia at 0xf7080000 irq 17", "DisplayPort 1",
         Transport::DisplayPort},
        {"Mystery", "X", "Something", "Out", Transport::Unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyAlsaTransport(c.driver, c.id, c.longName, c.pcm), c.expected)
            << c.longName;
    }
}
