/*
 * Checks the list of output devices offered to a user and the way changes to it are reported. The
 * list is built from the device layer: devices are filtered by what they can play, their formats
 * are sorted, and an entry for the system default is put in front. Changes start on whichever
 * thread the device layer uses and are posted as tasks, so the callback runs when the main queue
 * is pumped or when an installed host dispatcher runs the task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/audio/output/audio_device_enumerator.h"
#include "engine/foundation/main_dispatcher.h"
#include "tests/engine/audio/output_test_support.h"

using platform::AudioDeviceFormat;
using platform::AudioTransportType;
using platform::DeviceLayerEnumerator;
using platform::audio::SampleFormat;
using platform::audio::VirtualDeviceConfig;

namespace {

VirtualDeviceConfig deviceNamed(const std::string& id, const std::string& name) {
    VirtualDeviceConfig c;
    c.id = id;
    c.name = name;
    c.manualClock = true;
    c.rates = {{44100, 44100}, {48000, 48000}};
    c.formats = {SampleFormat::S16, SampleFormat::Float32};
    return c;
}

}  // namespace

// Four devices go in and two come out, plus the default entry: the mono one has too few channels
// and the one without sample formats has nothing to offer. The default entry has an empty uid and
// borrows the name and formats of the current default device, which is also listed under its own
// uid.
TEST(OutputDeviceList, SystemDefaultComesFirstThenEveryPlayableDevice) {
    vtest::VirtualRig rig;
    rig.driver->addDevice(deviceNamed("dac", "Desk DAC"));
    auto mono = deviceNamed("mono", "Mono Speaker");
    mono.maxChannels = 1;
    rig.driver->addDevice(mono);
    auto eightBit = deviceNamed("old", "Old Card");
    eightBit.formats = {};
    rig.driver->addDevice(eightBit);
    rig.driver->addDevice(deviceNamed("hdmi", "Monitor"));

    DeviceLayerEnumerator enumerator(rig.layer);
    auto list = enumerator.getOutputDevices();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].uid, "");
    EXPECT_EQ(list[0].name, "System Default (Desk DAC)");
    EXPECT_TRUE(list[0].isDefault);
    EXPECT_EQ(list[0].transportType, AudioTransportType::Unknown);
    EXPECT_EQ(list[1].uid, "virtual:dac");
    EXPECT_TRUE(list[1].isDefault);
    EXPECT_EQ(list[1].transportType, AudioTransportType::Virtual);
    EXPECT_EQ(list[2].uid, "virtual:hdmi");
    EXPECT_FALSE(list[2].isDefault);
    // Two rates times two sample formats give four entries, ordered by rate and then by bits.
    const std::vector<AudioDeviceFormat> expected = {
        {44100, 16, false}, {44100, 32, true}, {48000, 16, false}, {48000, 32, true}};
    EXPECT_EQ(list[1].formats, expected);
    EXPECT_EQ(list[0].formats, expected);
    EXPECT_STREQ(player::transportName(list[1].transportType), "Virtual");
}

// Six formats shrink to four: the repeated 44100/16 is merged and the 8-bit one is dropped. The
// order is rate, then bits, then integer before float. A mono device has no playable formats at
// all.
TEST(OutputDeviceList, FormatsAreDistinctStereoAndAtLeastSixteenBits) {
    platform::audio::DeviceInfo info;
    info.maxChannels = 2;
    info.formats = {{48000, 24, false}, {44100, 16, false}, {44100, 16, false},
                    {44100, 8, false},  {44100, 32, true},  {44100, 32, false}};
    const std::vector<AudioDeviceFormat> expected = {
        {44100, 16, false}, {44100, 32, false}, {44100, 32, true}, {48000, 24, false}};
    EXPECT_EQ(DeviceLayerEnumerator::playableFormats(info), expected);
    info.maxChannels = 1;
    EXPECT_TRUE(DeviceLayerEnumerator::playableFormats(info).empty());
}

TEST(OutputDeviceList, ChangesReachTheHostOnTheMainThreadOnly) {
    vtest::VirtualRig rig;
    auto usb = rig.driver->addDevice(deviceNamed("usb", "USB DAC"));
    DeviceLayerEnumerator enumerator(rig.layer);
    std::atomic<int> calls{0};
    std::thread::id ranOn;
    enumerator.setDeviceChangeCallback([&] {
        ranOn = std::this_thread::get_id();
        ++calls;
    });
    // Empties the queue first, so that the count returned by the later pump belongs to the unplug
    // alone.
    player::pumpMainQueue();

    // The unplug happens on a device-side thread; the report waits for the main thread.
    std::thread unplug([&] { usb->lose(); });
    // After the join the loss has been fully handled on its own thread, so a count of 0 means the
    // report was queued and not merely late.
    unplug.join();
    EXPECT_EQ(calls.load(), 0) << "never called on the device thread";
    EXPECT_EQ(player::pumpMainQueue(), 1u);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(enumerator.getOutputDevices().empty()) << "the only device is gone";

    rig.driver->addDevice(deviceNamed("usb2", "USB DAC 2"));
    // The callback stays installed after a report, and an added device is reported in the same way
    // as a lost one.
    EXPECT_EQ(player::pumpMainQueue(), 1u);
    EXPECT_EQ(calls.load(), 2);
}

namespace {

// Stands in for a host's event loop. The hook is a plain function pointer, so the object travels
// as the first argument, and tasks are kept with their context until the test runs them.
struct HostQueue {
    std::vector<std::pair<void (*)(void*), void*>> tasks;
    static void hook(void* self, void (*task)(void*), void* context) {
        static_cast<HostQueue*>(self)->tasks.emplace_back(task, context);
    }
};

}  // namespace

TEST(OutputDeviceList, InstalledHostDispatcherReceivesTheReports) {
    HostQueue host;
    // The dispatcher keeps a pointer to a local object, so it has to be uninstalled before that
    // object goes away. The inner scope ends first, which destroys the enumerator while the
    // dispatcher is still installed.
    player::installMainDispatcher(&HostQueue::hook, &host);
    {
        vtest::VirtualRig rig;
        auto dev = rig.driver->addDevice(deviceNamed("a", "A"));
        DeviceLayerEnumerator enumerator(rig.layer);
        int calls = 0;
        enumerator.setDeviceChangeCallback([&] { ++calls; });
        dev->lose();
        ASSERT_EQ(host.tasks.size(), 1u);
        EXPECT_EQ(calls, 0);
        // The host runs the task by handing it the context it was queued with. Until then the
        // callback has not been called.
        host.tasks[0].first(host.tasks[0].second);
        EXPECT_EQ(calls, 1);
    }
    player::installMainDispatcher(nullptr, nullptr);
    // The report went to the host instead of the built-in queue, so nothing is left waiting there.
    EXPECT_EQ(player::pendingMainTasks(), 0u);
}

TEST(OutputDeviceList, MachineWithoutCardsStillListsTheVirtualDevice) {
    DeviceLayerEnumerator enumerator;  // the process-wide layer: ALSA and the virtual device
    auto list = enumerator.getOutputDevices();
    // At least the default entry and the virtual device; a machine with sound cards may list more,
    // so the test looks for the virtual uid instead of an exact count.
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0].uid, "");
    bool sawVirtual = false;
    for (const auto& d : list) {
        sawVirtual |= d.uid == "virtual:default";
        EXPECT_FALSE(d.formats.empty()) << d.name;
    }
    EXPECT_TRUE(sawVirtual);
}
