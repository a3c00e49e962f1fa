/*
 * Tests the mixer stream from the admission of inputs to mixed samples, events, logs, taps and
 * positions. Most tests have no fill thread: mix() calls the fill on the test thread, so callbacks
 * and counters are settled when it returns. Two tests start the real thread and poll the ring
 * instead. Many expected numbers rest on the 256-frame chunk, about 5.33 ms at 48 kHz: gain ramps
 * and starvation move on in such steps, while scheduled starts are exact to the frame. Ramp inputs
 * give values that show which stream and frame a sample came from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "engine/audio/mixer/mixer_control.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "tests/engine/audio/mixer_test_stream.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/poll.h"

using Mixer = player::MixerStream<double>;
using vtest::RampStream;

namespace {

constexpr uint32_t kMixRate = 48000;

// The ring holds 100 ms: 4,800 frames of 16 bytes, or 76,800 bytes.
Mixer::Config stereoMixer(size_t maxInputs = 4) { return {maxInputs, 100, kMixRate, 2}; }

// The mixer's fill, called directly: the test plays the fill thread.
std::vector<double> mix(Mixer& m, size_t frames) {
    std::vector<double> out(frames * 2);
    size_t done = 0;
    while (done < out.size()) {
        // One fill call may give less than asked, so the loop goes on from where it stopped. The
        // call counts bytes, 8 per sample, while done counts samples.
        size_t got =
            m.fillBuffer(reinterpret_cast<uint8_t*>(out.data() + done), (out.size() - done) * 8);
        EXPECT_GT(got, 0u);
        // EXPECT_GT does not leave the function, so without this break a fill that gives nothing
        // would loop forever.
        if (got == 0) break;
        done += got / 8;
    }
    return out;
}

// Frame f of stream `id`: a value that names both.
double valueOf(int id, uint64_t f) { return id * 0.1 + static_cast<double>(f) * 1e-6; }

// The lambda copies id because the stream calls it after this function has returned. Frame 1047 of
// stream 2 reads 0.201047 in both channels.
std::shared_ptr<RampStream> ramp(int id, uint64_t total) {
    return std::make_shared<RampStream>(kMixRate, 2, total,
                                        [id](uint64_t f, unsigned) { return valueOf(id, f); });
}

// The default of 2^30 frames lasts over six hours at 48 kHz, so such an input does not end within
// a test.
std::shared_ptr<RampStream> constantInput(double v, uint64_t total = 1u << 30) {
    return std::make_shared<RampStream>(kMixRate, 2, total, RampStream::constant(v));
}

// Records events in the order in which the mixer raises them. The callback keeps this, so the log
// must stay in place while the mixer can call it. The list has no lock, which suits a mixer filled
// on the test thread.
struct EventLog {
    std::vector<std::pair<uint32_t, uint32_t>> events;  // (type, stream id)
    void attach(Mixer& m) {
        m.setEventCallback([this](const Mixer::Event& e) {
            events.push_back({e.type, e.stream->id});
        });
    }
};

}  // namespace

TEST(MixerStreamInputs, RefusedConfigurationsAndInputs) {
    vtest::LogCapture logs;
    // Nine channels, no inputs, 65 inputs and a rate of 0 are each refused. create() gives null
    // for them, while a mixer constructed directly exists but takes no input and does not start.
    for (auto bad : {Mixer::Config{4, 100, kMixRate, 9}, Mixer::Config{0, 100, kMixRate, 2},
                     Mixer::Config{65, 100, kMixRate, 2}, Mixer::Config{4, 100, 0, 2}}) {
        EXPECT_EQ(Mixer::create(bad), nullptr);
        Mixer inert(bad);
        EXPECT_FALSE(inert.valid());
        EXPECT_FALSE(inert.addInput(ramp(1, 10)));
        EXPECT_FALSE(inert.start());
    }

    auto m = Mixer::create(stereoMixer(2));
    ASSERT_NE(m, nullptr);
    auto floats = ramp(1, 10);
    // Rate and channels still match the mixer, so the refusal below must come from the bit depth
    // alone.
    floats->bits = 32;
    auto otherRate = std::make_shared<RampStream>(44100, 2, 10, RampStream::constant(0));
    auto mono = std::make_shared<RampStream>(kMixRate, 1, 10, RampStream::constant(0));
    EXPECT_FALSE(m->addInput(floats));
    EXPECT_FALSE(m->addInput(otherRate));
    EXPECT_FALSE(m->addInput(mono));
    EXPECT_FALSE(m->addInput(nullptr));
    auto a = ramp(1, 10), b = ramp(2, 10), c = ramp(3, 10);
    EXPECT_TRUE(m->addInput(a));
    // Adding an input again succeeds without effect: it is not started twice and takes no second
    // slot, so b still fits into the two-input mixer and c does not.
    EXPECT_TRUE(m->addInput(a));
    EXPECT_EQ(m->getInputs().size(), 1u);
    EXPECT_EQ(a->starts.load(), 1);
    EXPECT_TRUE(m->addInput(b));
    EXPECT_FALSE(m->addInput(c));
    EXPECT_FALSE(m->addInputRelativeTo(c, a, 0));

    auto lines = logs.lines();
    auto has = [&](const std::string& s) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(s) != std::string::npos; });
    };
    EXPECT_TRUE(has("Unsupported mixer configuration: 9 channels (the mixer mixes 1 to 8)"));
    EXPECT_TRUE(has("Unsupported mixer configuration: 65 inputs (the mixer takes 1 to 64)"));
    EXPECT_TRUE(has("Format mismatch: stream=48000Hz/2ch/32bit, mixer=48000Hz/2ch/64bit"));
    EXPECT_TRUE(has("Format mismatch: stream=44100Hz/2ch/64bit, mixer=48000Hz/2ch/64bit"));
    EXPECT_TRUE(has("Maximum inputs reached (2)"));
}

TEST(MixerStreamInputs, NameListsTheFirstFiveInputs) {
    auto m = Mixer::create(stereoMixer(8));
    EXPECT_EQ(m->name(), "Mixer(empty)");
    std::vector<std::shared_ptr<RampStream>> s;
    for (int i = 0; i < 6; ++i) {
        // The number given to ramp() only sets the sample values; the name is built from the id
        // the stream itself carries, hence s[i]->id below.
        s.push_back(ramp(i, 10));
        m->addInput(s.back());
    }
    std::string expected = "Mixer(";
    for (int i = 0; i < 5; ++i) expected += (i ? "+S" : "S") + std::to_string(s[i]->id);
    EXPECT_EQ(m->name(), expected + ",...)");
    m->clearInputs(false);
    EXPECT_EQ(m->name(), "Mixer(empty)");
}

TEST(MixerStreamMix, EmptyMixerIsSilenceAndAdvances) {
    auto m = Mixer::create(stereoMixer());
    auto out = mix(*m, 1000);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double v) { return v == 0.0; }));
    // Three whole chunks and 232 frames of a fourth: the count is of frames given and is not
    // rounded up to 1024.
    EXPECT_EQ(m->mixedFrames(), 1000u);
}

// An idle mix fills its ring with silence; the first input to join it is read next, not a
// ring of that silence later.
TEST(MixerStreamMix, TheFirstInputOfAnIdleMixIsReadBeforeTheSilenceItsRingHeld) {
    auto m = Mixer::create(stereoMixer());
    ASSERT_TRUE(m->start());
    // Waits until the ring is filled with silence; an input added sooner might find nothing to
    // drop, and the test would prove little.
    ASSERT_TRUE(vtest::eventually(
        [&] { return m->capacityBytes() - m->bufferedBytes() < m->refillWakeMinFreeSpace(); }));
    ASSERT_TRUE(m->addInput(constantInput(0.5)));
    std::vector<double> buf(512 * 2);
    // A read may give 0 frames while the ring is refilled, so it is repeated until some arrive.
    ASSERT_TRUE(vtest::eventually(
        [&] { return m->readFrames(reinterpret_cast<uint8_t*>(buf.data()), 512) > 0; }));
    EXPECT_EQ(buf[0], 0.5);
    EXPECT_GT(m->discardedFrames(), 0u);
    m->stop();
}

TEST(MixerStreamMix, TwoInputsClipAndOneInputIsExact) {
    auto m = Mixer::create(stereoMixer());
    auto a = constantInput(0.7), b = constantInput(0.6);
    m->addInput(a);
    auto one = mix(*m, 256);
    EXPECT_DOUBLE_EQ(one[0], 0.7);
    m->addInput(b);
    auto two = mix(*m, 256);
    // 0.7 + 0.6 = 1.3 is clipped to 1.0. Index 511 is the last sample of the 256 stereo frames.
    EXPECT_EQ(two[0], 1.0);
    EXPECT_EQ(two[511], 1.0);
}

// A gapless next track anchored to the end of the current one: the current track ends
// 232 frames into the fourth 256-frame chunk and the next one's first frame follows its
// last frame in that same chunk, whether the offset names the end exactly or the anchor
// simply finishes first.
TEST(MixerStreamScheduling, GaplessAnchorJoinsMidChunkSampleExactly) {
    // Offset 1000 is exactly the end of a. The other value lies far beyond it and is never
    // reached, so there it is the end of a that starts b.
    for (int64_t offset : {int64_t{1000}, std::numeric_limits<int64_t>::max() / 2}) {
        vtest::LogCapture logs;
        auto m = Mixer::create(stereoMixer());
        EventLog log;
        log.attach(*m);
        auto a = ramp(1, 1000), b = ramp(2, 100000);
        ASSERT_TRUE(m->addInput(a));
        ASSERT_TRUE(m->addInputRelativeTo(b, a, offset));
        EXPECT_EQ(b->starts.load(), 0) << "the caller starts a scheduled stream";
        auto out = mix(*m, 2048);
        for (uint64_t f : {0u, 500u, 999u}) EXPECT_DOUBLE_EQ(out[f * 2], valueOf(1, f)) << f;
        EXPECT_DOUBLE_EQ(out[1000 * 2], valueOf(2, 0)) << "offset " << offset;
        EXPECT_DOUBLE_EQ(out[1000 * 2 + 1], valueOf(2, 0));
        // b began at mix frame 1000, so mix frame 2047 holds its frame 2047 - 1000 = 1047.
        EXPECT_DOUBLE_EQ(out[2047 * 2], valueOf(2, 1047));

        using E = Mixer::Event;
        // b is activated and started before a is removed, which is why the log line below counts
        // two active inputs. For the input that ran out, the removal comes before the finish.
        std::vector<std::pair<uint32_t, uint32_t>> expected = {{E::InputStarted, a->id},
                                                               {E::ScheduledInputStarted, b->id},
                                                               {E::InputStarted, b->id},
                                                               {E::InputRemoved, a->id},
                                                               {E::InputFinished, a->id}};
        EXPECT_EQ(log.events, expected);
        EXPECT_TRUE(
            logs.contains("Scheduled stream activated (overlap audio begins, 2 inputs active)"));
        ASSERT_EQ(m->getInputs().size(), 1u);
        // The finished input's timeline is still found by its stream.
        auto handle = m->getInputTimeline(a);
        ASSERT_NE(handle, nullptr);
        // Mix frame 5000 lies past the end of a; the lookup stays at its final position, 1000, and
        // does not run on.
        EXPECT_EQ(handle->lookup({m->mixEpoch(), 5000}).mediaFrame, 1000u);
    }
}

TEST(MixerStreamScheduling, CrossfadeStartsWhereTheAnchorReachesTheOffset) {
    struct Case {
        int64_t offset;
        uint64_t firstFrame;  // mix frame of the next track's first frame
    };
    // 600 falls inside the third chunk (frames 512 to 767), 256 on a chunk boundary and 1 just
    // after the start. -5 has already passed when b is added at mix frame 256, so b starts right
    // there.
    for (Case c : {Case{600, 600}, Case{256, 256}, Case{1, 1}, Case{-5, 256}}) {
        vtest::LogCapture logs;
        auto m = Mixer::create(stereoMixer());
        auto a = ramp(1, 100000), b = ramp(2, 100000);
        m->addInput(a);
        // Moves a on by one chunk for the late case, so out[0] is then mix frame 256 and base
        // corrects the index. The logged delay is -5 - 256 = -261.
        if (c.offset <= 0) mix(*m, 256);
        m->addInputRelativeTo(b, a, c.offset);
        auto out = mix(*m, 2048);
        const uint64_t base = c.offset <= 0 ? 256 : 0;
        const uint64_t at = c.firstFrame - base;
        if (at > 0) {
            EXPECT_DOUBLE_EQ(out[(at - 1) * 2], valueOf(1, c.firstFrame - 1)) << c.offset;
        }
        // Both tracks sound from this frame on: for offset 600 the sum is 0.1006 + 0.2 = 0.3006.
        EXPECT_DOUBLE_EQ(out[at * 2], valueOf(1, c.firstFrame) + valueOf(2, 0)) << c.offset;
        if (c.offset <= 0) {
            EXPECT_TRUE(logs.contains("Starting immediately, delay=-261"));
        }
    }
}

TEST(MixerStreamScheduling, RemovingTheAnchorStartsTheOrphanAfterTheRemoval) {
    auto m = Mixer::create(stereoMixer());
    EventLog log;
    log.attach(*m);
    auto a = ramp(1, 100000), b = ramp(2, 100000), c = ramp(3, 10);
    m->addInput(a);
    m->addInputRelativeTo(b, a, 50000);
    EXPECT_TRUE(m->addInputRelativeTo(c, ramp(9, 1), 0))
        << "a reference that is no input starts at once";
    // With no anchor to wait for, c joins at once and the mixer starts it, unlike a scheduled
    // stream, whose start is left to the caller.
    EXPECT_EQ(c->starts.load(), 1);
    ASSERT_TRUE(m->removeInput(a));
    using E = Mixer::Event;
    // The removal activates b without waiting for offset 50000. InputStarted is absent because
    // nothing has been mixed yet, and a, taken out before its end, raises no InputFinished.
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{E::InputRemoved, a->id},
                                                           {E::ScheduledInputStarted, b->id}};
    EXPECT_EQ(log.events, expected);
    auto out = mix(*m, 256);
    EXPECT_DOUBLE_EQ(out[0], valueOf(2, 0) + valueOf(3, 0));
}

TEST(MixerStreamScheduling, GainRampStepsOncePerChunk) {
    vtest::LogCapture logs;
    auto m = Mixer::create(stereoMixer());
    auto a = constantInput(0.5);
    m->addInput(a);
    a->setVolumeDb(-6.0f);
    ASSERT_TRUE(m->setInputGainRamp(a, 0.0f, 1000));
    auto out = mix(*m, 256 * 4);
    for (int k = 0; k < 4; ++k) {
        // A chunk lasts 5.333 ms, so 6 dB over 1000 ms gives 6 * 5.333 / 1000 = 0.032 dB per
        // chunk. The first chunk still plays at -6.0 dB, the fourth at -5.904 dB.
        const double db = -6.0 + k * 0.032;
        EXPECT_NEAR(out[k * 512], 0.5 * std::pow(10.0, db / 20.0), 1e-6) << "chunk " << k;
        EXPECT_EQ(out[k * 512], out[k * 512 + 511]) << "flat within the chunk";
    }
    // The ramp needs 6 / 0.032 = 187.5 chunks, so it ends within these 200 and must rest on the
    // target, not a step beyond it.
    mix(*m, 256 * 200);
    EXPECT_FLOAT_EQ(a->getVolumeDb(), 0.0f);
    auto lines = logs.lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(),
                  "MixerStream: Gain ramp: -6.0 -> 0.0 dB over 1000 ms (step=0.032 dB/chunk)"),
        lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "MixerStream: Gain ramp complete: 0.0 dB (linear 1.0000)"),
              lines.end());

    // No ramp for 0 ms or for less than 0.1 dB.
    ASSERT_TRUE(m->setInputGainRamp(a, -3.0f, 0));
    EXPECT_FLOAT_EQ(a->getVolumeDb(), -3.0f);
    // The change is only 0.05 dB, so it is set at once in spite of the 500 ms.
    ASSERT_TRUE(m->setInputGainRamp(a, -3.05f, 500));
    EXPECT_FLOAT_EQ(a->getVolumeDb(), -3.05f);
    EXPECT_FALSE(m->setInputGainRamp(constantInput(1), 0.0f, 10));
}

// Pause fades out, a paused mixer reads no input, resume(300) at 48 kHz climbs from
// 0.001 by the 14,400th root of 1,000 per frame and snaps to 1.0. With the local output
// muted the fill applies the fade itself, so the mixed signal shows it.
// A discard drops the mix its fill thread made from its inputs before it, however late that
// mix reaches the ring: after it the device hears only what the inputs give after it. Here
// the fill thread is held inside an input's read (old audio read, not yet mixed) while the
// discard comes and the input moves on to new audio.
TEST(MixerStreamTransport, ADiscardDropsTheMixMadeBeforeItToo) {
    auto m = Mixer::create(stereoMixer());
    // Atomic because the fill thread reads it while the test thread changes it.
    std::atomic<double> level{0.25};
    auto in = std::make_shared<RampStream>(kMixRate, 2, 1u << 30,
                                           [&](uint64_t, unsigned) { return level.load(); });
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false, held = false;
    // Runs on the fill thread at the end of the input's read, when the samples already carry the
    // old level. While hold is set it parks the thread there and reports this through held.
    in->afterRead = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!hold) return;
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !hold; });
    };
    ASSERT_TRUE(m->addInput(in));
    ASSERT_TRUE(m->start());
    std::vector<double> buf(512 * 2);
    auto read = [&] { return m->readFrames(reinterpret_cast<uint8_t*>(buf.data()), 512); };
    ASSERT_TRUE(vtest::eventually([&] { return read() > 0 && buf[0] == 0.25; }));
    {
        std::unique_lock<std::mutex> lock(mutex);
        hold = true;
        // The ring fills up and the fill thread waits for room: reading makes it go on.
        while (!held) {
            // The lock is dropped for the read so that the fill thread can enter the hook as soon
            // as there is room; wait_for() then gives it up again for up to 1 ms.
            lock.unlock();
            read();
            lock.lock();
            changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return held; });
        }
    }
    m->discardBuffered();
    // Changed while the fill thread is still parked: the block in its hands is 0.25, and all it
    // reads after its release is 0.75.
    level = 0.75;
    {
        std::lock_guard<std::mutex> lock(mutex);
        hold = false;
    }
    changed.notify_all();
    // Everything heard from now on is the new audio.
    size_t heard = 0, old = 0;
    ASSERT_TRUE(vtest::eventually([&] {
        const size_t n = read();
        // Counts each sample that differs from 0.75, so stray silence would fail the test as well
        // as old audio. A read of 0 frames adds nothing.
        for (size_t i = 0; i < n * 2; ++i) old += buf[i] != 0.75;
        heard += n;
        return heard >= 4096;
    }));
    EXPECT_EQ(old, 0u) << "samples of before the discard heard after it";
    // Ends the fill thread while level, mutex and changed still exist: they are declared after m,
    // so they are destroyed before it, and the input's callbacks refer to them.
    m->stop();
}

TEST(MixerStreamTransport, PauseAndResumeFades) {
    auto m = Mixer::create(stereoMixer());
    m->setLocalOutputMuted(true);
    auto a = constantInput(0.5);
    m->addInput(a);
    mix(*m, 256);
    m->pause(0);
    const uint64_t before = a->position();
    auto silent = mix(*m, 512);
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](double v) { return v == 0.0; }));
    EXPECT_EQ(a->position(), before) << "a silent paused mixer keeps its inputs where they are";

    m->resume(300);
    auto out = mix(*m, 16384);
    EXPECT_NEAR(out[0], 0.5 * 0.001, 1e-9);
    const double r = std::pow(1000.0, 1.0 / 14400.0);
    // 7,200 frames are half of the fade, so the gain has grown by the square root of 1,000, about
    // 31.6.
    EXPECT_NEAR(out[2 * 7200] / out[0], std::pow(r, 7200), 0.2);
    size_t firstFull = 0;
    while (firstFull < 16384 && out[firstFull * 2] != 0.5) ++firstFull;
    // 300 ms at 48 frames per ms are 14,400 frames; the slack of 8 allows for rounding.
    EXPECT_NEAR(static_cast<double>(firstFull), 14400.0, 8.0);
    EXPECT_EQ(out[16383 * 2], 0.5);

    // A pause in the middle of a resume continues down from the gain reached.
    m->pause(0);
    // Mixes the silence first, so that the resume climbs from 0.001 again. After 4,000 frames the
    // gain is about 0.001 * 1000^(4000/14400) = 0.0068; a pause that began at full level would
    // break the bounds below.
    mix(*m, 256);
    m->resume(300);
    auto rising = mix(*m, 4000);
    const double reached = rising[3999 * 2];
    m->pause(100);
    auto falling = mix(*m, 256);
    EXPECT_LT(falling[0], reached * 1.001);
    EXPECT_GT(falling[0], reached * 0.9);
    EXPECT_LT(falling[255 * 2], falling[0]);
}

TEST(MixerStreamStarvation, BufferingReportedAfterTheFourthStarvedChunk) {
    vtest::LogCapture logs;
    auto m = Mixer::create(stereoMixer());
    std::vector<bool> reports;
    m->setUnderrunCallback([&](bool b) { reports.push_back(b); });
    auto a = constantInput(0.25);
    m->addInput(a);
    mix(*m, 256);
    a->starve = true;
    // Three starved chunks are counted but not reported; the next one is the fourth and raises the
    // report.
    mix(*m, 256 * 3);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(m->starvedChunks(), 3);
    mix(*m, 256);
    EXPECT_EQ(reports, std::vector<bool>{true});
    const uint64_t mixed = m->mixedFrames();
    EXPECT_EQ(mixed, 256u * 5) << "starved chunks are silence that still counts as mixed";
    a->starve = false;
    // A single chunk with data is enough to end the buffering state and report false.
    mix(*m, 256);
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    auto lines = logs.lines();
    // The opening line appears once for the whole shortage, with one chunk's 5.33 ms given as 5.
    // The closing line sums up all four chunks: 1,024 frames, 21.3 ms, given as 21.
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string& l) {
                          return l ==
                                 "Mixer: underflow: mixer inputs gave 0/256 frames (5 ms lost) "
                                 "(1 non-waiting input(s) read 0 bytes)";
                      }),
        1);
    EXPECT_TRUE(logs.contains("underflow ended: mixer inputs, 4 chunks, 21 ms lost"));
}

TEST(MixerStreamTriggers, ProductionTriggerPolicies) {
    auto m = Mixer::create(stereoMixer());
    auto a = ramp(1, 100000);
    m->addInput(a);
    mix(*m, 1000);
    int skippedFired = 0, keptFired = 0, aheadFired = 0;
    // The input stands at frame 1000, past the target of 500. FireIfSkipped calls back inside this
    // very call, while KeepWaiting with the same target, set next, stays quiet.
    ASSERT_TRUE(m->setInputProductionTrigger(
        a, 500, [&] { ++skippedFired; }, Mixer::SkippedTargetPolicy::FireIfSkipped));
    EXPECT_EQ(skippedFired, 1) << "a target already produced fires at once";
    ASSERT_TRUE(m->setInputProductionTrigger(
        a, 500, [&] { ++keptFired; }, Mixer::SkippedTargetPolicy::KeepWaiting));
    mix(*m, 512);
    EXPECT_EQ(keptFired, 0);
    // Production is at frame 1512 here. The next 256 frames take it to 1768, past 1700, so a
    // target inside a chunk fires during that mix.
    ASSERT_TRUE(m->setInputProductionTrigger(
        a, 1700, [&] { ++aheadFired; }, Mixer::SkippedTargetPolicy::KeepWaiting));
    mix(*m, 256);
    EXPECT_EQ(aheadFired, 1);
    mix(*m, 256);
    EXPECT_EQ(aheadFired, 1) << "one shot";

    int pending = 0;
    // The target lies beyond the 100,000 frames of a, so it cannot be reached and only the clear
    // disarms it.
    m->setInputProductionTrigger(
        a, 1u << 30, [&] { ++pending; }, Mixer::SkippedTargetPolicy::KeepWaiting);
    m->clearInputProductionTriggers();
    EXPECT_FALSE(m->getInputTimeline(a)->armed());
}

TEST(MixerControl, EventMappingAndStreamGain) {
    auto m = Mixer::create(stereoMixer());
    std::vector<player::MixerControllerEvent> queued;
    std::vector<bool> buffering;
    // The 3 marks the events queued through this wiring; isCurrentMixerEvent() compares it, so
    // events from another wiring can be told apart.
    player::rewireMixerEventHandler(
        *m, 3, [&](const player::MixerControllerEvent& e) { queued.push_back(e); },
        [&](bool b) { buffering.push_back(b); });
    // 300 frames end 44 frames into the second chunk, so mixing 512 brings both the start and the
    // end of the input.
    auto a = ramp(1, 300);
    m->addInput(a);
    mix(*m, 512);
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_TRUE(buffering.empty()) << "a finished input waiting for removal is no starvation";
    EXPECT_EQ(m->starvedChunks(), 0);
    EXPECT_EQ(queued[0].type, 7);
    EXPECT_EQ(queued[1].type, 8);
    EXPECT_EQ(queued[2].type, 10);
    EXPECT_TRUE(player::isCurrentMixerEvent(queued[0], 3));
    EXPECT_FALSE(player::isCurrentMixerEvent(queued[0], 4));
    EXPECT_EQ(player::controllerEventForMixerEvent(1), 9);
    EXPECT_EQ(player::controllerEventForMixerEvent(4), -1);

    auto b = constantInput(0.5);
    m->addInput(b);
    float observed = 0;
    m->taps().setLevelingGainObserver([&](float db) { observed = db; });
    // Turns the stream down by 6 dB and the visualizer's copy up by 6 dB, so the visualizer sees
    // the level from before the gain. The ratio checked below is 10^(6/20) = 1.9953.
    ASSERT_TRUE(player::applyStreamGain(*m, b, -6.0f, 0));
    EXPECT_FLOAT_EQ(b->getVolumeDb(), -6.0f);
    // The visualizer's copy of the mix carries the gain; the network's is the mix itself.
    float vizLast = 0, netLast = 0;
    m->taps().setVisualizerTap([&](const float* s, size_t n) { vizLast = s[n - 1]; });
    m->taps().setNetworkTap([&](const float* s, size_t n) { netLast = s[n - 1]; });
    mix(*m, 256);
    // Stops the test before the division below if the network tap got nothing.
    ASSERT_NE(netLast, 0.0f);
    EXPECT_NEAR(vizLast / netLast, 1.9953, 1e-3);
    EXPECT_FLOAT_EQ(observed, 6.0f);
    // At 60 the result is exactly 0 and no longer the inverse of the stream gain.
    EXPECT_EQ(player::visualizerTapGainForStreamGain(60.0f), 0.0f);
}

TEST(MixerStreamTaps, TapsGetTheMixAndSuspendStopsThem) {
    auto m = Mixer::create(stereoMixer());
    size_t vizSamples = 0, netSamples = 0;
    float vizFirst = 0, netFirst = 0;
    player::FrameCursor lastCursor;
    uint64_t lastFrames = 0;
    m->taps().setVisualizerGain(2.0f);
    m->taps().setVisualizerTap([&](const float* s, size_t n) {
        vizSamples += n;
        vizFirst = s[0];
    });
    m->taps().setNetworkTap([&](const float* s, size_t n) {
        netSamples += n;
        netFirst = s[0];
    });
    m->taps().setPositionedTap([&](const float*, size_t, player::FrameCursor c, uint64_t frames) {
        lastCursor = c;
        lastFrames = frames;
    });
    m->addInput(constantInput(0.25));
    mix(*m, 512);
    EXPECT_EQ(vizSamples, 1024u);
    EXPECT_EQ(netSamples, 1024u);
    // The visualizer gain of 2 turns 0.25 into 0.5 in that tap alone; the network tap keeps the
    // mix as it is.
    EXPECT_FLOAT_EQ(vizFirst, 0.5f);
    EXPECT_FLOAT_EQ(netFirst, 0.25f);
    // The tap runs once per chunk, and the cursor names the chunk's first mix frame: after 512
    // frames the last call was for 256 to 511.
    EXPECT_EQ(lastCursor, (player::FrameCursor{m->mixEpoch(), 256}));
    EXPECT_EQ(lastFrames, 256u);
    m->taps().setSuspended(true);
    // The mix itself goes on while the taps are suspended; only the sample count stands still.
    mix(*m, 512);
    EXPECT_EQ(vizSamples, 1024u);
}

TEST(MixerStreamVolume, MixerVolumeScalesTheMixOnce) {
    auto m = Mixer::create(stereoMixer());
    m->addInput(constantInput(0.5));
    m->setVolumeDb(-6.0f);
    EXPECT_TRUE(m->mixerVolumeActive());
    auto out = mix(*m, 256);
    // -6 dB is a factor of 0.5012, so about 0.2506 is expected; a volume applied twice would give
    // 0.1256.
    EXPECT_NEAR(out[0], 0.5 * std::pow(10.0, -6.0 / 20.0), 1e-6);
}

TEST(MixerStreamPositions, OldPositionsRunOffTheKeptEntries) {
    auto m = Mixer::create(stereoMixer());
    auto a = ramp(1, 1u << 30);
    m->addInput(a);
    // Starved chunks break the timeline into one entry per producing chunk.
    for (int i = 0; i < 140; ++i) {
        // Even chunks produce and odd ones starve, so 140 chunks leave 70 separate entries, more
        // than the timeline keeps.
        a->starve = (i % 2) == 1;
        mix(*m, 256);
    }
    auto handle = m->getInputTimeline(a);
    ASSERT_NE(handle, nullptr);
    const uint64_t missesBefore = handle->spans.misses();
    // Mix frame 10 belongs to the first entry, already dropped: the lookup says so and counts a
    // miss.
    auto old = handle->lookup({m->mixEpoch(), 10});
    EXPECT_EQ(old.status, player::MediaPositionLookup::kEvicted);
    EXPECT_EQ(handle->spans.misses(), missesBefore + 1);
    auto recent = handle->lookup({m->mixEpoch(), 138 * 256 + 10});
    EXPECT_EQ(recent.status, player::MediaPositionLookup::kFound);
    // 69 producing chunks came before chunk 138, so its frame 10 is media frame 69 * 256 + 10 =
    // 17,674, while the mix frame is 35,338.
    EXPECT_EQ(recent.mediaFrame, 69u * 256 + 10);
    EXPECT_EQ(handle->lookup({m->mixEpoch() + 1000, 10}).status,
              player::MediaPositionLookup::kOtherEpoch);
    EXPECT_EQ(m->getProducedMediaPosition(nullptr).status,
              player::MediaPositionLookup::kNotAvailable);
    EXPECT_EQ(m->getHeardMediaPosition(a, nullptr).status,
              player::MediaPositionLookup::kNotAvailable)
        << "no output back end";
}

// The device read only flips the priming state; the log line and the owner's buffering
// callback come from the fill, so the device thread never takes the signal's lock nor
// runs the owner's code.
TEST(MixerStreamPriming, DeviceReadDefersTheBufferingReportToTheFill) {
    vtest::LogCapture logs;
    auto m = Mixer::create(stereoMixer());
    std::vector<bool> reports;
    m->setUnderrunCallback([&](bool b) { reports.push_back(b); });
    m->addInput(constantInput(0.5));
    std::vector<double> block(512 * 2, 3.0);
    // No fill thread runs, so the ring is empty: the read gives 0 frames and switches the mixer to
    // priming.
    auto r = m->readFramesPositioned(reinterpret_cast<uint8_t*>(block.data()), 512, nullptr, 0);
    EXPECT_EQ(r.frames, 0u);
    EXPECT_TRUE(r.complete);
    EXPECT_TRUE(m->isPriming());
    EXPECT_TRUE(reports.empty()) << "not on the reading thread";
    mix(*m, 256);
    EXPECT_EQ(reports, std::vector<bool>{true});
    // mix() keeps the fill's output in its own vector, not in the ring, so this read finds nothing
    // either and priming goes on.
    m->readFramesPositioned(reinterpret_cast<uint8_t*>(block.data()), 512, nullptr, 0);
    mix(*m, 256);
    EXPECT_EQ(reports.size(), 1u) << "unchanged state, no call";
    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Mixer: Priming jitter buffer: fill=0% target=80% bytes=0"),
              1);
}

TEST(MixerStreamStage, DescribesTheMix) {
    auto m = Mixer::create({6, 150, 96000, 2});
    m->addInput(std::make_shared<RampStream>(96000, 2, 10, RampStream::constant(0)));
    auto stage = m->getAudioStage();
    EXPECT_EQ(stage.type, player::kStageMixer);
    EXPECT_EQ(stage.input, (player::StageFormat{96000, 2, 64, player::kEncodingFloat64, 2}));
    // Mixing joins streams without changing their format, so both sides of the stage are equal.
    EXPECT_EQ(stage.output, stage.input);
    EXPECT_EQ(stage.processing.inputCount, 1);
    EXPECT_EQ(stage.processing.maxInputs, 6);
    EXPECT_EQ(stage.processing.mixerMode, 5);
    EXPECT_EQ(stage.processing.channelWord, 0x200u);
    EXPECT_EQ(stage.processing.bufferMs, 150u);
    // 150 ms at 96 kHz are 14,400 frames of 16 bytes, 230,400 bytes in all.
    EXPECT_EQ(m->capacityBytes(), 2u * 150 * 96000 * 8 / 1000);
    EXPECT_EQ(m->getFormat(), (player::AudioFormat{96000, 2, 64}));
}
