#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/prefs/cloud_sync_rules.h"
#include "app/prefs/home_layout_manager.h"
#include "app/prefs/preset_preferences.h"
#include "app/prefs/recent_searches_manager.h"
#include "tests/app/prefs/cloud_fixture.h"

namespace {

using Recent = vorlind::RecentSearchesManager;

// Builds one stored search. The same JSON serves as local state, as server state and as the
// expected push body, so its member names and types have to stay readable to the store.
nlohmann::json oneItem(const std::string& key) {
    return {{"key", key},          {"type", 10},        {"title", "T " + key},  {"subtitle", "S"},
            {"thumbPath", "/t/1"}, {"machineId", "m1"}, {"addedAt", 1700000000}};
}

class CloudPrefSync : public vtest::CloudStoreTest {
protected:
    // A store that has synced before (so a pull compares times) with the given local time.
    std::shared_ptr<Recent> syncedRecent(std::optional<std::int64_t> localTime) {
        // Without this flag the pull would take the first-sync path and log an extra line instead
        // of just comparing times.
        defaults_->setBool(Recent::kInitialSyncKey, true);
        // With no time given the key stays absent, which is a different starting state from a
        // stored 0 even though both compare as 0.
        if (localTime) defaults_->setInt(Recent::kUpdatedAtKey, *localTime);
        auto store = Recent::create(services());
        store->configure(base(), kCloudToken);
        return store;
    }
    // Reads an absent time as 0, so a test that must tell "absent" from "0" has to ask the
    // defaults directly.
    std::int64_t localTime() const { return defaults_->getInt(Recent::kUpdatedAtKey).value_or(0); }
};

struct CompareCase {
    const char* name;
    std::optional<std::int64_t> local;  // none: never stored
    std::int64_t server;
    bool adopted;
    const char* line;
};

// The service's value is adopted only when its change time is later than the local one;
// equal times keep local state; nothing is pushed either way.
TEST_F(CloudPrefSync, APullAdoptsOnlyALaterServerValue) {
    const CompareCase cases[] = {
        {"equal", 5, 5, false, "local is up-to-date (local=5, server=5)"},
        {"never synced, server 0", std::nullopt, 0, false,
         "local is up-to-date (local=0, server=0)"},
        {"local newer", 900, 400, false, "local is up-to-date (local=900, server=400)"},
        {"server newer", 5, 1700000000456, true, "adopting server state (1 items)"},
        {"never synced, server later", std::nullopt, 3, true, "adopting server state (1 items)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rows share one defaults file. The adopting row stores 1700000000456 and its item, which
        // would make the following "never synced" row start with local state.
        defaults_->remove(Recent::kUpdatedAtKey);
        defaults_->remove(Recent::kItemsKey);
        log_.clear();
        // Each row expects exactly one GET, so requests logged for the previous row must be gone.
        ASSERT_TRUE(standin_->reset());
        setCloudValue(Recent::kPrefKey,
                      {{"updated_at", c.server},
                       {"value", {{"items", nlohmann::json::array({oneItem("k1")})}}}});
        auto store = syncedRecent(c.local);
        store->pullFromCloud();
        // The reply is handled asynchronously; nothing below is settled until the line has been
        // logged and both the session and the main thread are idle.
        ASSERT_TRUE(waitForLines(Recent::kLogTag, 1));
        EXPECT_EQ(log_.texts(Recent::kLogTag), std::vector<std::string>{c.line});
        EXPECT_EQ(store->items.get().size(), c.adopted ? 1u : 0u);
        // Adoption stores the server's time rather than the current one, for example 5 becomes
        // 1700000000456; otherwise the local time stays, with 0 standing for none.
        EXPECT_EQ(localTime(), c.adopted ? c.server : c.local.value_or(0));
        EXPECT_EQ(requests("GET").size(), 1u);
        EXPECT_TRUE(requests("PUT").empty());
        const auto get = requests("GET").front();
        EXPECT_EQ(get["path"], "/prefs/recent-searches");
        EXPECT_EQ(vtest::Standin::header(get, "X-Plex-Token"), kCloudToken);
    }
}

// The first pull on a computer with local state pushes it with the current time and sends
// no GET; without local state it pulls. Either way the flag is set for good.
TEST_F(CloudPrefSync, TheFirstSyncPushesLocalStateOrPulls) {
    // Local state is kept as the bare JSON array in bytes, without the "items" wrapper that the
    // pushed value has.
    const std::string items = nlohmann::json::array({oneItem("k1")}).dump();
    defaults_->setBytes(Recent::kItemsKey, std::vector<std::uint8_t>(items.begin(), items.end()));
    auto store = Recent::create(services());
    store->configure(base(), kCloudToken);
    // The two clock readings enclose the call, so the bounds checked below hold only if the change
    // time is taken inside pullFromCloud and not later, when the reply arrives.
    const auto before = vorlind::cloud_sync_rules::nowMillis();
    store->pullFromCloud();
    const auto after = vorlind::cloud_sync_rules::nowMillis();
    // Checked before the main thread is pumped: the flag is set during the call itself and does
    // not wait for the push to succeed.
    EXPECT_EQ(defaults_->getBool(Recent::kInitialSyncKey), true);
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 2));
    EXPECT_EQ(log_.texts(Recent::kLogTag),
              (std::vector<std::string>{"initial sync \xE2\x80\x94 pushing local state",
                                        "pushed to cloud"}));
    EXPECT_TRUE(requests("GET").empty());
    const auto puts = requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(vtest::Standin::header(puts[0], "Content-Type"), "application/json");
    EXPECT_EQ(vtest::Standin::header(puts[0], "X-Plex-Token"), kCloudToken);
    const auto body = nlohmann::json::parse(puts[0]["body"].get<std::string>());
    EXPECT_EQ(body.size(), 2u);
    EXPECT_GE(body["updated_at"].get<std::int64_t>(), before);
    EXPECT_LE(body["updated_at"].get<std::int64_t>(), after);
    // The time sent and the time stored must be the same number. If they differed, this computer's
    // next pull would see its own push as older or newer than its local state.
    EXPECT_EQ(body["updated_at"].get<std::int64_t>(), localTime());
    EXPECT_EQ(body["value"], nlohmann::json({{"items", nlohmann::json::array({oneItem("k1")})}}));

    // A second computer without local state pulls what the first pushed.
    vtest::TempDir otherConfig;
    // Separate defaults play the second computer, while the main thread and session are shared so
    // that waitForLines can still pump and watch both.
    auto otherDefaults = std::make_shared<vorlind::UserDefaults>(
        vorlind::UserDefaults::Config{otherConfig.path().string()});
    auto other = Recent::create({otherDefaults, main_, session_});
    other->configure(base(), kCloudToken);
    // Both stores log under the same tag, so the first one's two lines would otherwise satisfy the
    // wait at once.
    log_.clear();
    other->pullFromCloud();
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 2));
    EXPECT_EQ(
        log_.texts(Recent::kLogTag),
        (std::vector<std::string>{"initial sync \xE2\x80\x94 local is empty, pulling from cloud",
                                  "adopting server state (1 items)"}));
    EXPECT_EQ(other->items.get().size(), 1u);
    // The second computer takes over the first one's change time, which leaves the two equal, so a
    // further pull would adopt nothing.
    EXPECT_EQ(otherDefaults->getInt(Recent::kUpdatedAtKey), localTime());
}

// A first sync whose GET fails still sets the flag; the next start compares times.
TEST_F(CloudPrefSync, AFailedFirstPullIsNotRepeated) {
    auto store = Recent::create(services());
    store->configure("https://127.0.0.1:1", kCloudToken);  // nothing listens there
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 2));
    const auto lines = log_.texts(Recent::kLogTag);
    // rfind with position 0 is a prefix test; the rest of the line is the transport's own message
    // and is not pinned down.
    EXPECT_EQ(lines[1].rfind("pull failed: ", 0), 0u) << lines[1];
    EXPECT_EQ(defaults_->getBool(Recent::kInitialSyncKey), true);

    log_.clear();
    // A server time of 0 equals the absent local time, so a comparison keeps local state and logs
    // one line. A repeated first sync would log its "initial sync" line as well, which the exact
    // match below would catch.
    setCloudValue(
        Recent::kPrefKey,
        {{"updated_at", 0}, {"value", {{"items", nlohmann::json::array({oneItem("k")})}}}});
    store->configure(base(), kCloudToken);
    store->pullFromCloud();
    ASSERT_TRUE(waitForLines(Recent::kLogTag, 1));
    EXPECT_EQ(log_.texts(Recent::kLogTag),
              std::vector<std::string>{"local is up-to-date (local=0, server=0)"});
}

struct BadReplyCase {
    const char* name;
    nlohmann::json stored;  // what the stand-in answers with (null: nothing stored, 404)
    int forcedStatus;       // 0: none
    const char* line;       // null: no line
};

// Replies other than 200 end the pull silently; a 200 whose body is not a valid envelope
// logs one warning. Nothing changes in either case.
TEST_F(CloudPrefSync, UnusableRepliesChangeNothing) {
    const BadReplyCase cases[] = {
        {"404", nullptr, 0, nullptr},
        {"500", {{"updated_at", 9}, {"value", nlohmann::json::object()}}, 500, nullptr},
        {"no time", {{"value", nlohmann::json::object()}}, 0, "pull: invalid response"},
        {"time as text",
         {{"updated_at", "9"}, {"value", nlohmann::json::object()}},
         0,
         "pull: invalid response"},
        {"null value", {{"updated_at", 9}, {"value", nullptr}}, 0, "pull: invalid response"},
        {"array value",
         {{"updated_at", 9}, {"value", nlohmann::json::array()}},
         0,
         "pull: invalid response"},
    };
    // The local time is 2 and the stored replies that carry a numeric time say 9, so a reply
    // wrongly accepted would be adopted and show up in the time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log_.clear();
        // Clears the stored value and any forced status, so the 500 of one row does not answer the
        // next.
        standin_->post("/cloud/prefs", {{"reset", true}});
        if (!c.stored.is_null()) setCloudValue(Recent::kPrefKey, c.stored);
        if (c.forcedStatus) standin_->post("/cloud/prefs", {{"status", c.forcedStatus}});
        auto store = syncedRecent(2);
        store->pullFromCloud();
        // Rows without a line give waitForLines nothing to count, so this waits for the session
        // and main thread to go idle instead.
        ASSERT_TRUE(settle());
        if (c.line) {
            EXPECT_EQ(log_.texts(Recent::kLogTag), std::vector<std::string>{c.line});
        } else {
            EXPECT_TRUE(log_.texts(Recent::kLogTag).empty());
        }
        EXPECT_EQ(localTime(), 2);
        EXPECT_TRUE(store->items.get().empty());
    }
}

// Unconfigured stores send nothing; only the home-layout store says so, without the token.
TEST_F(CloudPrefSync, AnUnconfiguredPushSendsNothing) {
    auto home = vorlind::HomeLayoutManager::create(services());
    auto presets = vorlind::PresetPreferences::create(services());
    auto recent = Recent::create(services());
    home->syncToCloud();
    presets->syncToCloud();
    recent->syncToCloud();
    recent->pullFromCloud();
    ASSERT_TRUE(settle());
    EXPECT_EQ(log_.texts("HomeLayout"),
              std::vector<std::string>{"syncToCloud skipped: bridgeURL=nil, authToken=nil"});
    // Counts lines of all tags, which shows that the preset and recent-search stores stayed
    // silent.
    EXPECT_EQ(log_.count(), 1u);
    EXPECT_TRUE(standin_->requestLog().empty());
    // A pull that could not be sent must not use up the first sync; otherwise local state would
    // never get its initial push once the store is configured.
    EXPECT_FALSE(defaults_->contains(Recent::kInitialSyncKey));

    // The token is present here, so the address alone causes the skip, and the line reports the
    // token as "set" without showing its value.
    home->configure("not a url", kCloudToken);
    home->syncToCloud();
    ASSERT_TRUE(settle());
    EXPECT_EQ(log_.texts("HomeLayout").back(),
              "syncToCloud skipped: bridgeURL=not a url, authToken=set");

    // Plain HTTP would carry the token in the clear: treated as no address at all.
    vtest::Standin plain(vtest::Standin::withModules({"cloud_prefs.py"}));
    ASSERT_TRUE(plain.running());
    home->configure(plain.url(""), kCloudToken);
    recent->configure(plain.url(""), kCloudToken);
    home->syncToCloud();
    recent->pullFromCloud();
    ASSERT_TRUE(settle());
    EXPECT_EQ(log_.texts("HomeLayout").back(),
              "syncToCloud skipped: bridgeURL=" + plain.url("") + ", authToken=set");
    EXPECT_TRUE(plain.requestLog().empty());
    EXPECT_FALSE(defaults_->contains(Recent::kInitialSyncKey));
}

// Push replies as each store logs them: the reply's "status" text for the preset and
// recent-search stores, "pushed to cloud" otherwise; other statuses and transport errors
// are warnings.
TEST_F(CloudPrefSync, PushRepliesAreLoggedPerStore) {
    auto home = vorlind::HomeLayoutManager::create(services());
    auto presets = vorlind::PresetPreferences::create(services());
    auto recent = Recent::create(services());
    for (auto* store :
         std::initializer_list<vorlind::CloudPrefStore*>{home.get(), presets.get(), recent.get()})
        store->configure(base(), kCloudToken);
    // Clears the log, pushes from the three stores and waits until each has logged, so that
    // lines() can take the first entry of each tag. Calling lines() before a successful pushAll
    // would make at(0) throw.
    auto pushAll = [&] {
        log_.clear();
        home->syncToCloud();
        presets->syncToCloud();
        recent->syncToCloud();
        return waitForLines("HomeLayout", 1) && waitForLines("PresetSync", 1) &&
               waitForLines("RecentSync", 1);
    };
    auto lines = [&] {
        return std::vector<std::string>{log_.texts("HomeLayout").at(0),
                                        log_.texts("PresetSync").at(0),
                                        log_.texts("RecentSync").at(0)};
    };
    // The home-layout store gets the same reply but ignores its "status", hence the one differing
    // line.
    standin_->post("/cloud/prefs", {{"put_reply", {{"status", "stored"}}}});
    ASSERT_TRUE(pushAll());
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"pushed to cloud", "push: stored", "push: stored"}));

    // A "status" that is not text falls back to the general line instead of being printed as a
    // number.
    standin_->post("/cloud/prefs", {{"put_reply", {{"status", 1}}}});
    ASSERT_TRUE(pushAll());
    EXPECT_EQ(lines(), (std::vector<std::string>(3, "pushed to cloud")));

    standin_->post("/cloud/prefs", {{"token", "another"}});
    ASSERT_TRUE(pushAll());
    EXPECT_EQ(lines(), (std::vector<std::string>(3, "push returned 401")));

    for (auto* store :
         std::initializer_list<vorlind::CloudPrefStore*>{home.get(), presets.get(), recent.get()})
        store->configure("https://127.0.0.1:1", kCloudToken);
    ASSERT_TRUE(pushAll());
    for (const auto& line : lines()) EXPECT_EQ(line.rfind("push failed: ", 0), 0u) << line;
}

}  // namespace
