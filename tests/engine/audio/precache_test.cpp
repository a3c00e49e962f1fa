/*
 * Runs a PrecacheManager over a fixed in-memory queue and the fixture's HTTP server, and checks
 * which tracks it downloads, in what order and when it must hold back. A factory lambda builds a
 * StreamingCacheSource for a queue item, and a completion lambda records the item's id with the
 * server's request count at that moment. The tests call start and chain on the loop thread, then
 * poll those records from the test thread, so the shared vectors are guarded by a mutex. The
 * request count is the main evidence: it shows overlapping, repeated or unwanted downloads.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/audio/cache/precache_manager.h"
#include "engine/audio/cache/streaming_cache_source.h"
#include "engine/foundation/run_on_loop.h"
#include "engine/foundation/thread_reaper.h"
#include "tests/engine/audio/cache_net_fixture.h"

namespace {

using namespace std::chrono_literals;
using player::PrecacheManager;

// A fixed play queue: item i streams /bytes/<size>?item=i (or a local path).
class TestQueue : public PrecacheManager::Queue {
public:
    struct Item : PrecacheManager::QueueItem {
        std::string itemId, name, url;
        std::string id() const override { return itemId; }
        std::string title() const override { return name; }
        // The second field is the variant. It is empty here, so cache keys in these tests are just
        // "key-" plus the id.
        PrecacheManager::Resolved resolveForOpen() override { return {url, ""}; }
    };
    void add(const std::string& id, const std::string& url) {
        auto item = std::make_shared<Item>();
        item->itemId = id;
        item->name = "Title " + id;
        item->url = url;
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(item);
    }
    void removeAt(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.erase(items_.begin() + static_cast<long>(i));
    }
    uint64_t getTotalCount() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    // An index past the end gives null. The caller shares ownership, so an item it holds survives
    // removeAt.
    std::shared_ptr<PrecacheManager::QueueItem> getItem(uint64_t i) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < items_.size() ? items_[i] : nullptr;
    }
    std::string getItemIdAt(uint64_t i) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return i < items_.size() ? items_[i]->itemId : std::string();
    }
    // Linear scan for the first match; -1 means the item is not, or no longer, in the queue.
    int64_t indexOfItem(const std::string& id) const override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < items_.size(); ++i)
            if (items_[i]->itemId == id) return static_cast<int64_t>(i);
        return -1;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Item>> items_;
};

class PrecacheTest : public vtest::CacheNetTest {
protected:
    void SetUp() override {
        vtest::CacheNetTest::SetUp();
        reaper_.start();
        queue_ = std::make_shared<TestQueue>();
    }
    // Both lambdas capture this, so a manager must be destroyed before the fixture. The tests
    // ensure that by holding it in a local.
    std::unique_ptr<PrecacheManager> makeManager(uint64_t count,
                                                 std::function<bool()> gate = nullptr) {
        PrecacheManager::Config c;
        c.cacheDirectory = dir();
        c.precacheCount = count;
        c.activePipelineCached = std::move(gate);
        auto make = [this](const PrecacheManager::QueueItem& item,
                           const PrecacheManager::Resolved& r, uint64_t) {
            player::StreamingCacheSource::Config sc;
            sc.memAheadBytes = 65536;
            sc.memBackBytes = 8192;
            sc.disk.settings.directory = dir();
            // Item id3 with no variant gets "key-id3"; with the variant ":opus:128" it would get
            // "key-id3:opus:128", a separate cache entry.
            sc.cacheKey = "key-" + item.id() + r.variant;
            sc.cacheManager = store_;
            auto s = std::make_shared<player::StreamingCacheSource>(r.url, sc);
            s->setCurlMulti(multi_.get());
            return s;
        };
        return std::make_unique<PrecacheManager>(c, reaper_, make, [this](const std::string& id) {
            // Requests made so far: the next download must not have started yet.
            const int requests = server_->stats()["requests"].get<int>();
            // The server is asked before the lock is taken, so cached() never waits for that
            // query. Both vectors grow under one lock, which keeps their entries paired by index.
            std::lock_guard<std::mutex> lock(mutex_);
            cached_.push_back(id);
            requestsAtCompletion_.push_back(requests);
        });
    }
    // Waits until start has run on the loop, so a test can check sourceCount right afterwards. A
    // failed ASSERT here returns from this helper only, not from the calling test.
    void startOnLoop(PrecacheManager& m, uint64_t index) {
        ASSERT_TRUE(player::runOnLoopAndWait(
            loop_, [&] { m.start(index, queue_); }, 5000ms));
    }
    // Returns a copy, so callers can compare it without holding the lock.
    std::vector<std::string> cached() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cached_;
    }

    player::ThreadReaper reaper_;
    std::shared_ptr<TestQueue> queue_;
    std::mutex mutex_;
    std::vector<std::string> cached_;
    std::vector<int> requestsAtCompletion_;
};

TEST_F(PrecacheTest, DownloadsOneTrackAtATimeAndHandsOverThePreparedSource) {
    server_->addFault({{"match", "/bytes/"}, {"throttle", 1500000}});
    for (int i = 0; i < 6; ++i)
        queue_->add("id" + std::to_string(i),
                    server_->url("/bytes/150000?item=" + std::to_string(i)));
    // This lands at index 6, directly after id5, so a window starting at 5 reaches it.
    queue_->add("local", "/music/local.flac");
    auto m = makeManager(3);
    startOnLoop(*m, 2);  // items 2, 3 and 4
    ASSERT_TRUE(vtest::eventually([&] { return cached().size() == 3u; }));
    EXPECT_EQ(cached(), (std::vector<std::string>{"id2", "id3", "id4"}));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // One new request per completion: 1 when id2 ends, 2 when id3 ends, 3 when id4 ends. Had
        // id3 started early, the first count would already be 2.
        EXPECT_EQ(requestsAtCompletion_, (std::vector<int>{1, 2, 3}))
            << "never two downloads at once";
    }
    EXPECT_EQ(server_->stats()["requests"], 3);
    const auto info = m->getUpcomingCacheInfo();
    ASSERT_EQ(info.size(), 3u);
    // queueIndex is the position in the whole queue, not in the window, so the first entry reports
    // 2.
    EXPECT_EQ(info[0].queueIndex, 2u);
    EXPECT_TRUE(info[2].fullyCached);
    EXPECT_EQ(info[2].totalBytes, 150000);
    ASSERT_EQ(m->getActiveSources().size(), 3u);
    EXPECT_EQ(m->getActiveSources()[1].cacheKey, "key-id3");

    // Another variant is not this source; the right one is handed over, opened, and
    // plays from disk.
    EXPECT_FALSE(m->adoptSource("id3", ":opus:128"));
    auto source = m->adoptSource("id3", "");
    ASSERT_TRUE(source);
    // Adoption takes the source out of the manager: three were held, id2 and id4 remain.
    EXPECT_EQ(m->sourceCount(), 2u);
    EXPECT_TRUE(source->isOpen());
    std::vector<uint8_t> buf(1000);
    ASSERT_EQ(source->read(buf.data(), buf.size()), 1000);
    EXPECT_EQ(std::string(buf.begin(), buf.end()), vtest::standinBytes(0, 1000));
    // Still the three download requests, so the read above caused no new one.
    EXPECT_EQ(server_->stats()["requests"], 3);

    // A window past the queue's local item: the file path is never pre-cached.
    startOnLoop(*m, 5);
    // The window of three from index 5 holds only id5 and the local file, so one completion joins
    // the earlier three.
    ASSERT_TRUE(vtest::eventually([&] { return cached().size() == 4u; }));
    EXPECT_EQ(cached().back(), "id5");
    EXPECT_EQ(m->sourceCount(), 1u) << "entries outside the window were stopped";

    // Items that left the queue are not reported.
    queue_->removeAt(5);
    // Index 5 was id5, the last source the manager held, so nothing is left to report.
    EXPECT_TRUE(m->getUpcomingCacheInfo().empty());
    m->stopAll();
    EXPECT_EQ(m->sourceCount(), 0u);
}

TEST_F(PrecacheTest, ClosedGateStopsEverythingAndDefers) {
    server_->addFault({{"match", "/bytes/"}, {"throttle", 200000}});
    for (int i = 0; i < 4; ++i)
        queue_->add("id" + std::to_string(i),
                    server_->url("/bytes/200000?item=" + std::to_string(i)));
    // Atomic because the test thread changes it while the manager may ask the gate from the loop.
    // It is declared before the manager, so it outlives the lambda that refers to it.
    std::atomic<bool> pipelineCached{true};
    auto m = makeManager(2, [&] { return pipelineCached.load(); });
    startOnLoop(*m, 0);
    // The window covers two items, but the second gets no source while the first is still
    // downloading.
    ASSERT_EQ(m->sourceCount(), 1u);
    m->setActiveFillInProgress(true);
    // Setting the flag drops the running source before the call returns; no loop turn is awaited
    // here.
    EXPECT_EQ(m->sourceCount(), 0u);
    m->setActiveFillInProgress(true);  // once only
    startOnLoop(*m, 0);
    EXPECT_EQ(m->sourceCount(), 0u) << "deferred while the gate is closed";
    // The flag is cleared before the gate closes, so the next start is held back by the gate
    // alone.
    m->setActiveFillInProgress(false);
    pipelineCached = false;
    startOnLoop(*m, 0);
    EXPECT_EQ(m->sourceCount(), 0u) << "deferred while the playing pipeline downloads";
    pipelineCached = true;
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop_, [&] { m->chain(2, queue_); }, 5000ms));
    EXPECT_EQ(m->sourceCount(), 0u) << "chain(2) on four items has nothing after the next track";
    // chain takes the playing index and skips the next track, which puts its first candidate at
    // index + 2. chain(2) looks at 4, past the last index 3, while chain(1) finds id3.
    ASSERT_TRUE(player::runOnLoopAndWait(
        loop_, [&] { m->chain(1, queue_); }, 5000ms));
    ASSERT_EQ(m->getActiveSources().size(), 1u);
    EXPECT_EQ(m->getActiveSources()[0].cacheKey, "key-id3");
    m->stopAll();
}

TEST_F(PrecacheTest, CompletionAfterTheManagerIsGoneDoesNothing) {
    server_->addFault({{"match", "/bytes/"}, {"throttle", 500000}});
    queue_->add("a", server_->url("/bytes/100000?item=a"));
    queue_->add("b", server_->url("/bytes/100000?item=b"));
    auto m = makeManager(2);
    startOnLoop(*m, 0);
    // The controller took the source over mid-download, then the manager went away.
    auto source = m->adoptSource("a", "");
    ASSERT_TRUE(source);
    // The test's shared pointer keeps the adopted source alive, so its download must finish
    // without the manager.
    m.reset();
    ASSERT_TRUE(vtest::eventually([&] { return source->getStats().fullyCached; }));
    EXPECT_TRUE(cached().empty());
    // One request in total: the end of "a" must not start "b", although "b" was in the window.
    EXPECT_EQ(server_->stats()["requests"], 1);
}

}  // namespace
