/*
 * Probes the connections of the given devices in parallel and reports the best one that answers.
 * Each probe carries a score, lower being better; its answer or failure updates the device's state
 * under the race's mutex, may promote that device to overall winner, and releases one pending
 * count. The race ends on an early win, when the count reaches zero, when the loop is stopping or
 * at the timeout, whichever comes first. Ending it produces a closure holding the completion,
 * which is run only after the mutex is released.
 */
#include "engine/plex/connection_race.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/foundation/http_event_loop.h"
#include "engine/foundation/json_util.h"
#include "engine/foundation/logger.h"

namespace player {

namespace {

constexpr const char* kTag = "DeviceManager";
using Clock = std::chrono::steady_clock;

// Progress of one device. Its best answer is kept here even while it may not win yet, so that it
// can be promoted later when the last local probe is settled.
struct ServerState {
    int32_t localCount = 0;
    int32_t localTested = 0;
    bool localOk = false;
    int32_t bestScore = ConnectionRaceResult::kNoScore;
    std::string bestUri;
    std::string name;
    std::string accessToken;
    bool owned = false;

    // A remote answer is held back until a local connection has worked or all of them have been
    // tried. A device with no local connections is eligible at once, since 0 >= 0.
    bool eligible() const { return localOk || localTested >= localCount; }
};

// One race. The start may run on any thread while answers already arrive on the loop's
// thread, so every step takes the mutex; the completion is called after it is released.
// A count held by the start itself keeps the race from ending before every probe is posted.
struct RaceState {
    std::mutex mutex;
    ConnectionRaceResult result;
    std::map<std::string, ServerState> devices;
    int32_t pending = 0;
    bool posting = false;
    bool done = false;
    bool finishOnLocalWin = false;
    bool singleDevice = false;
    std::function<void(ConnectionRaceResult)> completion;
    Clock::time_point startTime = Clock::now();
    std::string kind;
    int32_t probeCount = 0;
    int32_t okCount = 0;
    int32_t failedCount = 0;
    int32_t mismatchedCount = 0;

    using Deliver = std::function<void()>;

    int elapsedMs() const {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime)
                .count());
    }

    // Caller holds the mutex. Returns what must run once it is released.
    Deliver finalize() {
        // Several paths can end the race, among them the timer and the last probe. The flag lets
        // the first one through and gives the others an empty closure, so the completion runs at
        // most once.
        if (done) return {};
        done = true;
        for (auto& [id, s] : devices) {
            // The second field tells whether every local connection of this device was settled
            // before the race ended.
            result.servers[id] =
                ConnectionRaceResult::PerServer{s.bestUri, s.localTested >= s.localCount};
        }
        const int elapsed = elapsedMs();
        if (!result.uri.empty()) {
            logInfo(kTag, "Best: %s via %s (%dms, %s+%s)", result.name.c_str(), result.uri.c_str(),
                    elapsed, result.owned ? "owned" : "shared", connectionScoreLabel(result.score));
        } else {
            logWarn(kTag,
                    "No working %s found (%dms, %d probes: %d ok, %d failed, %d mismatched, %d "
                    "unresolved)",
                    kind.c_str(), elapsed, probeCount, okCount, failedCount, mismatchedCount,
                    pending - (posting ? 1 : 0));
            for (auto& [id, s] : devices) {
                if (s.bestUri.empty()) continue;
                logWarn(kTag, "  %s answered on %s but never became eligible (local %d/%d tested)",
                        s.name.c_str(), s.bestUri.c_str(), s.localTested, s.localCount);
            }
        }
        if (!completion) return {};
        // Completion and result are moved into the closure, so it can be run once and needs
        // nothing from the race after the unlock.
        return [c = std::move(completion), r = std::move(result)]() mutable { c(std::move(r)); };
    }

    // Makes this device the overall winner if it is eligible and strictly better; on a tie the
    // earlier winner stays. Caller holds the mutex and must deliver the returned closure after
    // releasing it.
    Deliver tryPromote(ServerState& s, const std::string& clientIdentifier) {
        if (done || !s.eligible() || s.bestScore >= result.score) return {};
        result.machineIdentifier = clientIdentifier;
        result.uri = s.bestUri;
        result.accessToken = s.accessToken;
        result.owned = s.owned;
        result.name = s.name;
        result.score = s.bestScore;
        // Scores below 2 come only from an owned device's loopback or local connection. With a
        // single device the first promotion already ends the race, even if a better connection has
        // yet to answer.
        if ((result.score < 2 && finishOnLocalWin) || singleDevice) return finalize();
        return {};
    }

    // Releases one pending count and ends the race on the last. It must follow the probe's own
    // bookkeeping and promotion, or the last answer would be missing from the result.
    Deliver endProbe() {
        if (pending > 0) --pending;
        if (pending == 0) return finalize();
        return {};
    }
};

void deliver(const RaceState::Deliver& d) {
    if (d) d();
}

// Shortens libcurl's error texts for the log. Other texts are returned as a pointer into `error`,
// so the result must not outlive it.
const char* failureLabel(const std::string& error) {
    if (error == "Couldn't connect to server") return "connection refused";
    if (error == "Couldn't resolve host name") return "DNS failure";
    if (error == "Connection timed out") return "connect timed out";
    return error.c_str();
}

struct Probe {
    std::string uri;
    std::string clientIdentifier;
    int32_t score = 0;
    bool local = false;
    bool verifyIdentity = false;
};

// Caller holds the race's mutex.
RaceState::Deliver answerLocked(RaceState& race, const Probe& probe, const std::string& body) {
    // Replies arriving after the end are dropped without touching the counters, as the result has
    // already been moved out.
    if (race.done) return {};
    auto& s = race.devices[probe.clientIdentifier];
    const int elapsed = race.elapsedMs();
    RaceState::Deliver out;
    if (probe.verifyIdentity) {
        if (!identityReplyMatches(body, probe.clientIdentifier)) {
            ++race.mismatchedCount;
            logWarn(kTag, "[%dms] MISMATCH %s %s", elapsed, s.name.c_str(), probe.uri.c_str());
            // A wrong machine behind a local address still settles that probe. If a remote
            // connection answered earlier and this was the last local one, the device becomes
            // eligible now and is promoted.
            if (probe.local) {
                ++s.localTested;
                if (s.bestScore < ConnectionRaceResult::kNoScore)
                    out = race.tryPromote(s, probe.clientIdentifier);
            }
            auto ended = race.endProbe();
            return out ? out : ended;
        }
    }
    ++race.okCount;
    if (probe.local) {
        ++s.localTested;
        s.localOk = true;
    }
    // Strictly lower, so among connections of equal score the first to answer is kept.
    if (probe.score < s.bestScore) {
        s.bestScore = probe.score;
        s.bestUri = probe.uri;
    }
    if (s.eligible()) {
        logDebug(kTag, "[%dms] OK %s %s %s", elapsed, s.name.c_str(),
                 connectionScoreLabel(probe.score), probe.uri.c_str());
    } else {
        logDebug(kTag, "[%dms] OK %s %s %s (holding: local %d/%d tested)", elapsed, s.name.c_str(),
                 connectionScoreLabel(probe.score), probe.uri.c_str(), s.localTested, s.localCount);
    }
    out = race.tryPromote(s, probe.clientIdentifier);
    // Runs even when the promotion has ended the race, to keep the count right. At most one of the
    // two closures is non-empty, because finalize() yields nothing the second time.
    auto ended = race.endProbe();
    return out ? out : ended;
}

void onAnswer(RaceState& race, const Probe& probe, const std::string& body) {
    RaceState::Deliver out;
    {
        std::lock_guard<std::mutex> lock(race.mutex);
        out = answerLocked(race, probe, body);
    }
    deliver(out);
}

void onFailure(RaceState& race, const Probe& probe, const std::string& error) {
    RaceState::Deliver out;
    {
        std::lock_guard<std::mutex> lock(race.mutex);
        if (race.done) return;
        ++race.failedCount;
        auto& s = race.devices[probe.clientIdentifier];
        logDebug(kTag, "[%dms] FAIL %s %s: %s", race.elapsedMs(), s.name.c_str(), probe.uri.c_str(),
                 failureLabel(error));
        if (probe.local) {
            ++s.localTested;
            // Without an earlier answer there is no URI to promote. With one, this failure may
            // have been the last thing holding it back.
            if (s.bestScore < ConnectionRaceResult::kNoScore)
                out = race.tryPromote(s, probe.clientIdentifier);
        }
        auto ended = race.endProbe();
        if (!out) out = std::move(ended);
    }
    deliver(out);
}

}  // namespace

std::string identityReplyMachine(const std::string& body) {
    const auto reply = jsonParseRaw(body);
    if (!reply.is_object()) return {};
    auto it = reply.find("machineIdentifier");
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool identityReplyMatches(const std::string& body, const std::string& expected) {
    // The empty check matters because a reply without an identifier also reads as empty and would
    // otherwise match.
    return !expected.empty() && identityReplyMachine(body) == expected;
}

// Ranks by closeness and ownership, lower being better. The tables interleave: an owned relay (5)
// ranks behind a shared remote connection (4), while an owned remote and a shared loopback one tie
// at 2.
int32_t connectionScore(const PlexConnection& c, bool owned) {
    int cls;  // 0 loopback, 1 local, 2 remote, 3 relay
    if (c.local) {
        cls = (c.uri.find("://127.") != std::string::npos ||
               c.uri.find("://localhost") != std::string::npos)
                  ? 0
                  : 1;
    } else {
        cls = c.relay ? 3 : 2;
    }
    static constexpr int32_t kOwned[] = {0, 1, 2, 5};
    static constexpr int32_t kShared[] = {2, 3, 4, 6};
    return owned ? kOwned[cls] : kShared[cls];
}

// The bounds follow the tables in connectionScore(), as does the early-win test in tryPromote();
// change them together.
const char* connectionScoreLabel(int32_t score) {
    if (score < 2) return "local";
    if (score == 2) return "remote";
    if (score <= 4) return "shared";
    return "relay";
}

// Splits the race's budget for one connection. With 10000 ms, a relay starts after 2000 and gets
// 7000 for both limits; a direct remote one starts at once with 9000 in total and 5000 to connect;
// a local one gets 3000 in total.
ConnectionProbeLimits connectionProbeLimits(uint32_t budgetMs, const PlexConnection& c) {
    // Signed 64-bit, so the subtractions below can go under zero for small budgets instead of
    // wrapping.
    const int64_t t = budgetMs;
    int64_t delay = c.relay ? 2000 : 0;
    // Shortens the relay's delay to leave it 2000 ms: a budget of 3000 gives a delay of 1000 and
    // the minimum timeout of 1000.
    if (delay + 2000 > t) delay = t >= 2000 ? t - 2000 : 0;
    const int64_t budget = (t - delay - 1000 > 1000) ? t - delay - 1000 : 1000;
    ConnectionProbeLimits limits;
    limits.delayMs = static_cast<uint32_t>(delay);
    limits.timeoutMs = static_cast<uint32_t>(c.local ? std::min<int64_t>(budget, 3000) : budget);
    limits.connectTimeoutMs =
        static_cast<uint32_t>(c.relay ? budget : std::min<int64_t>(budget, 5000));
    return limits;
}

void raceDeviceConnectionsAsync(platform::HttpEventLoop& loop,
                                const std::vector<PlexDevice>& devices,
                                const ConnectionRaceOptions& options,
                                std::function<void(ConnectionRaceResult)> completion) {
    auto race = std::make_shared<RaceState>();
    race->kind = options.kind;
    race->finishOnLocalWin = options.finishOnLocalWin;
    race->singleDevice = devices.size() == 1;
    race->completion = std::move(completion);

    RaceState::Deliver out;
    // With nothing to probe, the completion runs before this function returns, on the caller's
    // thread.
    if (devices.empty()) {
        {
            std::lock_guard<std::mutex> lock(race->mutex);
            out = race->finalize();
        }
        deliver(out);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(race->mutex);
        for (const auto& d : devices)
            race->probeCount += static_cast<int32_t>(d.connections.size());
        logDebug(kTag, "Testing connections (%d connections across %d %s%s)", race->probeCount,
                 static_cast<int>(devices.size()), options.kind.c_str(),
                 devices.size() == 1 ? "" : "s");
        for (const auto& d : devices) {
            auto& s = race->devices[d.clientIdentifier];
            s.name = d.name;
            s.accessToken = d.accessToken;
            s.owned = d.owned;
            // Local connections are counted before the first probe is posted; a partial count
            // would let a remote answer become eligible too early.
            for (const auto& c : d.connections) s.localCount += c.local ? 1 : 0;
        }
        race->pending = 1;  // the start's own count
        race->posting = true;
    }

    bool stopped = false;
    for (const auto& d : devices) {
        for (const auto& c : d.connections) {
            if (stopped) break;
            const auto limits = connectionProbeLimits(options.timeoutMs, c);
            platform::HttpRequest request;
            request.url = c.uri + options.probePath;
            request.timeoutMs = limits.timeoutMs;
            request.timeoutMode = platform::HttpTimeoutMode::Total;
            request.connectTimeoutMs = limits.connectTimeoutMs;
            request.headers.emplace_back("X-Plex-Token", d.accessToken);
            request.headers.emplace_back("Accept", "application/json");
            Probe probe{c.uri, d.clientIdentifier, connectionScore(c, d.owned), c.local,
                        options.verifyIdentity};
            {
                std::lock_guard<std::mutex> lock(race->mutex);
                if (race->done) {
                    stopped = true;
                    // Leaves only the inner loop; `stopped` ends the outer one.
                    break;
                }
                // Counted before posting, since the answer can arrive on the loop's thread before
                // post() returns.
                ++race->pending;
            }
            loop.post(
                request,
                [race, probe](const platform::HttpResponse&, const std::string& body) {
                    onAnswer(*race, probe, body);
                },
                [race, probe](const std::string& error, int) { onFailure(*race, probe, error); },
                limits.delayMs);
            if (loop.stopping()) {
                std::lock_guard<std::mutex> lock(race->mutex);
                // Ends the race with what is known so far instead of waiting for answers from a
                // stopping loop. If it has already ended, this yields an empty closure.
                out = race->finalize();
                stopped = true;
            }
        }
        if (stopped) break;
    }
    deliver(out);
    // Cleared so that the final deliver() cannot run the same completion again.
    out = nullptr;
    if (!stopped) {
        // Overall deadline. After an earlier end, finalize() returns an empty closure and the
        // timer does nothing.
        loop.setTimeout(
            [race] {
                RaceState::Deliver d;
                {
                    std::lock_guard<std::mutex> lock(race->mutex);
                    d = race->finalize();
                }
                deliver(d);
            },
            options.timeoutMs);
    }
    {
        std::lock_guard<std::mutex> lock(race->mutex);
        race->posting = false;
        // Gives back the start's own count. If every probe was answered during posting, no later
        // callback will end the race, so it is ended here. With no probes at all it is left to the
        // timer.
        if (race->pending > 0) --race->pending;
        if (race->pending == 0 && race->probeCount > 0) out = race->finalize();
    }
    deliver(out);
}

}  // namespace player
