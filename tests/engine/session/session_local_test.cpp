#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/ovra/ovra_stream.h"
#include "engine/session/local_file_queue.h"
#include "tests/engine/audio/capture_match.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/engine/audio/pipeline_fixtures.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/engine/session/session_fixture.h"

using namespace std::chrono_literals;

namespace {

std::vector<std::string> tones(const vtest::TempDir& dir, uint32_t rate, int count,
                               double seconds = 4) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
        paths.push_back(ctltest::makeToneFlac(
            dir, "t" + std::to_string(rate) + "-" + std::to_string(i) + ".flac",
            {{440 + 110 * i, seconds}}, rate));
    return paths;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// Frames the device played from `from` on before its first frame that is not silence; the
// frames it played when all are silence.
uint64_t silentFramesSince(platform::audio::VirtualDevice& device, uint64_t from) {
    const auto played = device.capturedSince(from);
    const unsigned channels = std::max<unsigned>(1, device.capturedChannels());
    for (size_t i = 0; i < played.size(); ++i)
        if (played[i] != 0.0f) return i / channels;
    return played.size() / channels;
}

}  // namespace

// A rebuffer moves the published state back to "playing" through the host's main queue,
// so the waits for "playing" drain it as they go.
TEST(SessionLocal, LocalQueuePlaysAndPlayPauseTogglesPausedAndPlaying) {
    vtest::TempDir dir;
    const auto files = tones(dir, 44100, 2);
    stest::SessionRig r;
    auto& s = *r.session;

    // Idle with no queue: nothing happens and nothing reaches the host.
    s.playPause();
    ASSERT_TRUE(s.onLoopSync([] {}));
    s.drainCallbacks();
    EXPECT_TRUE(r.host.take().empty());
    EXPECT_FALSE(s.hasOutputBackend());

    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    // The rebuffer re-evaluation can publish "playing" before the controller's start
    // callback has posted its state, so the host's lines are gathered until both came.
    std::vector<std::string> seen;
    ASSERT_TRUE(r.pumpUntil([&] {
        s.drainCallbacks();
        for (auto& line : r.host.take()) seen.push_back(std::move(line));
        return s.publishedState() == "playing" && contains(seen, "state 10");
    })) << ::testing::PrintToString(seen);
    EXPECT_TRUE(contains(seen, "track t44100-0")) << ::testing::PrintToString(seen);

    s.playPause();  // playing -> paused, posted before the controller confirms
    ASSERT_TRUE(r.pumpUntil([&] { return s.isPaused() && s.publishedState() == "paused"; }));
    s.drainCallbacks();
    EXPECT_TRUE(contains(r.host.take(), "state 11"));

    s.playPause();  // paused -> playing
    ASSERT_TRUE(r.pumpUntil(
        [&] { return !s.isPaused() && (s.drainCallbacks(), s.publishedState() == "playing"); }));
    s.drainCallbacks();
    EXPECT_TRUE(contains(r.host.take(), "state 10"));

    s.stop();
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "stopped"; }));
    EXPECT_EQ(s.currentQueue(), nullptr);
    s.drainCallbacks();
    seen = r.host.take();
    EXPECT_TRUE(contains(seen, "state 00"));
    EXPECT_TRUE(contains(seen, "track "));  // the empty track: nothing plays
}

// Play on a prepared track (a restored queue) and on a paused one reaches the device that
// is held: no reopen, and the first sound within the device period that follows, not behind
// a mixer ring of silence. Meanwhile the held device rests: once it has played out what it
// was given, it renders nothing (no device thread wakes for silence) until Play.
TEST(SessionLocal, PlayOnAPreparedOrPausedTrackSoundsInTheNextDevicePeriod) {
    vtest::TempDir dir;
    const auto files = tones(dir, 44100, 1, 6);
    for (const bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "paused");
        stest::SessionRig r;
        auto& s = *r.session;
        auto c = s.controller();
        ASSERT_TRUE(c);
        if (prepared) {
            auto q = std::make_shared<player::LocalFileQueue>(files, 0);
            ASSERT_TRUE(q->load("local:"));
            c->transport().prepare(q, 0);
            ASSERT_TRUE(
                vtest::eventually([&] { return s.hasOutputBackend() && s.outputAcquired(); }));
        } else {
            ASSERT_TRUE(s.playLocalQueue(files, 0));
            ASSERT_TRUE(r.pumpUntilHeard());
            s.pause();
            ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
        }
        // Long enough for the pause's fade and for a mixer refilling with silence to have
        // filled its ring.
        for (int i = 0; i < 40; ++i) r.pump();
        ASSERT_TRUE(vtest::eventually([&] { return r.device->pump(512) == 0; }))
            << "the output rests";
        EXPECT_TRUE(s.outputAcquired());
        EXPECT_EQ(r.device->liveStreams(), 1);
        const uint64_t from = r.device->capturedFrames();
        EXPECT_EQ(silentFramesSince(*r.device, from - 512), 512u) << "silent before Play";
        const int opens = r.device->openCount();
        auto m = s.mixerStream();
        ASSERT_TRUE(m);
        s.playPause();
        // The resumed fill thread tops the ring up to its priming mark, as it does within
        // moments in real time (the hand-pumped device runs far ahead of it).
        ASSERT_TRUE(vtest::eventually(
            [&] { return !m->isPaused() && m->bufferedBytes() * 100 >= m->capacityBytes() * 80; }));
        ASSERT_TRUE(r.pumpUntil([&] {
            return silentFramesSince(*r.device, from) < r.device->capturedFrames() - from;
        }));
        EXPECT_LT(silentFramesSince(*r.device, from), 512u);
        EXPECT_EQ(r.device->openCount(), opens) << "the device was opened again";
        EXPECT_EQ(r.device->liveStreams(), 1);
        EXPECT_EQ(s.mixerStream(), m);
    }
}

TEST(SessionLocal, ShutDownFadesOutOnlyWhilePlaying) {
    vtest::TempDir dir;
    const auto files = tones(dir, 44100, 1);
    std::shared_ptr<player::MixerStream<double>> playingMixer, stoppedMixer;
    {
        stest::SessionRig r;
        ASSERT_TRUE(r.session->playLocalQueue(files, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        playingMixer = r.session->mixerStream();
        ASSERT_FALSE(playingMixer->isPaused());
    }
    EXPECT_TRUE(playingMixer->isPaused());  // faded out before the controller stopped
    {
        stest::SessionRig r;
        ASSERT_TRUE(r.session->playLocalQueue(files, 0));
        ASSERT_TRUE(r.pumpUntilHeard());
        r.session->stop();
        ASSERT_TRUE(r.pumpUntil([&] { return r.session->publishedState() == "stopped"; }));
        stoppedMixer = r.session->mixerStream();
    }
    EXPECT_FALSE(stoppedMixer->isPaused());
}

TEST(SessionLocal, PostToMainWaitsForDrainWithoutADispatcherAndKeepsOrder) {
    stest::SessionRig r;
    auto& s = *r.session;
    s.reportError("first");
    s.postToMain([&] { r.host.add("task"); });
    s.reportError("second");
    EXPECT_TRUE(r.host.take().empty());
    s.drainCallbacks();
    EXPECT_EQ(r.host.take(), (std::vector<std::string>{"error first", "task", "error second"}));
    s.drainCallbacks();
    EXPECT_TRUE(r.host.take().empty());

    // With a dispatcher the task goes to it at once.
    std::vector<std::function<void()>> dispatched;
    s.setMainDispatcher([&](std::function<void()> t) { dispatched.push_back(std::move(t)); });
    s.reportError("third");
    ASSERT_EQ(dispatched.size(), 1u);
    dispatched[0]();
    EXPECT_EQ(r.host.take(), (std::vector<std::string>{"error third"}));
    s.setMainDispatcher(nullptr);
    s.setErrorCallback(nullptr);
    s.reportError("dropped");
    s.drainCallbacks();
    EXPECT_TRUE(r.host.take().empty());
}

TEST(SessionLocal, IdleDeviceIsReleasedAndReacquiredAtTheSameFormat) {
    vtest::TempDir dir;
    const auto files = tones(dir, 44100, 1, 6);
    player::BriskenSession::Config c;
    c.idleReleaseMs = 200;
    stest::SessionRig r(c);
    auto& s = *r.session;
    // The pause reaches the mixer on the loop: a device pumped before that, while a loaded
    // machine holds the loop up, plays the rest of the track out.
    const auto pauseTaken = [&] {
        return vtest::eventually([&] {
            auto m = s.mixerStream();
            return m && m->isPaused();
        });
    };
    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    const int opens = r.device->openCount();
    s.pause();
    ASSERT_TRUE(pauseTaken());
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }));
    EXPECT_EQ(r.device->liveStreams(), 0);
    EXPECT_TRUE(s.hasOutputBackend());  // the back end stays; only the device went

    r.device->clearCapture();
    s.playPause();
    ASSERT_TRUE(r.pumpUntil([&] { return s.outputAcquired(); }));
    ASSERT_TRUE(r.pumpUntilHeard());
    ASSERT_TRUE(r.pumpUntil(
        [&] { return !s.isPaused() && (s.drainCallbacks(), s.publishedState() == "playing"); }));
    EXPECT_GT(r.device->openCount(), opens);
    EXPECT_EQ(r.device->capturedRate(), 44100u);

    // Idle release off: nothing is released while paused.
    s.applyPrefLive("audio.idleReleaseMs", 0);
    s.pause();
    ASSERT_TRUE(pauseTaken());
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_TRUE(s.outputAcquired());
    // Back on: the paused session arms at once and lets the device go.
    s.applyPrefLive("audio.idleReleaseMs", 100);
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }));
}

// A live-stream receiver that nobody sends to holds no device: made before any device was
// open it knows no device queue, and while the player is paused the device is released all
// the same; the device re-acquired by Play hands it the depth it queues, which the receiver
// counts in what the listener hears.
TEST(SessionLocal, ReacquiredDeviceHandsItsQueueToTheReceiver) {
    vtest::TempDir dir;
    const auto files = tones(dir, 48000, 1, 10);
    player::BriskenSession::Config c;
    c.fixedSampleRate = 48000;
    c.idleReleaseMs = 100;
    stest::SessionRig r(c);
    auto& s = *r.session;
    ASSERT_TRUE(s.startOvra(0, 150, ""));
    const auto queued = [&] {
        auto receiver = s.ovraReceiver();
        auto stream =
            receiver ? std::dynamic_pointer_cast<ovra::OvraStream>(receiver->stream()) : nullptr;
        return stream ? stream->device_queue_frames() : -2;
    };
    ASSERT_EQ(queued(), -1);
    EXPECT_FALSE(s.outputAcquired()) << "a receiver nobody sends to opens no device";
    ASSERT_TRUE(s.playLocalQueue(files, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    s.pause();
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "paused"; }));
    ASSERT_TRUE(vtest::eventually([&] { return !s.outputAcquired(); }))
        << "a receiver nobody sends to keeps no device";

    s.playPause();
    ASSERT_TRUE(r.pumpUntil([&] { return s.outputAcquired(); }));
    ASSERT_TRUE(s.onLoopSync([] {}));
    EXPECT_GT(queued(), 0);
    s.stopOvra();
}

// A queue that plays to its end with an idle release shorter than what the mixer's ring and
// the device still hold: the device plays the last track's last frame before it goes.
TEST(SessionLocal, TheEndOfTheQueuePlaysOutBeforeTheDeviceIsReleased) {
    vtest::TempDir dir;
    const auto file = dir.path().string() + "/short.wav";
    const size_t frames = 30011;
    const auto pcm = dtest::makePcm(frames, 2, 48000);
    ASSERT_TRUE(dtest::writeWav(file, pcm, 2, 48000));
    std::vector<float> expected(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) expected[i] = static_cast<float>(pcm[i] / 32768.0);
    player::BriskenSession::Config c;
    c.fixedSampleRate = 48000;
    c.idleReleaseMs = 1;
    stest::SessionRig r(c);
    auto& s = *r.session;
    ASSERT_TRUE(s.playLocalQueue({file}, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    // Once the mixer is through the track its last frames are in the mixer's ring and the
    // device's queue: the device is not pumped while the queue's end is reported.
    auto m = s.mixerStream();
    ASSERT_TRUE(r.pumpUntil([&] { return m->inputCount() == 0; }));
    ASSERT_TRUE(vtest::eventually([&] { return s.publishedState() == "stopped"; }));
    ASSERT_TRUE(r.pumpUntil([&] { return !s.outputAcquired(); }));
    const auto heard = r.device->captured();
    EXPECT_TRUE(rtest::holdsExactly(heard, expected, rtest::findStart(heard, expected)));
}

TEST(SessionLocal, AfterIdleReleaseAnotherFormatReopensTheDeviceAtThatFormat) {
    vtest::TempDir dir;
    const auto at44 = tones(dir, 44100, 1, 6);
    const auto at48 = tones(dir, 48000, 1, 6);
    player::BriskenSession::Config c;
    c.idleReleaseMs = 200;
    c.sampleRateMode = 1;  // follow the source
    stest::SessionRig r(c);
    auto& s = *r.session;
    ASSERT_TRUE(s.playLocalQueue(at44, 0));
    ASSERT_TRUE(r.pumpUntilHeard());
    EXPECT_EQ(r.device->capturedRate(), 44100u);
    s.stop();  // a stopped player releases the device after the idle time as well
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "stopped"; }));
    // Once the device has played out what the stop left in it (a device not pumped would
    // hold the release back until a bound).
    ASSERT_TRUE(r.pumpUntil([&] { return !s.outputAcquired(); }));

    r.device->clearCapture();
    ASSERT_TRUE(s.playLocalQueue(at48, 0));
    ASSERT_TRUE(r.pumpUntil([&] { return s.outputAcquired(); }));
    ASSERT_TRUE(r.pumpUntilHeard());
    EXPECT_EQ(r.device->capturedRate(), 48000u);
}

TEST(SessionLocal, UnavailableDeviceIsRetriedEverySecondUntilItOpens) {
    vtest::TempDir dir;
    const auto files = tones(dir, 44100, 1, 6);
    // Every attempt to open the output makes a back end: counting them counts the tries.
    auto attempts = std::make_shared<std::atomic<int>>(0);
    vtest::VirtualRig devices;
    auto device = devices.add("d");
    auto layer = devices.layer;
    player::BriskenSession::Config c;
    c.audioBackendFactory = [layer, attempts]() -> std::unique_ptr<platform::AudioOutputBackend> {
        ++*attempts;
        return std::make_unique<platform::AudioBackend>(layer);
    };
    stest::SessionRig r(c);
    r.device = device;
    auto& s = *r.session;
    device->setBusy(platform::audio::BusyMode::All);
    ASSERT_TRUE(s.playLocalQueue(files, 0));
    const int first = attempts->load();
    ASSERT_TRUE(vtest::eventually([&] { return attempts->load() >= first + 2; }));
    EXPECT_FALSE(s.hasOutputBackend());
    device->setBusy(platform::audio::BusyMode::None);
    ASSERT_TRUE(r.pumpUntil([&] { return s.outputAcquired(); }));
    ASSERT_TRUE(r.pumpUntilHeard());
    // One error report for the whole outage.
    s.drainCallbacks();
    const auto seen = r.host.take();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error Failed to initialize audio backend"), 1)
        << ::testing::PrintToString(seen);
    // Once sound is no longer needed the retries stop.
    s.stop();
    ASSERT_TRUE(r.pumpUntil([&] { return s.publishedState() == "stopped"; }));
}
