/*
 * Runs one real engine model on the test's own thread, over a scripted engine and two cache fakes
 * that record what they are asked. connect() builds the model through config() and make() if there
 * is none, hands over the script, connects and then calls settle(), which drains the work queues
 * and the main-thread turns so that a test reads a quiet state. The queries logs(), exactly() and
 * count() work on the call list the scripted engine keeps, the last two for the handle in h. The
 * model is given raw pointers into the rig, so the rig has to outlive it.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/engine_api/engine_handle.h"
#include "app/models/album_caches.h"
#include "app/models/album_quality_cache.h"
#include "app/models/audio_engine.h"
#include "app/models/hub_cache.h"
#include "app/seam/credential_store.h"
#include "app/seam/manual_main_thread.h"
#include "app/seam/notification_center.h"
#include "app/seam/user_defaults.h"
#include "app/seam/work_queue.h"
#include "tests/app/support/fake_engine_api.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace modeltest {

// An art cache that records what the model asks of it and answers when the test says.
class FakeArtCache final : public vorlind::AlbumArtCache {
public:
    // The arguments of one fetch() call. fetch() fills it by position, so the field order has to
    // match the argument order there.
    struct Fetch {
        std::string thumbPath, serverURL, authToken, machineId;
        int width = 0;
    };

    // Answered at once (as a memory hit) with this image when set.
    void answerAtOnce(vorlind::ArtImageRef image) {
        // Affects later fetches only: those already held stay held until completeFirst() or
        // completeHeld() answers them.
        std::lock_guard<std::mutex> lock(mutex_);
        atOnce_ = true;
        image_ = std::move(image);
    }
    // Returns a copy made under the lock, so a test can walk it while a queue thread adds more.
    std::vector<Fetch> fetches() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return fetches_;
    }
    std::vector<std::vector<vorlind::AlbumArtItem>> prefetches() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return prefetches_;
    }
    int detached() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return detached_;
    }
    // Completes the oldest held fetch with `image`, on the calling thread; false when none.
    bool completeFirst(vorlind::ArtImageRef image) {
        // The completion is moved out under the lock and called after it is released. One that
        // calls fetch() again would otherwise lock the same non-recursive mutex twice and hang.
        Completion first;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (held_.empty()) return false;
            first = std::move(held_.front());
            held_.erase(held_.begin());
        }
        first(image);
        return true;
    }
    // Completes the held fetches in order with `image`, on the calling thread.
    void completeHeld(vorlind::ArtImageRef image) {
        // The swap leaves held_ empty before the first call, so a fetch made from inside a
        // completion is held for the next round and not answered in this loop.
        std::vector<Completion> held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held.swap(held_);
        }
        for (auto& c : held) c(image);
    }

    void fetch(const std::string& thumbPath, const std::string& serverURL,
               const std::string& authToken, const std::string& machineId, int width,
               Completion completion) override {
        // The answer is copied under the lock and given after it, before fetch() returns. The
        // completion is moved away only when it is held, so the call at the end still has it
        // intact.
        vorlind::ArtImageRef image;
        bool now = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            fetches_.push_back({thumbPath, serverURL, authToken, machineId, width});
            now = atOnce_;
            image = image_;
            if (!now) held_.push_back(std::move(completion));
        }
        if (now) completion(image);
    }
    void prefetch(const std::vector<vorlind::AlbumArtItem>& items, const std::string&,
                  const std::string&, int) override {
        std::lock_guard<std::mutex> lock(mutex_);
        prefetches_.push_back(items);
    }
    void detachHandle() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++detached_;
    }

private:
    mutable std::mutex mutex_;
    bool atOnce_ = false;
    vorlind::ArtImageRef image_;
    std::vector<Fetch> fetches_;
    std::vector<Completion> held_;
    std::vector<std::vector<vorlind::AlbumArtItem>> prefetches_;
    int detached_ = 0;
};

// Has no lock, unlike the art cache, so its fields are to be read when no job is running, for
// instance after settle(). prefetches and urls grow together: urls[i] is the server address of
// prefetches[i]. clear() only counts and leaves both lists as they are.
class FakePaletteCache final : public vorlind::AlbumPaletteCache {
public:
    void prefetch(std::shared_ptr<vorlind::AlbumArtCache>,
                  const std::vector<vorlind::AlbumArtItem>& items, const std::string& serverURL,
                  const std::string&) override {
        prefetches.push_back(items);
        urls.push_back(serverURL);
    }
    void clear() override { ++cleared; }
    void detachHandle() override { ++detached; }

    std::vector<std::vector<vorlind::AlbumArtItem>> prefetches;
    std::vector<std::string> urls;
    int cleared = 0;
    int detached = 0;
};

// One engine model over the scripted engine, with its own settings file, secrets file,
// notification center, caches and queues; the test thread is the main thread.
struct ModelRig {
    // The member initialisers have run by now, so dir, main and utility exist for the stores built
    // here. Settings and credentials are given the same "config" path, the hub cache its own.
    ModelRig() {
        defaults = std::make_shared<vorlind::UserDefaults>(
            vorlind::UserDefaults::Config{(dir.path() / "config").string()});
        credentials = std::make_shared<vorlind::CredentialStore>(vorlind::CredentialStore::Config{
            (dir.path() / "config").string(), false, main, utility});
        hub = std::make_unique<vorlind::HubCache>((dir.path() / "hubs").string());
    }
    // The rig's hold on the model goes first, then the jobs and main-thread turns it left behind
    // are run, and last the reaper is waited for. All this happens while the queues, caches and
    // stores still exist; leftover work could otherwise reach members already destroyed.
    ~ModelRig() {
        model.reset();
        settle();
        (void)reaper->waitIdle(vtest::kWaitLimit);
    }

    // The notification center, hub cache and quality cache go in as plain pointers, and the two
    // factories capture this, so a model made from this config must not be used after the rig is
    // gone.
    vorlind::AudioEngine::Config config() {
        vorlind::AudioEngine::Config c;
        c.mainThread = main;
        c.api = api;
        c.reaper = reaper;
        c.defaults = defaults;
        c.credentials = credentials;
        c.userInitiated = user;
        c.utility = utility;
        c.notifications = &center;
        c.hubCache = hub.get();
        c.albumQuality = &quality;
        c.meshName = "Den";
        // One pace whatever the play state: the poll's tests count its passes. The idle pace
        // has tests of its own.
        c.idlePollPeriod = c.pollPeriod;
        c.unwatchedPollPeriod = c.pollPeriod;
        c.makeArtCache = [this](const std::shared_ptr<vorlind::EngineHandle>& engine) {
            // Kept without ownership: it shows which engine the art cache was made for, but does
            // not keep that handle alive.
            artHandle = engine.get();
            return art;
        };
        c.makePaletteCache = [this](const std::shared_ptr<vorlind::EngineHandle>&) {
            return palette;
        };
        return c;
    }
    std::shared_ptr<vorlind::AudioEngine> make(
        const std::function<void(vorlind::AudioEngine::Config&)>& adjust = {}) {
        // adjust sees the finished config just before the model takes it, so it can override any
        // default set in config().
        auto c = config();
        if (adjust) adjust(c);
        model = std::make_shared<vorlind::AudioEngine>(std::move(c));
        return model;
    }
    // A model connected to a new scripted engine, its start-up jobs done; `script` sets up
    // what the engine answers before connect() asks.
    BriskenEngine* connect(const std::function<void(vtest::FakeEngineApi::Script&)>& script = {},
                           const std::string& url = "http://srv:32400") {
        // A model from an earlier make() is reused, which lets a test adjust the config first and
        // connect afterwards. h is read before settling and is null when the connect left no
        // handle.
        if (!model) make();
        api->setCreateScript(script);
        model->connect(url, "tok", "m1");
        h = model->handle ? model->handle->raw() : nullptr;
        settle();
        return h;
    }
    // Runs background jobs and main-thread turns until neither has anything left.
    void settle() {
        // A main-thread turn may queue a job and a job may post a turn, so one pass is not enough.
        // It ends on a round where the main thread ran nothing and both queues are idle without
        // waiting. The limit of 1000 rounds keeps work that renews itself from looping here for
        // good.
        for (int round = 0; round < 1000; ++round) {
            (void)user->waitIdle(vtest::kWaitLimit);
            (void)utility->waitIdle(vtest::kWaitLimit);
            if (main->runUntilIdle() == 0 && user->waitIdle(std::chrono::milliseconds(0)) &&
                utility->waitIdle(std::chrono::milliseconds(0)))
                return;
        }
    }
    // The model's log lines ("<level> <text>") in order.
    std::vector<std::string> logs() const {
        // Picks out the calls of the form "log <level> AudioEngine <text>"; 13 is the length of
        // the tag with its two spaces. For "log info AudioEngine ready" the tag is at 8, so the
        // level is the 4 characters from 4 and the text starts at 21, giving "info ready". Lines
        // with another tag are skipped.
        std::vector<std::string> out;
        const std::string prefix = "log ";
        for (const auto& c : api->calls()) {
            if (c.rfind(prefix, 0) != 0) continue;
            const size_t tag = c.find(" AudioEngine ");
            if (tag == std::string::npos) continue;
            out.push_back(c.substr(prefix.size(), tag - prefix.size()) + " " + c.substr(tag + 13));
        }
        return out;
    }
    bool logged(const std::string& line) const {
        for (const auto& l : logs())
            if (l == line) return true;
        return false;
    }
    // The engine calls of the connected engine, log lines left out.
    std::vector<std::string> engineCalls() const {
        std::vector<std::string> out;
        for (const auto& c : api->callsOf(h)) out.push_back(c);
        return out;
    }
    // Compares the whole call with its arguments, where count() takes all calls that begin with
    // the given text.
    int exactly(const std::string& call) const {
        int n = 0;
        for (const auto& c : api->callsOf(h)) n += c == call ? 1 : 0;
        return n;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const auto& c : api->callsOf(h)) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    // Members are destroyed in reverse order, so the directory, declared first, outlasts the
    // stores that keep their files in it.
    vtest::TempDir dir;
    std::shared_ptr<vorlind::ManualMainThread> main = std::make_shared<vorlind::ManualMainThread>();
    std::shared_ptr<vtest::FakeEngineApi> api = std::make_shared<vtest::FakeEngineApi>();
    std::shared_ptr<vorlind::EngineReaper> reaper = std::make_shared<vorlind::EngineReaper>();
    std::shared_ptr<vorlind::UserDefaults> defaults;
    std::shared_ptr<vorlind::CredentialStore> credentials;
    // Two threads, so two of these jobs can overlap; the utility queue is serial.
    std::shared_ptr<vorlind::WorkQueue> user =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::pool("test-user", 2));
    std::shared_ptr<vorlind::WorkQueue> utility =
        std::make_shared<vorlind::WorkQueue>(vorlind::WorkQueue::serial("test-utility"));
    vorlind::NotificationCenter center;
    std::unique_ptr<vorlind::HubCache> hub;
    vorlind::AlbumQualityCache quality;
    std::shared_ptr<FakeArtCache> art = std::make_shared<FakeArtCache>();
    std::shared_ptr<FakePaletteCache> palette = std::make_shared<FakePaletteCache>();
    vorlind::EngineHandle* artHandle = nullptr;
    std::shared_ptr<vorlind::AudioEngine> model;
    BriskenEngine* h = nullptr;
};

}  // namespace modeltest
