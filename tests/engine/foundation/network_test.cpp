/*
 * Checks how changes to the machine's network interfaces are detected, grouped and reported. The
 * rules for naming a change, timing a check and choosing a local address are tested as plain
 * functions first. Then a monitor runs on a real event loop with a hand-fired change source and a
 * scripted interface list: a report starts a quiet period, after which the list is read again,
 * compared with the last one and, if it differs, delivered to the subscribers. The last test uses
 * the real source in a private network namespace. State shared between the test thread and the
 * loop thread is guarded by mutexes, and the monitor is used and destroyed on its loop.
 */
#include "engine/foundation/network_monitor.h"

#include "engine/foundation/event_loop.h"
#include "engine/foundation/run_on_loop.h"
#include "tests/engine/foundation/loop_test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <mutex>

using namespace std::chrono_literals;
using platform::NetworkChangeEvent;
using platform::NetworkInterface;
using vtest::eventually;
using vtest::LoopThread;

namespace {

NetworkInterface entry(const char* name, const char* address, int index = 2, bool up = true) {
    return NetworkInterface{name, address, index, up, std::string(address).rfind("127.", 0) == 0};
}

}  // namespace

TEST(ClassifyNetworkChange, OneEntryInOrOutNamesItAnythingElseIsChanged) {
    const auto lo = entry("lo", "127.0.0.1", 1);
    const auto wifi = entry("wlan0", "192.168.1.20", 3);
    struct Case {
        const char* what;
        std::vector<NetworkInterface> before, after;
        std::uint8_t kind;
        const char* name;
    };
    // Entries are compared whole, by address and flags and not just by name. One entry more gives
    // InterfaceUp or InterfaceAdded, depending on whether it is up; one less gives
    // InterfaceRemoved. A new index, a dropped flag or another address counts as one entry out and
    // one in, which is Changed with an empty name, as is a second address on the same interface
    // arriving together with the first.
    const Case cases[] = {
        {"address gained, up", {lo}, {lo, wifi}, platform::InterfaceUp, "wlan0"},
        {"address gained, down",
         {lo},
         {lo, entry("eth1", "10.0.0.7", 4, false)},
         platform::InterfaceAdded,
         "eth1"},
        {"address lost", {lo, wifi}, {lo}, platform::InterfaceRemoved, "wlan0"},
        {"everything lost", {wifi}, {}, platform::InterfaceRemoved, "wlan0"},
        {"two entries appear",
         {lo},
         {lo, wifi, entry("wlan0", "192.168.1.21", 3)},
         platform::Changed,
         ""},
        {"index changed",
         {lo, wifi},
         {lo, entry("wlan0", "192.168.1.20", 9)},
         platform::Changed,
         ""},
        {"went down",
         {lo, wifi},
         {lo, entry("wlan0", "192.168.1.20", 3, false)},
         platform::Changed,
         ""},
        {"one out, one in", {wifi}, {entry("wlan0", "192.168.1.99", 3)}, platform::Changed, ""},
        {"two lost", {lo, wifi}, {}, platform::Changed, ""},
    };
    for (const Case& c : cases) {
        const auto change = platform::classifyNetworkChange(c.before, c.after);
        EXPECT_EQ(change.kind, c.kind) << c.what;
        EXPECT_EQ(change.interfaceName, c.name) << c.what;
    }
}

TEST(ChangeDebounce, WaitsForQuietButNeverPastTheCap) {
    platform::ChangeDebounce d;
    // (report time, expected delay): one burst starting at 1000
    const std::pair<std::uint64_t, std::uint64_t> burst[] = {{1000, 250}, {1100, 250}, {1500, 250},
                                                             {1501, 249}, {1600, 150}, {1749, 1},
                                                             {1750, 0},   {2600, 0}};
    // Each report asks for 250 ms of quiet, but the burst that began at 1000 may not wait past
    // 1750. At 1500 both limits give 250; at 1501 only 249 ms are left, and at 1749 just one. From
    // 1750 on the delay is 0, and at 2600 it stays 0 although the unsigned difference would wrap.
    for (const auto& [now, delay] : burst) EXPECT_EQ(d.onReport(now), delay) << now;
    // Running the check ends the burst. Without this, the report at 5000 would still be measured
    // from 1000 and get 0.
    d.onCheck();
    EXPECT_FALSE(d.burstActive());
    EXPECT_EQ(d.onReport(5000), 250u);  // a new burst
    // The new burst has its own cap at 5750, so 50 ms remain.
    EXPECT_EQ(d.onReport(5700), 50u);
}

TEST(LocalIPv4, SkipsLoopbackLinkLocalAndDownAndSortsAsText) {
    const std::vector<NetworkInterface> list = {
        entry("en0", "192.168.1.20"),         entry("en1", "10.0.0.7"),
        entry("en2", "169.254.3.3"),          entry("lo", "127.0.0.1", 1),
        entry("en3", "172.16.0.1", 5, false), entry("br0", "10.0.0.7", 6)};
    EXPECT_EQ(platform::listLocalIPv4(list),
              (std::vector<std::string>{"10.0.0.7", "192.168.1.20"}));
    // The first of the sorted list, not the first interface given: en0 comes first in the input
    // but its address sorts second. With nothing usable the result is the text "unknown", not an
    // empty string.
    EXPECT_EQ(platform::primaryLocalIPv4(list), "10.0.0.7");
    EXPECT_EQ(platform::primaryLocalIPv4({entry("lo", "127.0.0.1", 1)}), "unknown");
    EXPECT_EQ(platform::primaryLocalIPv4({}), "unknown");
}

TEST(ListNetworkInterfaces, ListsIPv4EntriesSortedByNameAndAddress) {
    // Reads the real machine, so no particular entry can be expected; the checks cover only form
    // and order, and an empty list passes.
    const auto list = platform::listNetworkInterfaces();
    for (std::size_t i = 0; i < list.size(); ++i) {
        in_addr parsed{};
        EXPECT_EQ(::inet_pton(AF_INET, list[i].address.c_str(), &parsed), 1) << list[i].address;
        // Checked in one direction only: a 127 address must be flagged as loopback, while a
        // loopback interface may carry other addresses.
        if (list[i].address.rfind("127.", 0) == 0) {
            EXPECT_TRUE(list[i].loopback);
        }
        if (i > 0) {
            const auto& a = list[i - 1];
            const auto& b = list[i];
            // Equal neighbours are allowed, so a name and address listed twice is no failure.
            EXPECT_TRUE(a.name < b.name || (a.name == b.name && a.address <= b.address));
        }
    }
}

namespace {

// A change source the test fires by hand, from its own thread.
class ManualSource : public platform::NetworkChangeSource {
public:
    // Held by the test and the source together, so the test can fire reports and read the stopped
    // flag after the monitor has destroyed its source.
    struct Shared {
        std::mutex mutex;
        std::function<void()> notify;
        std::atomic<bool> stopped{false};
        void fire() {
            // The lock is held during the callback, so stop() cannot return while a report is
            // still being delivered. For the same reason the callback must not call start or stop
            // on this source: the mutex is not recursive and would deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            if (notify) notify();
        }
    };
    explicit ManualSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    bool start(player::EventLoop&, std::function<void()> notify) override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->notify = std::move(notify);
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // After this a call to fire() does nothing, which lets a test thread fire at any time
        // without knowing whether the monitor still exists.
        shared_->notify = nullptr;
        shared_->stopped = true;
    }

private:
    std::shared_ptr<Shared> shared_;
};

// The interface list the test scripts, and when the monitor read it.
struct ScriptedInterfaces {
    std::mutex mutex;
    std::vector<NetworkInterface> current;
    // One entry for each call of the lister. The first comes from creating the monitor, so index 1
    // is the first check caused by a report.
    std::vector<std::chrono::steady_clock::time_point> reads;
    // Changes only what the next read returns. The monitor learns nothing of it until the test
    // fires the source.
    void set(std::vector<NetworkInterface> list) {
        std::lock_guard<std::mutex> lock(mutex);
        current = std::move(list);
    }
    std::size_t readCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return reads.size();
    }
};

class NetworkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the monitor is created, because creation reads the list and takes it as the
        // state later reads are compared with.
        interfaces_->set({entry("lo", "127.0.0.1", 1)});
        platform::NetworkMonitor::Config config;
        auto interfaces = interfaces_;
        // The lister holds its own shared pointer to the script, so it does not depend on the
        // fixture's members.
        config.lister = [interfaces] {
            std::lock_guard<std::mutex> lock(interfaces->mutex);
            interfaces->reads.push_back(std::chrono::steady_clock::now());
            return interfaces->current;
        };
        config.source = std::make_unique<ManualSource>(source_);
        monitor_ = platform::createNetworkMonitor(loop_, std::move(config));
        // The loop starts only after the monitor exists; from then on, the monitor is reached
        // through loop tasks.
        thread_ = std::make_unique<LoopThread>(loop_);
        onLoop([&] {
            monitor_->subscribe([this](const NetworkChangeEvent& e) {
                // Events arrive on the loop thread and are read on the test's thread, so both
                // sides take this mutex.
                std::lock_guard<std::mutex> lock(mutex_);
                events_.push_back(e);
                eventTimes_.push_back(std::chrono::steady_clock::now());
            });
        });
    }
    void TearDown() override {
        // The monitor goes first, on its own loop while that still runs; the loop thread ends
        // afterwards. Destroying the monitor must have stopped its source.
        onLoop([&] { monitor_.reset(); });
        EXPECT_TRUE(source_->stopped);
        thread_.reset();
    }
    void onLoop(std::function<void()> task) {
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(player::runOnLoopAndWait(loop_, std::move(task), 5s));
    }
    std::size_t eventCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_.size();
    }

    // Declared before the monitor and the thread, so it is destroyed after both.
    player::EventLoop loop_;
    std::shared_ptr<ScriptedInterfaces> interfaces_ = std::make_shared<ScriptedInterfaces>();
    std::shared_ptr<ManualSource::Shared> source_ = std::make_shared<ManualSource::Shared>();
    std::unique_ptr<platform::NetworkMonitor> monitor_;
    std::unique_ptr<LoopThread> thread_;
    std::mutex mutex_;
    std::vector<NetworkChangeEvent> events_;
    std::vector<std::chrono::steady_clock::time_point> eventTimes_;
};

}  // namespace

TEST_F(NetworkMonitorTest, ReportsCloseTogetherGiveOneCheckAQuarterSecondAfterTheLast) {
    // The list changes before the first report, so that whichever check comes first finds the
    // difference.
    interfaces_->set({entry("lo", "127.0.0.1", 1), entry("wlan0", "192.168.1.20", 3)});
    const auto first = std::chrono::steady_clock::now();
    source_->fire();
    std::this_thread::sleep_for(100ms);
    // Taken before the report is fired, so the wait measured from here cannot come out shorter
    // than the real one.
    const auto second = std::chrono::steady_clock::now();
    // A machine so loaded that this thread overslept the quiet time sees two bursts.
    const bool oneBurst = second - first < 200ms;
    source_->fire();
    source_->fire();  // coalesces with the one before
    ASSERT_TRUE(eventually([&] { return eventCount() == 1; }));
    // Longer than the quiet time of 250 ms, so a second check started by these reports would have
    // shown up by now.
    std::this_thread::sleep_for(300ms);

    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(events_.size(), 1u);
    if (oneBurst) {
        EXPECT_EQ(interfaces_->readCount(), 2u);  // at creation, then one check
        // The quiet time is 250 ms; 10 ms are left for clock and timer rounding. Counting from the
        // first report would give only about 150 ms here.
        EXPECT_GE(eventTimes_[0] - second, 240ms);
    }
    EXPECT_EQ(events_[0].kind, platform::InterfaceUp);
    EXPECT_EQ(events_[0].interfaceName, "wlan0");
    EXPECT_EQ(events_[0].interfaces.size(), 2u);
}

TEST_F(NetworkMonitorTest, ContinuousReportsAreCheckedNoLaterThanTheCap) {
    const auto first = std::chrono::steady_clock::now();
    // Reports every 50 ms for 1.6 s: without the cap no check would run before they stop.
    for (int i = 0; i < 32; ++i) {
        source_->fire();
        std::this_thread::sleep_for(50ms);
    }
    const auto last = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(interfaces_->mutex);
    ASSERT_GE(interfaces_->reads.size(), 2u);
    // Skips the read made at creation.
    const auto firstCheck = interfaces_->reads[1];
    // The cap is 750 ms after the first report, with 50 ms of tolerance. The upper limit is only
    // that the check ran before the last report, since a loaded machine may be late.
    EXPECT_GE(firstCheck - first, 700ms);
    EXPECT_LT(firstCheck, last);
    EXPECT_EQ(eventCount(), 0u);  // the list never changed: nothing is delivered
}

TEST_F(NetworkMonitorTest, SubscribersMayLeaveDuringDeliveryAndInvalidationIsSynchronous) {
    std::atomic<int> selfLeaving{0}, steady{0};
    // Captured by reference, as the id is known only once subscribe has returned; no delivery can
    // come in between, as both happen in loop tasks.
    std::uint64_t leaving = 0;
    onLoop([&] {
        leaving = monitor_->subscribe([&](const NetworkChangeEvent&) {
            ++selfLeaving;
            monitor_->unsubscribe(leaving);
        });
        // Subscribed after the one that leaves, so it also shows that a removal in the middle of a
        // delivery does not skip the next subscriber.
        const auto other = monitor_->subscribe([&](const NetworkChangeEvent&) { ++steady; });
        EXPECT_EQ(other, leaving + 1);
        monitor_->unsubscribe(424242);  // unknown: ignored
    });
    onLoop([&] {
        monitor_->notifySocketsInvalidated();
        EXPECT_EQ(steady.load(), 1);  // delivered before returning
        monitor_->notifySocketsInvalidated();
    });
    // Called by the first notification only, while the other subscriber gets both. The fixture's
    // own subscriber also sees two events.
    EXPECT_EQ(selfLeaving.load(), 1);
    EXPECT_EQ(steady.load(), 2);
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[0].kind, platform::SocketsInvalidated);
    EXPECT_EQ(events_[0].interfaceName, "");
    // The event carries the current list although no interface changed.
    EXPECT_EQ(events_[0].interfaces, (std::vector<NetworkInterface>{entry("lo", "127.0.0.1", 1)}));
}

TEST_F(NetworkMonitorTest, KeepsTheSnapshotOfTheLastChange) {
    interfaces_->set({});
    source_->fire();
    ASSERT_TRUE(eventually([&] { return eventCount() == 1; }));
    // Starts with a dummy entry, so an empty result proves that the monitor's snapshot was really
    // copied over.
    std::vector<NetworkInterface> snapshot{entry("x", "1.1.1.1")};
    onLoop([&] { snapshot = monitor_->snapshot(); });
    EXPECT_TRUE(snapshot.empty());
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(events_[0].kind, platform::InterfaceRemoved);
    EXPECT_EQ(events_[0].interfaceName, "lo");
}

// End to end through rtnetlink, in a network namespace of the loop thread's own, where the
// test may bring the loopback interface up and down without touching the machine.
TEST(NetlinkNetworkMonitor, SeesLoopbackComingUpInAPrivateNamespace) {
    player::EventLoop loop;
    std::atomic<int> unshared{-1};
    std::thread thread([&] {
        // unshare moves only the calling thread to a new namespace. It therefore runs on the loop
        // thread itself, before the loop starts, and the result is stored before isRunning() can
        // turn true.
        unshared = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
        loop.run();
    });
    while (!loop.isRunning()) std::this_thread::yield();
    auto finish = [&] {
        loop.stop();
        thread.join();
    };
    if (unshared != 1) {
        // Must come before the skip, which returns from the test while the thread would still be
        // joinable.
        finish();
        GTEST_SKIP() << "no permission for a private network namespace";
    }
    // A socket belongs to the namespace of the thread that creates it, so this has to run as a
    // loop task; called from the test thread it would act on the machine's own loopback.
    auto setLoopback = [](bool up) {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
        ::ioctl(s, SIOCGIFFLAGS, &req);
        // The current flags are read first and written back with just this one bit changed.
        if (up) {
            req.ifr_flags |= IFF_UP;
        } else {
            req.ifr_flags &= ~IFF_UP;
        }
        const int rc = ::ioctl(s, SIOCSIFFLAGS, &req);
        ::close(s);
        return rc == 0;
    };

    std::mutex m;
    std::vector<NetworkChangeEvent> events;
    std::unique_ptr<platform::NetworkMonitor> monitor;
    std::vector<NetworkInterface> initial;
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop,
        [&] {
            // Without a config the monitor uses its real source and lister, both created on the
            // thread inside the private namespace.
            monitor = platform::createNetworkMonitor(loop);
            initial = monitor->snapshot();
            monitor->subscribe([&](const NetworkChangeEvent& e) {
                std::lock_guard<std::mutex> lock(m);
                events.push_back(e);
            });
        },
        5s));
    EXPECT_TRUE(initial.empty());  // a fresh namespace: loopback down, no address yet

    bool changed = false;
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [&] { changed = setLoopback(true); }, 5s));
    ASSERT_TRUE(changed);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return !events.empty();
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(events[0].kind, platform::InterfaceUp);
        EXPECT_EQ(events[0].interfaceName, "lo");
        ASSERT_EQ(events[0].interfaces.size(), 1u);
        EXPECT_EQ(events[0].interfaces[0].address, "127.0.0.1");
        EXPECT_TRUE(events[0].interfaces[0].loopback);
    }
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [&] { changed = setLoopback(false); }, 5s));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return events.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(m);
        // The address stays while the flag drops: same entry, changed flags.
        EXPECT_EQ(events[1].kind, platform::Changed);
        EXPECT_EQ(events[1].interfaceName, "");
    }
    // The monitor is released on its loop before that stops, since afterwards no task could run
    // there.
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop, [&] { monitor.reset(); }, 5s));
    finish();
}
