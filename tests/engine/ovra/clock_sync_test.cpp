#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "engine/ovra/arrival_time_rules.h"
#include "engine/ovra/clock_book.h"
#include "engine/ovra/clock_offset_filter.h"
#include "engine/ovra/live_sender.h"
#include "engine/ovra/ovra_log.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/packet_receiver.h"
#include "engine/ovra/udp_socket.h"
#include "tests/support/poll.h"

using namespace ovra;

namespace {

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t wallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A round trip as the two clocks read it: the sender's runs `offset` ahead and `ppm` fast of
// the receiver's, the way out takes `out` and the way back `back`.
ClockSample trip(int64_t atNs, int64_t offset, double ppm, int64_t out, int64_t back) {
    auto sender = [&](int64_t t) {
        return offset + t + static_cast<int64_t>(static_cast<double>(t) * ppm * 1e-6);
    };
    const int64_t t1 = atNs, t2 = sender(t1 + out), t3 = sender(t1 + out + 50'000);
    const int64_t t4 = t1 + out + 50'000 + back;
    ClockSample s;
    EXPECT_TRUE(clock_sample(t1, t2, t3, t4, s));
    return s;
}

// The two hosts' clocks a link's series is replayed under: one clock, and clocks hours apart
// running 40 ppm apart.
struct HostClocks {
    const char* what;
    int64_t offset;
    double ppm;
};
const HostClocks kHostClocks[] = {
    {"one clock", 0, 0},
    {"hours apart, +40 ppm", 7'200'000'000'000, 40},
};

// A reproducible source of waits.
class Waits {
public:
    explicit Waits(uint64_t seed) : seed_(seed) {}
    int64_t below(int64_t range) {
        seed_ ^= seed_ << 13;
        seed_ ^= seed_ >> 7;
        seed_ ^= seed_ << 17;
        return static_cast<int64_t>(seed_ % static_cast<uint64_t>(range));
    }

private:
    uint64_t seed_;
};

// Feeds a filter `trips` round trips 25 ms apart, their ways from `ways()` (a pair of delays),
// and from trip `from` on hands `error` the offset's distance from the truth.
template <typename Ways, typename Error>
void replaySeries(const HostClocks& c, int trips, int from, Ways&& ways, Error&& error) {
    ClockOffsetFilter f;
    int64_t at = 1'000'000'000'000;
    for (int i = 0; i < trips; ++i, at += 25'000'000) {
        const auto [wayOut, wayBack] = ways();
        f.add(trip(at, c.offset, c.ppm, wayOut, wayBack));
        if (i < from) continue;
        int64_t out = 0;
        ASSERT_TRUE(f.offset_at(at, out));
        const int64_t truth =
            c.offset + static_cast<int64_t>(static_cast<double>(at) * c.ppm * 1e-6);
        error(std::fabs(static_cast<double>(out - truth)));
    }
}

}  // namespace

TEST(OvraClockSample, Table) {
    struct Row {
        int64_t t1, t2, t3, t4;
        bool ok;
        int64_t offset, rtt;
    };
    const std::vector<Row> rows = {
        // Symmetric 10 ms each way, sender 5 s ahead: the offset exactly, rtt 20 ms.
        {0, 5'010'000'000, 5'010'100'000, 20'100'000, true, 5'000'000'000, 20'000'000},
        // Asymmetric (15 out, 5 back): half the difference is all any round trip can say.
        {0, 5'015'000'000, 5'015'000'000, 20'000'000, true, 5'005'000'000, 20'000'000},
        // Clocks far apart and the sender's behind.
        {9'000'000'000'000, 1'000'000, 1'000'000, 9'000'000'200'000, true, -8'999'999'100'000 + 0,
         200'000},
        {100, 0, 0, 50, false, 0, 0},           // reply before request
        {0, 10, 5, 100, false, 0, 0},           // sender answered before it took the request
        {0, 0, 0, 3'000'000'000, false, 0, 0},  // three seconds on the wire
    };
    for (const Row& r : rows) {
        ClockSample s;
        EXPECT_EQ(clock_sample(r.t1, r.t2, r.t3, r.t4, s), r.ok) << r.t1 << " " << r.t4;
        if (!r.ok) continue;
        EXPECT_EQ(s.offsetNs, r.offset);
        EXPECT_EQ(s.rttNs, r.rtt);
        EXPECT_EQ(s.atNs, r.t4);
    }
}

// The filter's offset against the truth, for clocks far apart and at different rates, over
// links that delay and queue: the round trips that waited in a queue are left out, and the
// rate difference is followed between samples.
TEST(OvraClockOffsetFilter, FollowsOffsetAndRateThroughQueuedRoundTrips) {
    struct Case {
        const char* what;
        int64_t offset;
        double ppm;
        int64_t out, back;
        int64_t queuedEvery;  // every n-th trip waits 30 ms on the way out
        int64_t tolerance;
    };
    const std::vector<Case> cases = {
        {"clean, one clock", 0, 0, 25'000, 25'000, 0, 1'000},
        {"20 ms each way", 0, 0, 20'000'000, 20'000'000, 0, 1'000},
        {"hours apart, +130 ppm", 7'200'000'000'000, 130, 300'000, 300'000, 0, 5'000},
        {"behind, -80 ppm, queued", -3'000'000'000'000, -80, 5'000'000, 5'000'000, 3, 20'000},
        {"Wi-Fi-like, +50 ppm, queued", 42, 50, 3'000'000, 3'000'000, 2, 20'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClockOffsetFilter f;
        int64_t out = 0;
        EXPECT_FALSE(f.offset_at(0, out)) << "nothing before enough samples";
        const int64_t start = 1'000'000'000'000;
        int64_t at = start;
        for (int i = 0; i < 60; ++i, at += 250'000'000) {
            const bool queued = c.queuedEvery > 0 && i % c.queuedEvery == 0;
            f.add(trip(at, c.offset, c.ppm, c.out + (queued ? 30'000'000 : 0), c.back));
            if (i < ClockOffsetFilter::kMinSamples - 1) EXPECT_FALSE(f.ready());
        }
        ASSERT_TRUE(f.ready());
        // Between the last sample and a second after it.
        for (int64_t later : {int64_t{0}, int64_t{500'000'000}, int64_t{1'000'000'000}}) {
            const int64_t when = at + later;
            const int64_t truth =
                c.offset + static_cast<int64_t>(static_cast<double>(when) * c.ppm * 1e-6);
            ASSERT_TRUE(f.offset_at(when, out));
            EXPECT_NEAR(static_cast<double>(out), static_cast<double>(truth),
                        static_cast<double>(c.tolerance))
                << later;
        }
    }
}

// Links that jitter (wirefilter's uniform delay, a queue on one way): no single round trip
// tells the offset to better than half the jitter, but the least delay of each way over the
// window bounds it from both sides, and the bounds close in as round trips come. The clocks
// are hours apart and, in one case, at different rates. On a loaded host most datagrams also
// wait for the link's or the receiver's thread to run: the quick round trips are rare, an old
// one still bounds the offset where the rate carries it, and where both ways spread alike
// their medians tell it better than their floors.
TEST(OvraClockOffsetFilter, JitteringLinksAreBoundFromBothWays) {
    struct Case {
        const char* what;
        int64_t offset;
        double ppm;
        int64_t base, outJitter, backJitter;  // each way: base + uniform [0, jitter)
        int64_t tolerance;
        int heldPercent = 0;           // of each way's datagrams held 2 to 12 ms more
        int64_t spacing = 50'000'000;  // between round trips
    };
    const std::vector<Case> cases = {
        {"5 ± 2 ms", 3'600'000'000'000, 0, 3'000'000, 4'000'000, 4'000'000, 40'000},
        {"20 ± 10 ms", -3'600'000'000'000, 0, 10'000'000, 20'000'000, 20'000'000, 150'000},
        {"20 ± 10 ms, +130 ppm", 7'200'000'000'000, 130, 10'000'000, 20'000'000, 20'000'000,
         150'000},
        {"a queue on the way out only", 42, -80, 300'000, 30'000'000, 0, 100'000},
        // 50 round trips a second, as a receiver asks.
        {"20 ± 10 ms, loaded host", 3'600'000'000'000, 0, 10'000'000, 20'000'000, 20'000'000,
         300'000, 97, 20'000'000},
        {"20 ± 10 ms, loaded host, +130 ppm", 7'200'000'000'000, 130, 10'000'000, 20'000'000,
         20'000'000, 300'000, 97, 20'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t seed = 0x9E3779B97F4A7C15ull;
        auto uniform = [&](int64_t range) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            return range > 0 ? static_cast<int64_t>(seed % static_cast<uint64_t>(range)) : 0;
        };
        auto held = [&] {
            return c.heldPercent > 0 && uniform(100) < c.heldPercent
                       ? 2'000'000 + uniform(10'000'000)
                       : 0;
        };
        ClockOffsetFilter f;
        int64_t at = 1'000'000'000'000;
        double worst = 0;
        // 40 s of round trips; checked over the last 10 s of them.
        const int trips = static_cast<int>(40'000'000'000 / c.spacing);
        for (int i = 0; i < trips; ++i, at += c.spacing) {
            const int64_t wayOut = c.base + uniform(c.outJitter) + held();
            const int64_t wayBack = c.base + uniform(c.backJitter) + held();
            f.add(trip(at, c.offset, c.ppm, wayOut, wayBack));
            if (i < trips * 3 / 4) continue;
            int64_t out = 0;
            ASSERT_TRUE(f.offset_at(at, out));
            const int64_t truth =
                c.offset + static_cast<int64_t>(static_cast<double>(at) * c.ppm * 1e-6);
            worst = std::max(worst, std::fabs(static_cast<double>(out - truth)));
        }
        EXPECT_LE(worst, static_cast<double>(c.tolerance)) << f.slope();
    }
}

// Whether the midpoint of the two ways' medians counts against that of their floors.
TEST(OvraClockOffsetFilter, MediansCountWhereTheyAgreeWithTheFloors) {
    struct Row {
        const char* what;
        double alike, floorDoubt, medianDoubt, gap;
        bool settled;
        double weight;
    };
    const std::vector<Row> rows = {
        {"rare floors, medians better known", 1.0, 2'000'000, 200'000, 300'000, true, 1.0},
        {"floors in less doubt than the medians", 1.0, 50'000, 100'000, 20'000, true, 0.25},
        {"ways spread half as alike", 0.5, 2'000'000, 200'000, 300'000, true, 0.5},
        // A way that waits longer as a rule: a 20 ms link whose floors agree, its medians
        // 0.6 ms apart.
        {"medians off the floors by more than either's doubt", 0.53, 67'000, 120'000, 300'000, true,
         0.0},
        {"the same before the floors settled", 0.53, 67'000, 120'000, 300'000, false, 0.165},
        {"just within the larger doubt", 1.0, 67'000, 120'000, 119'000, true, 0.31},
        {"ways that do not spread alike at all", 0.0, 2'000'000, 200'000, 0, true, 0.0},
        {"no doubt of the medians given", 1.0, 2'000'000, 0, 0, true, 0.0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_NEAR(median_weight(r.alike, r.floorDoubt, r.medianDoubt, r.gap, r.settled), r.weight,
                    0.005);
    }
}

// As a 20 ms link between loaded hosts measured it: each way's datagrams wait for threads to
// run, up to a millisecond or two and rarely not at all, and the replies, sent just before a
// burst of audio, wait about 0.7 ms more most of the time. Both ways' least delays agree, so
// the floors give the offset; the medians are 0.3 ms off it, and must not pull it.
TEST(OvraClockOffsetFilter, AWayThatWaitsLongerAsARuleMovesItsMedianNotTheOffset) {
    for (const HostClocks& c : kHostClocks) {
        SCOPED_TRACE(c.what);
        Waits waits(0x2545F4914F6CDD1Dull);
        // Two waits of up to 0.6 ms each: the least delay is reached, but rarely.
        auto scheduling = [&] { return waits.below(600'000) + waits.below(600'000); };
        double worst = 0;
        // 60 s of round trips, 40 a second; checked over the last 20 s.
        const int trips = 60 * 40;
        replaySeries(
            c, trips, trips * 2 / 3,
            [&] {
                const int64_t wayOut = 19'300'000 + scheduling();
                const int64_t wayBack =
                    19'300'000 + scheduling() + (waits.below(100) < 85 ? 700'000 : 0);
                return std::pair{wayOut, wayBack};
            },
            [&](double error) { worst = std::max(worst, error); });
        EXPECT_LE(worst, 60'000.0);
    }
}

// When the floors may condemn medians that disagree with them.
TEST(OvraClockOffsetFilter, FloorsSettleSoonerWhereTheWaysSpreadUnlike) {
    struct Row {
        const char* what;
        int roundTrips;
        double alike;
        bool settled;
    };
    const int w = ClockOffsetFilter::kWindow;
    const std::vector<Row> rows = {
        {"less than a window", w - 1, 0.3, false},
        {"a window, ways spread unlike (one waits longer as a rule)", w, 0.45, true},
        {"a window and a half, just unlike", w * 3 / 2, 0.69, true},
        {"a window, ways spread alike but for a floor not yet reached", w, 0.81, false},
        {"just short of two windows, alike", 2 * w - 1, 0.95, false},
        {"two windows, alike", 2 * w, 0.95, true},
        {"all the blocks, the same spread", 8 * w, 1.0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(ClockOffsetFilter::floors_settled(r.roundTrips, r.alike), r.settled);
    }
}

// As a 20 ± 10 ms link measured it in its first seconds: each way's delay spreads over 20 ms
// and reaches near its least rarely (the lowest hundredth up to 2 ms above it), and the way back's
// quick round trips have not come yet, its floor near 3 ms above the way out's. The floors'
// midpoint is 1.3 ms off; the medians' midpoint is right within their doubt, and they must
// not be condemned as soon as a window is full.
TEST(OvraClockOffsetFilter, AWayWhoseQuickRoundTripsHaveNotComeYetLeavesTheMediansCounting) {
    for (const HostClocks& c : kHostClocks) {
        SCOPED_TRACE(c.what);
        Waits waits(12345);
        // The later of two draws over 20 ms: thin near the least delay.
        auto jitter = [&] { return 20 * std::max(waits.below(1'000'000), waits.below(1'000'000)); };
        double sum = 0;
        int checked = 0;
        // 24 s of round trips, 40 a second; checked from 13 s on, once a window is full.
        replaySeries(
            c, 24 * 40, 13 * 40,
            [&] {
                int64_t back = jitter();
                while (back < 2'600'000) back = jitter();
                return std::pair{10'000'000 + jitter(), 10'000'000 + back};
            },
            [&](double error) {
                sum += error;
                ++checked;
            });
        ASSERT_GT(checked, 0);
        EXPECT_LE(sum / checked, 750'000.0);
    }
}

// The first seconds of a 20 ± 10 ms link, each way's delay thin near its least: a line
// through so few round trips tilts by hundreds of ppm by chance now and then, and followed,
// it would carry the offset milliseconds away within a second. Clocks rarely differ by that
// much: such a rate counts only as far as the round trips know it.
TEST(OvraClockOffsetFilter, ARateTheFirstSecondsCannotTellIsNotFollowed) {
    const HostClocks clocks[] = {kHostClocks[0], {"hours apart, +130 ppm", 7'200'000'000'000, 130}};
    for (const HostClocks& c : clocks) {
        SCOPED_TRACE(c.what);
        double worst = 0;
        for (uint64_t seed = 1; seed <= 20; ++seed) {
            Waits waits(seed * 0x9E3779B97F4A7C15ull);
            auto jitter = [&] {
                return 20 * std::max(waits.below(1'000'000), waits.below(1'000'000));
            };
            // 10 s of round trips, 40 a second; checked from 2 s on.
            replaySeries(
                c, 10 * 40, 2 * 40,
                [&] {
                    return std::pair{10'000'000 + jitter(), 10'000'000 + jitter()};
                },
                [&](double error) { worst = std::max(worst, error); });
        }
        EXPECT_LE(worst, 1'800'000.0);
    }
}

// A clock 100 ppm or more fast behind a 20 ± 10 ms link whose delays are thin near their
// least: the blocks' tightest bounds scatter by milliseconds, and a rate told by them alone
// comes late, the offset carried off it meanwhile.
TEST(OvraClockOffsetFilter, AJitteringLinkTellsAFastClockByTheBlocksMedians) {
    const HostClocks c{"hours apart, +100 ppm", 7'200'000'000'000, 100};
    {
        double sum = 0;
        int runs = 0;
        for (uint64_t seed = 1; seed <= 8; ++seed, ++runs) {
            Waits waits(seed * 0x9E3779B97F4A7C15ull);
            auto jitter = [&] {
                return 20 * std::max(waits.below(1'000'000), waits.below(1'000'000));
            };
            double run = 0;
            int checked = 0;
            // 30 s of round trips, 40 a second; checked from 15 s on.
            replaySeries(
                c, 30 * 40, 15 * 40,
                [&] {
                    return std::pair{10'000'000 + jitter(), 10'000'000 + jitter()};
                },
                [&](double error) {
                    run += error;
                    ++checked;
                });
            ASSERT_GT(checked, 0);
            sum += run / checked;
        }
        EXPECT_LE(sum / runs, 340'000.0);
    }
}

// A new lock's first round trips come close together: too close to fit a rate difference
// by (noise of 0.1 ms over 0.2 s would be 500 ppm); the shortest round trip's offset stands.
TEST(OvraClockOffsetFilter, RoundTripsCloseTogetherGiveTheShortestOnesOffset) {
    ClockOffsetFilter f;
    const int64_t offsets[] = {1'000'100'000, 1'000'000'000, 999'950'000, 1'000'080'000};
    const int64_t rtts[] = {900'000, 400'000, 700'000, 600'000};
    for (int i = 0; i < 4; ++i) f.add({5'000'000'000 + i * 25'000'000, offsets[i], rtts[i]});
    int64_t out = 0;
    ASSERT_TRUE(f.offset_at(9'000'000'000, out));
    EXPECT_EQ(out, 1'000'000'000);
}

namespace {

// The link between two hosts, on loopback: a relay that holds every datagram `delay` before
// passing it on, both ways, and notes when each period's first audio packet left the sender.
class DelayedLink {
public:
    DelayedLink(int receiverPort, std::chrono::milliseconds delay)
        : delayNs_(std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()) {
        EXPECT_TRUE(fromSender_.bind_to("127.0.0.1", 0));
        EXPECT_TRUE(fromSender_.enable_receive_timestamps());
        // Each turn waits at most this long for the sender's next datagram.
        fromSender_.set_receive_timeout_ms(1);
        EXPECT_TRUE(toReceiver_.connect_to("127.0.0.1", receiverPort));
        port_ = fromSender_.local_port();
        thread_ = std::thread([this] { run(); });
    }
    ~DelayedLink() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return port_; }
    // How many ends of stream it has passed on to the receiver: after one, nothing of that
    // sender's stream is on its way any more.
    int endsPassed() const { return endsPassed_.load(); }
    // When the period of `frame` left the sender (steady ns), 0 when not seen.
    int64_t sentAt(int32_t frame) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = periodSent_.find(frame);
        return it == periodSent_.end() ? 0 : it->second;
    }

private:
    struct Held {
        int64_t dueNs;
        bool toReceiver;
        std::vector<uint8_t> bytes;
        bool end = false;
    };
    void run() {
        std::vector<uint8_t> buffer(2048);
        sockaddr_in sender{};
        bool haveSender = false;
        std::deque<Held> held;
        while (!stop_.load()) {
            sockaddr_in from{};
            int64_t kernel = 0;
            const int n = fromSender_.receive_from(buffer, from, kernel);
            const int64_t now = steadyNs();
            if (n > 0) {
                // When the datagram came, by the kernel's stamp: this thread may read it late.
                const int64_t came =
                    kernel != 0 ? steady_arrival_ns(now, wallClockNs(), kernel) : now;
                sender = from;
                haveSender = true;
                Packet p(2048);
                std::copy(buffer.begin(), buffer.begin() + n, p.receive_buffer().begin());
                p.set_received_length(n);
                if (p.validate_magic() && p.type() == PT_AUDIO && p.has_flag(FL_PERIOD_START)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    periodSent_[p.frame_count()] =
                        came - static_cast<int64_t>(p.transmit_delay_us()) * 1000;
                }
                held.push_back({now + delayNs_,
                                true,
                                {buffer.begin(), buffer.begin() + n},
                                p.validate_magic() && p.has_flag(FL_TERMINATE)});
            }
            const int back = toReceiver_.receive(buffer);
            if (back > 0)
                held.push_back({now + delayNs_, false, {buffer.begin(), buffer.begin() + back}});
            while (!held.empty() && held.front().dueNs <= steadyNs()) {
                const Held& h = held.front();
                if (h.toReceiver) {
                    (void)toReceiver_.send(h.bytes);
                    if (h.end) ++endsPassed_;
                } else if (haveSender)
                    (void)fromSender_.send_to(h.bytes, sender);
                held.pop_front();
            }
        }
    }

    const int64_t delayNs_;
    UdpSocket fromSender_, toReceiver_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> endsPassed_{0};
    std::mutex mutex_;
    std::map<int32_t, int64_t> periodSent_;
    std::thread thread_;
};

// A host whose steady clock reads far from this one's and runs fast of it.
LiveSender::Clock offsetClock(int64_t offsetNs, double ppm) {
    LiveSender::Clock c = LiveSender::Clock::real();
    const auto toSender = [offsetNs, ppm](int64_t t) {
        return offsetNs + t + static_cast<int64_t>(static_cast<double>(t) * ppm * 1e-6);
    };
    const auto toReal = [offsetNs, ppm](int64_t s) {
        return static_cast<int64_t>(static_cast<double>(s - offsetNs) / (1 + ppm * 1e-6));
    };
    c.steadyNs = [toSender] { return toSender(steadyNs()); };
    c.sleepUntilNs = [toReal](int64_t ns) {
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(toReal(ns))));
    };
    return c;
}

}  // namespace

// A sender whose clock reads hours away from the receiver's and runs 200 ppm fast, behind a
// link that delays 15 ms each way: once the receiver has measured the link, it times each
// period start when the sender began it, not 15 ms later when it came.
TEST(OvraClockSync, PeriodStartsAreTimedOnTheSendersClockNotAtArrival) {
    set_log_hook([](const char*) {});
    AudioRingBuffer ring(1 << 20, 2);
    TimingQueue queue;
    PacketReceiver receiver;
    UdpSocket s;
    ASSERT_TRUE(s.bind_to("127.0.0.1", 0));
    const int receiverPort = s.local_port();
    receiver.start(std::move(s), ring, queue);
    {
        DelayedLink link(receiverPort, std::chrono::milliseconds(15));
        LiveSender sender;
        LiveSender::Config config;
        ASSERT_TRUE(sender.configure(config));
        ASSERT_TRUE(sender.setClock(offsetClock(3'600'000'000'000, 200)));
        sender.addDestination("127.0.0.1", link.port());
        ASSERT_TRUE(sender.start());
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            std::vector<float> block(441 * 2, 0.1f);
            while (feeding.load()) {
                if (sender.ring()->frames_available() < 3000)
                    sender.pushAudio(block.data(), block.size());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        ASSERT_TRUE(vtest::eventually([&] { return receiver.clock_samples() >= 8; }));
        // Periods timed from here on (the queue's older ones go): each against when it left
        // the sender.
        for (TimingSnapshot old; queue.pop(old);) {
        }
        int judged = 0, close = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (judged < 20 && std::chrono::steady_clock::now() < until) {
            TimingSnapshot snap;
            if (!queue.pop(snap)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const int64_t sent = link.sentAt(static_cast<int32_t>(snap.ringPosition));
            if (sent == 0) continue;
            ++judged;
            const double off = snap.time - static_cast<double>(sent) * 1e-9;
            if (std::fabs(off) < 0.005) ++close;
        }
        feeding = false;
        feeder.join();
        sender.stop();
        EXPECT_GE(judged, 20);
        // Timed at arrival, every one would be 15 ms late.
        EXPECT_GE(close, judged * 9 / 10) << close << " of " << judged;
    }
    receiver.stop();
    set_log_hook(nullptr);
}

// A speaker added again gets a receiver of its own. With the clock book its previous one left,
// it times its period starts on the sender's clock from the first ones after its lock; a
// receiver that measured nothing yet times them at arrival until its round trips are back
// (15 ms late here, for the first few). The sender starts again with each receiver, so that
// its frames are the ring's; its host's clock stays the same.
TEST(OvraClockSync, AReceiverAfterAnotherTimesItsFirstPeriodsOnTheSendersClock) {
    set_log_hook([](const char*) {});
    UdpSocket s;
    ASSERT_TRUE(s.bind_to("127.0.0.1", 0));
    const int receiverPort = s.local_port();
    DelayedLink link(receiverPort, std::chrono::milliseconds(15));
    const auto book = std::make_shared<ClockBook>();
    for (int receiverIndex = 0; receiverIndex < 2; ++receiverIndex) {
        SCOPED_TRACE(receiverIndex == 0 ? "the first receiver" : "the one after it");
        AudioRingBuffer ring(1 << 20, 2);
        TimingQueue queue;
        PacketReceiver receiver;
        receiver.set_clock_book(book);
        if (receiverIndex == 1) ASSERT_TRUE(s.bind_to("127.0.0.1", receiverPort));
        receiver.start(std::move(s), ring, queue);
        LiveSender sender;
        ASSERT_TRUE(sender.configure(LiveSender::Config{}));
        ASSERT_TRUE(sender.setClock(offsetClock(-3'600'000'000'000, -80)));
        sender.addDestination("127.0.0.1", link.port());
        ASSERT_TRUE(sender.start());
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            std::vector<float> block(441 * 2, 0.1f);
            while (feeding.load()) {
                if (sender.ring()->frames_available() < 3000)
                    sender.pushAudio(block.data(), block.size());
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        // The period starts after the one that took the lock (its clock word came before it),
        // each against when it left the sender.
        int judged = 0, close = 0;
        bool first = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (judged < 6 && std::chrono::steady_clock::now() < until) {
            TimingSnapshot snap;
            if (!queue.pop(snap)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            const int64_t sent = link.sentAt(static_cast<int32_t>(snap.ringPosition));
            if (sent == 0 || std::exchange(first, false)) continue;
            ++judged;
            close += std::fabs(snap.time - static_cast<double>(sent) * 1e-9) < 0.005 ? 1 : 0;
        }
        EXPECT_EQ(judged, 6);
        if (receiverIndex == 1) EXPECT_EQ(close, judged) << "timed at arrival: " << judged - close;
        // Measured well enough for the next one to start from.
        EXPECT_TRUE(vtest::eventually([&] { return receiver.clock_samples() >= 40; }));
        feeding = false;
        feeder.join();
        sender.stop();
        // The next receiver takes the port: the tail of this stream still held on the link
        // would reach it first and put its frames ahead of the next sender's in its ring.
        EXPECT_TRUE(vtest::eventually([&] { return link.endsPassed() > receiverIndex; }));
        receiver.stop();
        s = UdpSocket();
    }
    set_log_hook(nullptr);
}
