/*
 * Exercises the play queue through its smallest concrete form: the window around the current
 * index, navigation, edits, shuffling, cache states and observers. Several checks compare the full
 * list of callbacks recorded since the last look, so an extra, missing or reordered notification
 * fails them. Observers are registered by plain pointer, so each test removes its own before it
 * goes out of scope. The last test uses two threads to hold a dispatch open while an observer is
 * being removed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/engine/playback/list_play_queue.h"

using player::CacheState;
using player::PlayQueue;
using player::PlayQueueItem;
using vtest::ListPlayQueue;
using vtest::makeItems;

namespace {

// Records every callback as one line.
struct QueueRecorder : player::PlayQueueObserver {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string s) {
        std::lock_guard<std::mutex> l(m);
        events.push_back(std::move(s));
    }
    void onQueueLoaded(const std::string& id) override { add("loaded " + id); }
    void onCurrentItemChanged(size_t index, const PlayQueueItem* item) override {
        add("current " + std::to_string(index) + " " + (item ? item->id : "null"));
    }
    void onWindowRefreshed(size_t start, size_t count) override {
        add("window " + std::to_string(start) + "+" + std::to_string(count));
    }
    void onItemCacheStateChanged(const std::string& id, CacheState s) override {
        add("cache " + id + " " + std::to_string(static_cast<int>(s)));
    }
    void onQueueModified() override { add("modified"); }
    // Returns what came in since the last call and starts over. A moved-from vector has no
    // guaranteed content, hence the clear().
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> l(m);
        auto out = std::move(events);
        events.clear();
        return out;
    }
};

// load() runs before a test can add an observer, so the loading callbacks do not appear in a
// recorder's list.
std::shared_ptr<ListPlayQueue> loaded(size_t count, size_t window = 30, size_t start = 0) {
    auto q = std::make_shared<ListPlayQueue>(makeItems(count), window, start);
    q->load("q");
    return q;
}

}  // namespace

// start is inclusive and end exclusive, so end - start is the window's length.
struct WindowCase {
    size_t current;
    size_t start;
    size_t end;
};

class PlayQueueWindow : public ::testing::TestWithParam<WindowCase> {};

// With 30 of 100 items the window starts 15 before the current index, kept within 0 to 70. Index
// 50 gives 35 to 65, index 84 gives 69 to 99, and index 99 would start at 84 but is held at 70.
// Below index 15 the start must stop at 0 and not wrap around.
TEST_P(PlayQueueWindow, CentresOnTheCurrentIndexAndClampsAtTheEnds) {
    auto q = loaded(100);
    const auto c = GetParam();
    ASSERT_TRUE(q->setCurrentIndex(c.current));
    EXPECT_EQ(q->getWindowStartIndex(), c.start);
    auto w = q->getWindow();
    ASSERT_EQ(w.size(), c.end - c.start);
    EXPECT_EQ(w.front()->id, "item-" + std::to_string(c.start));
    EXPECT_EQ(w.back()->id, "item-" + std::to_string(c.end - 1));
}

INSTANTIATE_TEST_SUITE_P(Size30Over100, PlayQueueWindow,
                         ::testing::Values(WindowCase{0, 0, 30}, WindowCase{14, 0, 30},
                                           WindowCase{15, 0, 30}, WindowCase{50, 35, 65},
                                           WindowCase{84, 69, 99}, WindowCase{85, 70, 100},
                                           WindowCase{99, 70, 100}));

TEST(PlayQueueWindowSmall, FewerItemsThanTheWindowCoverTheWholeQueue) {
    auto q = loaded(7);
    ASSERT_TRUE(q->setCurrentIndex(6));
    EXPECT_EQ(q->getWindowStartIndex(), 0u);
    EXPECT_EQ(q->getWindow().size(), 7u);
}

TEST(PlayQueueNavigation, EndsRefuseWithoutNotifyingAndIndexChangesNotifyWindowThenCurrent) {
    auto q = loaded(3);
    QueueRecorder r;
    q->addObserver(&r);
    EXPECT_FALSE(q->previous());
    EXPECT_TRUE(r.take().empty());
    EXPECT_TRUE(q->next());
    EXPECT_EQ(r.take(), (std::vector<std::string>{"window 0+3", "current 1 item-1"}));
    EXPECT_TRUE(q->next());
    EXPECT_FALSE(q->next());
    EXPECT_FALSE(q->setCurrentIndex(3));
    // Drops the callbacks of the successful next() above, so the check that follows sees only the
    // refused one.
    r.take();
    EXPECT_FALSE(q->next());
    EXPECT_TRUE(r.take().empty());
    EXPECT_EQ(q->getCurrentIndex(), 2u);
    EXPECT_EQ(q->getNextItem(), nullptr);
    EXPECT_EQ(q->getPreviousItem()->id, "item-1");
    EXPECT_EQ(q->indexOfItem("nope"), PlayQueue::kNotFound);
    EXPECT_TRUE(q->jumpToItem("item-0"));
    EXPECT_EQ(q->getCurrentIndex(), 0u);
    EXPECT_FALSE(q->jumpToItem("nope"));
    q->removeObserver(&r);
}

// A queue whose total count exceeds what it loaded.
struct PartialQueue : ListPlayQueue {
    PartialQueue() : ListPlayQueue(makeItems(3)) {}
    bool load(const std::string& uri) override {
        ListPlayQueue::load(uri);
        // The base load() locks the same mutex and releases it on return. Taking the lock before
        // that call would deadlock, as std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(mutex_);
        totalCount_ = 5;
        return true;
    }
};

TEST(PlayQueueNavigation, AnIndexThatIsNotLoadedIsCurrentWithANullItem) {
    PartialQueue q;
    q.load("p");
    QueueRecorder r;
    q.addObserver(&r);
    // Index 4 is valid against the total of 5 although only 0 to 2 are loaded. The last item's id
    // is looked up at the total's end and so comes back empty, while clampToLoadedWindow() falls
    // back to the last loaded index, 2.
    ASSERT_TRUE(q.setCurrentIndex(4));
    auto ev = r.take();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1], "current 4 null");
    EXPECT_EQ(q.getCurrentItem(), nullptr);
    EXPECT_EQ(q.getLastItemId(), "");
    EXPECT_EQ(q.getFirstItemId(), "item-0");
    EXPECT_EQ(q.clampToLoadedWindow(4), 2u);
    q.removeObserver(&r);
}

TEST(PlayQueueEdits, RemovingTheCurrentLastItemMovesToTheNewLast) {
    auto q = loaded(4, 30, 3);
    QueueRecorder r;
    q->addObserver(&r);
    ASSERT_TRUE(q->removeItem(3));
    EXPECT_EQ(q->getCurrentIndex(), 2u);
    EXPECT_EQ(q->getTotalCount(), 3u);
    // The current item did change here, from item-3 to item-2, so an observer has to use the
    // modified callback to notice it.
    EXPECT_EQ(r.take(), (std::vector<std::string>{"window 0+3", "modified"}))
        << "no current-item call";
    EXPECT_FALSE(q->removeItem(3));

    auto single = loaded(1);
    ASSERT_TRUE(single->removeItem(0));
    EXPECT_EQ(single->getCurrentIndex(), 0u);
    EXPECT_TRUE(single->getWindow().empty());
    // Inserting into the emptied queue makes the new item current rather than pointing past it.
    single->insertItem(0, makeItems(1)[0]);
    EXPECT_EQ(single->getCurrentIndex(), 0u);
    q->removeObserver(&r);
}

TEST(PlayQueueEdits, InsertAndMoveKeepTheCurrentItemCurrent) {
    auto q = loaded(5, 30, 2);
    auto extra = std::make_shared<PlayQueueItem>();
    extra->id = "x";
    ASSERT_TRUE(q->insertItem(0, extra));
    EXPECT_EQ(q->getCurrentItem()->id, "item-2");
    EXPECT_EQ(q->getTotalCount(), 6u);
    QueueRecorder r;
    q->addObserver(&r);
    // Moving an item onto itself succeeds without a callback; a target equal to the count, 6 here,
    // is refused.
    EXPECT_TRUE(q->moveItem(1, 1));
    EXPECT_TRUE(r.take().empty());
    EXPECT_FALSE(q->moveItem(0, 6));
    ASSERT_TRUE(q->moveItem(3, 0));  // the current item to the front
    EXPECT_EQ(q->getCurrentIndex(), 0u);
    ASSERT_TRUE(q->moveItem(5, 0));  // an item moved in front of it
    EXPECT_EQ(q->getCurrentItem()->id, "item-2");
    EXPECT_EQ(q->getCurrentIndex(), 1u);
    q->removeObserver(&r);
}

// Shuffling again while shuffled must keep the first saved order, or unshuffle() would restore a
// shuffled one. A shuffle leaves the current item at its index, 5 here; unshuffle() keeps the item
// instead, and its index follows the original order. The fixed seed makes the inequality checks
// repeatable.
TEST(PlayQueueShuffle, TwiceThenUnshuffleRestoresTheOriginalOrderAndKeepsTheCurrentItem) {
    auto q = loaded(20, 30, 5);
    q->setShuffleSeed(42);
    const auto original = q->ids();
    ASSERT_TRUE(q->shuffle());
    EXPECT_TRUE(q->isShuffled());
    EXPECT_EQ(q->getCurrentIndex(), 5u);
    EXPECT_EQ(q->getCurrentItem()->id, "item-5");
    const auto once = q->ids();
    EXPECT_NE(once, original);
    ASSERT_TRUE(q->shuffle());
    EXPECT_EQ(q->getCurrentItem()->id, "item-5");
    EXPECT_NE(q->ids(), once);
    ASSERT_TRUE(q->next());
    const std::string playing = q->getCurrentItem()->id;
    ASSERT_TRUE(q->unshuffle());
    EXPECT_FALSE(q->isShuffled());
    EXPECT_EQ(q->ids(), original);
    EXPECT_EQ(q->getCurrentItem()->id, playing);
    EXPECT_EQ(q->getTotalCount(), 20u);
}

TEST(PlayQueueShuffle, SameSeedSameOrderAndTinyQueuesAreLeftAlone) {
    auto a = loaded(30);
    auto b = loaded(30);
    a->setShuffleSeed(7);
    b->setShuffleSeed(7);
    a->shuffle();
    b->shuffle();
    EXPECT_EQ(a->ids(), b->ids());

    for (size_t n : {0u, 1u}) {
        auto q = loaded(n);
        QueueRecorder r;
        q->addObserver(&r);
        // With fewer than two items the call reports success, yet the shuffled flag stays off.
        EXPECT_TRUE(q->shuffle());
        EXPECT_FALSE(q->isShuffled());
        EXPECT_TRUE(r.take().empty());
        q->removeObserver(&r);
    }
}

TEST(PlayQueueShuffle, UnshuffleKeepsItemsInsertedWhileShuffledAfterTheirNeighbour) {
    auto q = loaded(6, 30, 2);
    q->setShuffleSeed(3);
    ASSERT_TRUE(q->shuffle());
    // "Play next" while shuffled: right after the current item.
    auto extra = std::make_shared<PlayQueueItem>();
    extra->id = "new";
    // The current item is still item-2 at index 2, so the new one goes to 3. On unshuffle it
    // follows item-2 to its original place, and the removed item-4 must not return from the saved
    // order.
    ASSERT_TRUE(q->insertItem(q->getCurrentIndex() + 1, extra));
    ASSERT_TRUE(q->removeItem(q->indexOfItem("item-4")));
    ASSERT_TRUE(q->unshuffle());
    EXPECT_EQ(q->ids(),
              (std::vector<std::string>{"item-0", "item-1", "item-2", "new", "item-3", "item-5"}));
    EXPECT_EQ(q->getTotalCount(), 6u);
    EXPECT_EQ(q->getCurrentItem()->id, "item-2");
}

TEST(PlayQueueShuffle, ShufflesFromSeveralThreadsDoNotRace) {
    auto q = loaded(50);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) q->shuffle();
        });
    for (auto& t : threads) t.join();
    ASSERT_TRUE(q->unshuffle());
    // After 200 shuffles across four threads, a lost or repeated item or an overwritten saved
    // order would show in this comparison.
    EXPECT_EQ(q->ids(), loaded(50)->ids());
}

TEST(PlayQueueCache, StatesAreNotifiedEvenForUnknownIdsAndSteerPrecaching) {
    auto q = loaded(5);
    QueueRecorder r;
    q->addObserver(&r);
    q->setItemCacheState("ghost", CacheState::CACHED);
    EXPECT_EQ(r.take(), (std::vector<std::string>{"cache ghost 2"}));
    q->setItemCacheState("item-1", CacheState::CACHE_ERROR);
    // Starts after the current item-0 and passes over the failed item-1 without counting it
    // towards the two.
    auto pre = q->getItemsForPrecache(2);
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0]->id, "item-2");
    EXPECT_EQ(pre[1]->id, "item-3");
    EXPECT_EQ(q->getItem(1)->cacheState, CacheState::CACHE_ERROR);
    q->removeObserver(&r);
}

TEST(PlayQueueObservers, CloseKeepsShuffleAndObserverMayCallBackIntoTheQueue) {
    auto q = loaded(4);
    struct Reentrant : player::PlayQueueObserver {
        std::shared_ptr<ListPlayQueue> q;
        size_t seen = 0;
        // Reads the queue from inside a callback, which a notification sent under the queue's own
        // lock could turn into a deadlock. The value seen also shows that the new index is in
        // place by then.
        void onCurrentItemChanged(size_t, const PlayQueueItem*) override {
            seen = q->getCurrentIndex();
        }
    } obs;
    obs.q = q;
    q->addObserver(&obs);
    q->setCurrentIndex(3);
    EXPECT_EQ(obs.seen, 3u);
    q->shuffle();
    q->close();
    EXPECT_FALSE(q->isLoaded());
    EXPECT_TRUE(q->isShuffled());
    EXPECT_EQ(q->getTotalCount(), 0u);
    q->removeObserver(&obs);
}

// removeObserver on another thread waits for the dispatch in progress; once it returns the
// observer hears nothing more and can be destroyed.
TEST(PlayQueueObservers, RemovedDuringADispatchOnAnotherThreadIsNeverCalledAgain) {
    auto q = loaded(10);
    std::mutex m;
    std::condition_variable cv;
    bool inside = false, release = false;

    // Holds the dispatch open inside its callback. It is added before the watched observer, so
    // that one is still waiting for its call when the removal starts.
    struct Blocker : player::PlayQueueObserver {
        std::mutex* m;
        std::condition_variable* cv;
        bool* inside;
        bool* release;
        void onWindowRefreshed(size_t, size_t) override {
            std::unique_lock<std::mutex> l(*m);
            *inside = true;
            cv->notify_all();
            cv->wait(l, [&] { return *release; });
        }
    } blocker;
    blocker.m = &m;
    blocker.cv = &cv;
    blocker.inside = &inside;
    blocker.release = &release;

    struct Watched : player::PlayQueueObserver {
        // Atomics, because the callbacks come on the changer's thread while the test and the
        // remover use the same fields.
        std::atomic<bool> removed{false};
        std::atomic<int> callsAfterRemoval{0};
        std::atomic<int> calls{0};
        void hit() {
            calls++;
            if (removed.load()) callsAfterRemoval++;
        }
        void onWindowRefreshed(size_t, size_t) override { hit(); }
        void onCurrentItemChanged(size_t, const PlayQueueItem*) override { hit(); }
    };
    auto watched = std::make_unique<Watched>();

    q->addObserver(&blocker);
    q->addObserver(watched.get());
    std::thread changer([&] { q->setCurrentIndex(4); });
    {
        // The removal must not start before the dispatch is known to be running, or it could
        // simply finish first.
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return inside; });
    }
    std::atomic<bool> removeReturned{false};
    std::thread remover([&] {
        q->removeObserver(watched.get());
        // Set once removeObserver() has returned, so calls from the held dispatch are not counted
        // as late ones.
        watched->removed = true;
        removeReturned = true;
    });
    // The remover cannot return while the dispatch is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The 20 ms give a wrongly early return time to show; a slow thread can hide one but cannot
    // make this check fail.
    EXPECT_FALSE(removeReturned.load());
    {
        std::lock_guard<std::mutex> l(m);
        // Changed under the mutex so the blocker cannot miss it between testing the flag and going
        // to sleep.
        release = true;
    }
    cv.notify_all();
    changer.join();
    remover.join();
    EXPECT_GT(watched->calls.load(), 0) << "the rest of the held dispatch still reached it";
    q->removeObserver(&blocker);
    // Both observers are gone by now, so a pointer the queue still kept would be called here and
    // counted.
    q->setCurrentIndex(5);
    q->shuffle();
    EXPECT_EQ(watched->callsAfterRemoval.load(), 0);
}
