/*
 * Checks, against a scripted fake engine, how the audio model publishes and saves the output
 * device, lists upcoming tracks and passes on speaker and receiver commands. Those tests build a
 * ModelRig, set the engine's answers through a script, then compare the model's published values
 * with the calls, log lines and defaults the rig recorded. Saved values that connecting should
 * pick up must be stored before connect(). Delayed work arrives later, so its results are polled
 * for with eventually(). The last test uses no rig: it counts real threads by name through Linux's
 * /proc.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/models/delayed_work.h"
#include "tests/app/models/model_rig.h"

namespace {

using modeltest::ModelRig;
using DeviceScript = vtest::FakeEngineApi::Script;

// Counts track updates only, so a test can tell that the delegate was told once more; playback
// state updates are ignored.
struct TrackCounter final : vorlind::AudioEngineDelegate {
    void engineDidUpdateTrack(vorlind::AudioEngine&) override { ++tracks; }
    void engineDidUpdatePlaybackState(vorlind::AudioEngine&) override {}
    std::atomic<int> tracks{0};
};

TEST(OutputDevices, TheListAndTheSelectionComeFromTheEngineUnlessOneWasSaved) {
    struct Case {
        // With nullopt nothing is saved and the list is not refreshed a second time, so the values
        // checked are those from the connection itself.
        std::optional<std::string> saved;
        std::string engineUid;
        std::string published;
    };
    // The engine's "default" is published as an empty UID, while "hw:1" passes through unchanged.
    // A saved UID wins over the engine's even when no listed device has it, as "gone" shows.
    for (const Case& c : std::vector<Case>{{std::nullopt, "default", ""},
                                           {std::nullopt, "hw:1", "hw:1"},
                                           {std::string("gone"), "hw:1", "gone"}}) {
        ModelRig rig;
        rig.connect([&](DeviceScript& s) {
            s.devices = {{"hw:1", "Card", 3, false, {{44100, 16, false}, {96000, 32, true}}},
                         {"virtual:default", "Virtual", 0, true, {}}};
            s.outputDeviceUid = c.engineUid;
        });
        if (c.saved) {
            // The UID is stored after connecting, so it takes an explicit refresh for the model to
            // read it.
            rig.defaults->setString("BriskenOutputDeviceUID", *c.saved);
            rig.model->refreshOutputDevices();
        }
        const auto& devices = rig.model->outputDevices.get();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices[0].formats,
                  (std::vector<vorlind::OutputFormat>{{44100, 16, false}, {96000, 32, true}}));
        EXPECT_TRUE(devices[1].isDefault);
        EXPECT_EQ(rig.model->selectedDeviceUID.get(), c.published);
        // No row saves a rate or depth, so no format is selected even though the first device
        // lists two.
        EXPECT_EQ(rig.model->selectedFormat.get(), std::nullopt);
    }
}

// A choice is applied, published and saved; the signal path is read a moment later and the
// delegate told; a refused choice changes nothing.
TEST(OutputDevices, AChoiceIsAppliedSavedAndItsSignalPathRead) {
    ModelRig rig;
    auto delegate = std::make_shared<TrackCounter>();
    // The delay is set while the model is made, before connecting, and kept to 20 ms so the later
    // read of the signal path comes quickly.
    rig.make([](vorlind::AudioEngine::Config& c) {
           c.signalPathDelay = std::chrono::milliseconds(20);
       })
        ->delegate = delegate;
    BriskenEngine* h = rig.connect([](DeviceScript& s) {
        BriskenSignalStage out{};
        // Type 6 is the raw stage number that the model must turn into StageType::output, checked
        // below.
        out.type = 6;
        out.output_sample_rate = 96000;
        s.signalPath = {{out, std::string("Out"), std::string("hw:1")}};
    });
    rig.model->selectOutputDevice("hw:1", vorlind::OutputFormat{96000, 32, true});
    EXPECT_TRUE(rig.logged("1 selectOutputDevice: hw:1 format=32-bit/96000Hz"));
    EXPECT_EQ(rig.exactly("setOutputDevice hw:1 96000 32 true"), 1);
    EXPECT_EQ(rig.model->selectedDeviceUID.get(), "hw:1");
    EXPECT_EQ(rig.model->selectedFormat.get(), (vorlind::OutputFormat{96000, 32, true}));
    EXPECT_EQ(rig.defaults->getInt("BriskenOutputSampleRate"), std::optional<int64_t>(96000));
    EXPECT_EQ(rig.defaults->getInt("BriskenOutputBitDepth"), std::optional<int64_t>(32));
    EXPECT_EQ(rig.defaults->getBool("BriskenOutputIsFloat"), std::optional<bool>(true));
    // Taken after the choice has returned, so the one extra update expected below belongs to the
    // delayed signal path read and not to earlier track updates.
    const int before = delegate->tracks;
    ASSERT_TRUE(vtest::eventually([&] {
        rig.settle();
        return rig.model->signalPath.size() == 1;
    }));
    EXPECT_EQ(rig.model->signalPath[0].type, vorlind::StageType::output);
    EXPECT_EQ(rig.model->signalPath[0].detail, "hw:1");
    EXPECT_EQ(delegate->tracks, before + 1);

    // An empty UID chooses the default device. It is saved as an empty string, not removed, so it
    // still counts as a choice at the next connection; the three format keys are removed because
    // no format came with it.
    rig.model->selectOutputDevice("", std::nullopt);
    EXPECT_TRUE(rig.logged("1 selectOutputDevice:  format=default"));
    EXPECT_EQ(rig.defaults->getString("BriskenOutputDeviceUID"), std::optional<std::string>(""));
    EXPECT_FALSE(rig.defaults->contains("BriskenOutputSampleRate"));
    EXPECT_FALSE(rig.defaults->contains("BriskenOutputBitDepth"));
    EXPECT_FALSE(rig.defaults->contains("BriskenOutputIsFloat"));

    // From here the engine refuses the device, so both the published and the saved UID must keep
    // the empty value of the previous choice.
    rig.api->with(h, [](DeviceScript& s) { s.setOutputDeviceAccepts = false; });
    rig.model->selectOutputDevice("hw:9", vorlind::OutputFormat{48000, 24, false});
    EXPECT_EQ(rig.model->selectedDeviceUID.get(), "");
    EXPECT_EQ(rig.defaults->getString("BriskenOutputDeviceUID"), std::optional<std::string>(""));
}

// What connect() re-applies from the saved choice.
TEST(OutputDevices, TheSavedChoiceIsRestoredAtConnection) {
    struct Case {
        const char* name;
        std::function<void(vorlind::UserDefaults&)> store;
        std::optional<std::string> call;  // none: no choice made
    };
    const std::vector<Case> cases = {
        {"nothing saved", [](auto&) {}, std::nullopt},
        {"the default with a format",
         [](auto& d) {
             // An empty UID that is present still leads to a call, unlike a missing one. The
             // expected text has two spaces because the device name between them is empty, and the
             // float flag, not saved here, reads as false.
             d.setString("BriskenOutputDeviceUID", "");
             d.setInt("BriskenOutputSampleRate", 48000);
             d.setInt("BriskenOutputBitDepth", 24);
         },
         "setOutputDevice  48000 24 false"},
        {"a rate without a depth",
         [](auto& d) {
             // A rate alone does not make a format: 48000 is dropped along with the missing depth,
             // and the engine gets 0 0 false.
             d.setString("BriskenOutputDeviceUID", "hw:1");
             d.setInt("BriskenOutputSampleRate", 48000);
         },
         "setOutputDevice hw:1 0 0 false"},
        {"a device", [](auto& d) { d.setString("BriskenOutputDeviceUID", "hw:2"); },
         "setOutputDevice hw:2 0 0 false"},
    };
    for (const Case& c : cases) {
        ModelRig rig;
        c.store(*rig.defaults);
        rig.connect();
        // The total is checked as well as the exact text, so a second call with other arguments
        // would also fail the case.
        EXPECT_EQ(rig.count("setOutputDevice"), c.call ? 1 : 0) << c.name;
        if (c.call) EXPECT_EQ(rig.exactly(*c.call), 1) << c.name;
    }
}

TEST(UpcomingTracks, EntriesCarryTheirCacheStateAndArt) {
    ModelRig rig;
    rig.connect([](DeviceScript& s) {
        s.serverUrlFor = {{"m2", "http://m2"}};
        s.authTokenFor = {{"m2", "t2"}};
        // The first entry has 250 of 1000 bytes cached, giving 0.25. The second has a total size
        // of 0, so its fraction is -1 for unknown while its fully cached flag still comes through.
        // The third is there only to be cut off.
        s.upcoming = {{"One", "A", "B", "/t/1", "m2", 1000, 4, 250, 1000, false},
                      {"Two", "C", "D", "https://cdn/x.jpg", "", 2000, 5, 10, 0, true},
                      {"Three", "E", "F", "/t/3", "", 3000, 6, 0, 0, false}};
    });
    // The art address must use the server and token the engine gives for "m2", so this token must
    // not show up in it. The second entry's thumb is already a full address and is passed on
    // unchanged.
    rig.model->authToken = "own";
    rig.model->refreshUpcomingTracks();
    const auto& list = rig.model->playbackState.upcomingTracks.get();
    ASSERT_EQ(list.size(), 2u);  // at most two
    EXPECT_EQ(list[0].artURL, std::optional<std::string>(
                                  "http://m2/photo/:/transcode?width=100&height=100&minSize=1&"
                                  "url=/t/1&X-Plex-Token=t2"));
    EXPECT_DOUBLE_EQ(list[0].cacheFraction, 0.25);
    EXPECT_EQ(list[0].queueIndex, 4);
    EXPECT_EQ(list[1].artURL, std::optional<std::string>("https://cdn/x.jpg"));
    EXPECT_EQ(list[1].cacheFraction, -1.0);
    EXPECT_TRUE(list[1].fullyCached);
}

TEST(MeshSpeakers, SpeakersSinksAndVolumes) {
    ModelRig rig;
    // Before any connection these calls must be harmless: they return empty results and create no
    // engine.
    EXPECT_TRUE(rig.make()->getMeshSpeakers().empty());
    rig.model->setMeshSinks({"a"});
    rig.model->startOvra(5000, 150, std::nullopt);
    EXPECT_EQ(rig.model->ovraMetadata(), std::nullopt);
    EXPECT_EQ(rig.api->createdCount(), 0);
    EXPECT_TRUE(rig.logs().empty());  // the receiver logs nothing without an engine

    BriskenEngine* h = rig.connect([](DeviceScript& s) {
        s.speakers = {{"a", "Kitchen", "10.0.0.2", true, false, true, 40},
                      {"me", "Den", "10.0.0.1", true, true, false, 70}};
    });
    const auto speakers = rig.model->getMeshSpeakers();
    ASSERT_EQ(speakers.size(), 2u);
    EXPECT_EQ(speakers[0],
              (vorlind::MeshSpeaker{"a", "Kitchen", "10.0.0.2", true, false, true, 40}));
    EXPECT_TRUE(speakers[1].isLocal);
    // The fake counts the arrays it has handed out, so zero means the model gave the speaker array
    // back after reading it.
    EXPECT_EQ(vtest::FakeEngineApi::liveArrays(), 0);
    rig.model->setMeshSinks({"a", "b"});
    // An empty list is still sent to the engine rather than skipped.
    rig.model->setMeshSinks({});
    rig.model->setMeshSpeakerVolume("a", 55);
    EXPECT_EQ(rig.exactly("setMeshSinks a,b"), 1);
    EXPECT_EQ(rig.exactly("setMeshSinks "), 1);
    EXPECT_EQ(rig.exactly("setMeshSpeakerVolume a 55"), 1);

    rig.model->startOvra(5000, 150, std::string("239.1.1.1"));
    EXPECT_EQ(rig.exactly("ovraStart 5000 150 239.1.1.1"), 1);
    EXPECT_TRUE(rig.model->ovraRunning.get());
    EXPECT_TRUE(rig.logged("1 ovra started on port 5000"));
    // The receiver was running from the first start, so this also shows that a failed start turns
    // the published flag back to false.
    rig.api->with(h, [](DeviceScript& s) { s.ovraStartSucceeds = false; });
    rig.model->startOvra(5001, 150, std::nullopt);
    EXPECT_EQ(rig.exactly("ovraStart 5001 150 null"), 1);
    EXPECT_FALSE(rig.model->ovraRunning.get());
    EXPECT_TRUE(rig.logged("2 ovra failed to start on port 5001"));
}

// The sender's metadata, its texts cut to what the 512-byte buffers hold.
TEST(MeshSpeakers, TheSendersMetadataIsReadOnDemand) {
    ModelRig rig;
    BriskenEngine* h = rig.connect();
    EXPECT_EQ(rig.model->ovraMetadata(), std::nullopt);
    // 600 characters exceed the buffer: 511 fit beside the terminating null, which is the length
    // expected below.
    const std::string longTitle(600, 'x');
    rig.api->with(h, [&](DeviceScript& s) {
        s.ovraMetadata = vtest::FakeEngineApi::Metadata{
            "node", "t1", longTitle, "Far", "Away", "/thumb", "srv", "q7", 4000, 9000, 3};
    });
    const auto m = rig.model->ovraMetadata();
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->title, std::string(511, 'x'));
    EXPECT_EQ(m->queueId, "q7");
    EXPECT_EQ(m->positionMs, 4000u);
    EXPECT_EQ(m->playbackState, 3);
}

// The threads of this process that carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    // -1 can never equal an expected count of 0, so a failure to read the directory cannot pass
    // for "no such thread".
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        // A thread may end between being listed and being opened; the read then fails and it is
        // not counted. Linux keeps at most 15 characters of a thread name, so a longer `name`
        // would never match.
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    closedir(tasks);
    return count;
}

// The model's "a moment later" steps run on a thread that is there only while steps wait:
// none before the first, none once they have run, and a later one still runs.
TEST(DelayedWork, HoldsNoThreadBetweenSteps) {
    vorlind::DelayedWork work("test-delayed");
    EXPECT_EQ(threadsNamed("test-delayed"), 0);
    // Guards `ran`, which the steps append to on the worker thread while the test reads its size.
    std::mutex m;
    std::vector<int> ran;
    const auto record = [&](int n) {
        // `n` is captured by value because the returned step runs after this call has ended; the
        // mutex and the list are shared by reference.
        return [&, n] {
            std::lock_guard<std::mutex> lock(m);
            ran.push_back(n);
        };
    };
    work.postAfter(std::chrono::milliseconds(0), record(1));
    work.postAfter(std::chrono::milliseconds(5), record(2));
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size() == 2;
    }));
    // The thread may outlive its last step by a moment, so its end is waited for instead of
    // checked once.
    ASSERT_TRUE(vtest::eventually([] { return threadsNamed("test-delayed") == 0; }));
    // With the thread seen to be gone, this step can run only if posting starts a new one.
    work.postAfter(std::chrono::milliseconds(0), record(3));
    ASSERT_TRUE(vtest::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return ran.size() == 3;
    }));
}

}  // namespace
