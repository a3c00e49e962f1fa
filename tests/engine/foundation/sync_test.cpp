#include "engine/foundation/bounded_queue.h"
#include "engine/foundation/event_flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(EventFlag, WaitForAllTimesOutWithThePartialBitsAndLeavesTheWord) {
    platform::EventFlag flag;
    flag.set(0b0001);
    const auto start = Clock::now();
    EXPECT_EQ(flag.wait(0b0101, 100, true, true), 0b0001u);
    EXPECT_GE(Clock::now() - start, 95ms);
    EXPECT_EQ(flag.peek(), 0b0001u);

    flag.set(0b0100 | 0b1000);
    EXPECT_EQ(flag.wait(0b0101, 100, true, true), 0b0101u);
    EXPECT_EQ(flag.peek(), 0b1000u);  // only the mask's bits are cleared
}

TEST(EventFlag, WaitForAnyClearsTheWholeMaskAndWakesOnSetFromAnotherThread) {
    platform::EventFlag flag;
    flag.set(0b0010);
    EXPECT_EQ(flag.wait(0b0011, 10, true, false), 0b0010u);
    EXPECT_EQ(flag.peek(), 0u);

    std::thread setter([&] {
        std::this_thread::sleep_for(20ms);
        flag.set(0b0100);
    });
    EXPECT_EQ(flag.wait(0b0110, 0, false, false), 0b0100u);  // 0 waits without limit
    setter.join();
    EXPECT_EQ(flag.peek(), 0b0100u);
    flag.clear(0b0100);
    EXPECT_EQ(flag.wait(0b0100, 1, false, false), 0u);
}

// Two threads hand a turn back and forth through two flags as fast as they can, each set
// meeting the other thread anywhere between its look at the word and its sleep: a lost
// wake-up stalls the exchange on the wait's limit.
TEST(EventFlag, EverySetWakesTheThreadWaitingForIt) {
    constexpr int kTurns = 5000;
    platform::EventFlag ping, pong;
    std::atomic<int> stalls{0};
    std::thread other([&] {
        for (int i = 0; i < kTurns; ++i) {
            if (ping.wait(0b1, 10000, true, false) == 0) ++stalls;
            pong.set(0b1);
        }
    });
    for (int i = 0; i < kTurns; ++i) {
        ping.set(0b1);
        if (pong.wait(0b1, 10000, true, false) == 0) ++stalls;
    }
    other.join();
    EXPECT_EQ(stalls.load(), 0);
}

TEST(Queue, TimedSendOnAFullQueue) {
    platform::Queue<int> queue(2);
    ASSERT_TRUE(queue.send(1, 0));
    ASSERT_TRUE(queue.send(2, 0));
    EXPECT_FALSE(queue.send(3, 0));

    auto start = Clock::now();
    EXPECT_FALSE(queue.send(3, 50));
    EXPECT_GE(Clock::now() - start, 45ms);

    std::thread consumer([&] {
        std::this_thread::sleep_for(10ms);
        int v = 0;
        queue.receive(v, 0);
    });
    EXPECT_TRUE(queue.send(3, 5000));  // a slot freed meanwhile
    consumer.join();

    int v = 0;
    ASSERT_TRUE(queue.receive(v, 0));
    EXPECT_EQ(v, 2);
    ASSERT_TRUE(queue.receive(v, 0));
    EXPECT_EQ(v, 3);
    EXPECT_FALSE(queue.receive(v, 0));
    start = Clock::now();
    EXPECT_FALSE(queue.receive(v, 30));
    EXPECT_GE(Clock::now() - start, 25ms);
}

TEST(Queue, ReceiveWithoutLimitBlocksUntilARecordArrives) {
    platform::Queue<std::vector<int>> queue(1);
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        queue.send({7, 8}, platform::Queue<std::vector<int>>::kWaitForever);
    });
    std::vector<int> got;
    EXPECT_TRUE(queue.receive(got, platform::Queue<std::vector<int>>::kWaitForever));
    producer.join();
    EXPECT_EQ(got, (std::vector<int>{7, 8}));
}

TEST(Queue, ManyProducersAndConsumersLoseAndDuplicateNothing) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    platform::Queue<int> queue(8);
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                ASSERT_TRUE(queue.send(p * kPerProducer + i, 0xFFFFFFFFu));
        });
    std::atomic<int> received{0};
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            int v = 0;
            int last[kProducers];
            for (int& l : last) l = -1;
            while (received.load() < kProducers * kPerProducer) {
                if (!queue.receive(v, 20)) continue;
                ++seen[v];
                ++received;
                // Each producer's records come out in the order it sent them.
                EXPECT_GT(v % kPerProducer, last[v / kPerProducer]);
                last[v / kPerProducer] = v % kPerProducer;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(received.load(), kProducers * kPerProducer);
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
}

// Records own memory (strings longer than any small-string buffer): each one sent is
// received whole across many turns of the ring, and what is still queued when the queue
// goes away is released with it (the sanitizer builds report anything left behind).
TEST(Queue, OwningRecordsSurviveTheRingAndDieWithTheQueue) {
    const auto text = [](int i) { return std::string(40, static_cast<char>('a' + i % 26)); };
    {
        platform::Queue<std::string> queue(3);
        std::string got;
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(queue.send(text(i), 0));
            ASSERT_TRUE(queue.send(text(i + 1), 0));
            ASSERT_TRUE(queue.receive(got, 0));
            EXPECT_EQ(got, text(i));
            ASSERT_TRUE(queue.receive(got, 0));
            EXPECT_EQ(got, text(i + 1));
        }
        ASSERT_TRUE(queue.send(text(1), 0));
        ASSERT_TRUE(queue.send(text(2), 0));
        ASSERT_TRUE(queue.send(text(3), 0));
        EXPECT_FALSE(queue.send(text(4), 0));
        EXPECT_EQ(queue.size(), 3u);
    }
    {
        // Never emptied, so the records go round the ring, in order, again and again.
        platform::Queue<std::string> queue(3);
        std::string got;
        ASSERT_TRUE(queue.send(text(0), 0));
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(queue.send(text(i + 1), 0));
            ASSERT_TRUE(queue.send(text(100 + i), 0));
            ASSERT_TRUE(queue.receive(got, 0));
            EXPECT_EQ(got, i == 0 ? text(0) : text(100 + i - 1));
            ASSERT_TRUE(queue.receive(got, 0));
            EXPECT_EQ(got, text(i + 1));
        }
        EXPECT_EQ(queue.size(), 1u);
    }
    platform::Queue<std::string> none(0);
    EXPECT_FALSE(none.send(text(0), 0));
    EXPECT_EQ(none.capacity(), 0u);
}
