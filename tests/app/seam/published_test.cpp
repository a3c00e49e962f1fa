#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/seam/notification_center.h"
#include "app/seam/published.h"
#include "app/seam/signal.h"

namespace {

struct Model : vorlind::ObservableObject {
    vorlind::Published<int> count{*this, 1};
    vorlind::Published<std::string> name{*this, "a"};
};

// Each assignment announces itself before the value is stored: the object's will-change
// first (readers still see the old value), then the property's own signal with the new one.
TEST(Published, WillChangeComesBeforeTheNewValueIsStored) {
    Model model;
    std::vector<std::string> events;
    vorlind::ScopedConnection a = model.objectWillChange.connect(
        [&] { events.push_back("will count=" + std::to_string(model.count.get())); });
    vorlind::ScopedConnection b = model.count.willSet.connect([&](const int& v) {
        events.push_back("set " + std::to_string(v) +
                         " stored=" + std::to_string(model.count.get()));
    });
    model.count = 2;
    model.count = 2;  // no equality check: an equal value is announced too
    EXPECT_EQ(model.count.get(), 2);
    EXPECT_EQ(events, (std::vector<std::string>{"will count=1", "set 2 stored=1", "will count=2",
                                                "set 2 stored=2"}));
    // Every property of the object shares its will-change signal.
    events.clear();
    model.name = "b";
    EXPECT_EQ(events, (std::vector<std::string>{"will count=2"}));
}

// observe() gives the value now and each later one; ending the connection ends the calls.
TEST(Published, ObserveGivesTheCurrentValueThenTheLaterOnes) {
    Model model;
    std::vector<int> seen;
    {
        vorlind::ScopedConnection c = model.count.observe([&](const int& v) { seen.push_back(v); });
        model.count = 5;
    }
    model.count = 6;
    EXPECT_EQ(seen, (std::vector<int>{1, 5}));
}

// Subscribers connected during an emission wait for the next one; one disconnected during
// an emission is not called after that point.
TEST(Signal, ConnectingAndDisconnectingDuringAnEmission) {
    vorlind::Signal<int> signal;
    std::vector<std::string> calls;
    vorlind::Connection second;
    vorlind::ScopedConnection added;
    vorlind::ScopedConnection first = signal.connect([&](int v) {
        calls.push_back("first " + std::to_string(v));
        second.disconnect();
        if (!added.connected())
            added = signal.connect([&](int w) { calls.push_back("added " + std::to_string(w)); });
    });
    second = signal.connect([&](int v) { calls.push_back("second " + std::to_string(v)); });
    signal.emit(1);
    signal.emit(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "first 2", "added 2"}));
    EXPECT_EQ(signal.size(), 2u);
}

// Subscriptions made and ended on other threads while the signal is emitted.
TEST(Signal, ConnectDisconnectAndEmitFromSeveralThreads) {
    vorlind::Signal<> signal;
    std::atomic<int> calls{0};
    vorlind::ScopedConnection kept = signal.connect([&] { ++calls; });
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop.load()) {
            vorlind::Connection c = signal.connect([&] { ++calls; });
            c.disconnect();
        }
    });
    for (int i = 0; i < 2000; ++i) signal.emit();
    stop = true;
    churn.join();
    EXPECT_GE(calls.load(), 2000);
    EXPECT_EQ(signal.size(), 1u);
}

TEST(NotificationCenter, ObserversOfANameAreCalledForItsPostsOnly) {
    vorlind::NotificationCenter center;
    int mesh = 0;
    int other = 0;
    vorlind::ScopedConnection a = center.observe("MeshStateChanged", [&] { ++mesh; });
    vorlind::ScopedConnection b = center.observe("Other", [&] { ++other; });
    center.post("MeshStateChanged");
    center.post("Nobody");
    a.disconnect();
    center.post("MeshStateChanged");
    EXPECT_EQ(mesh, 1);
    EXPECT_EQ(other, 0);
}

}  // namespace
