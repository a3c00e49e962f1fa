#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/seam/app_log.h"
#include "app/seam/credential_store.h"
#include "app/seam/manual_main_thread.h"
#include "app/seam/user_defaults.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// No session bus at all (this process never had one): the store says so and keeps the
// secret in a file only the user can read, with a warning each time it puts one there.
class NoKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);  // no "bus" socket in it
        vorlind::setAppLogSink(
            [this](vorlind::LogLevel level, const std::string& tag, const std::string& text) {
                if (level == vorlind::LogLevel::Warn) warnings_.push_back(tag + ": " + text);
            });
    }
    void TearDown() override { vorlind::setAppLogSink(nullptr); }

    std::string folder() const { return (config_.path() / "Vorlind Music").string(); }

    vtest::TempDir config_;
    vtest::TempDir runtime_;
    std::vector<std::string> warnings_;
};

TEST_F(NoKeyring, TheTokenGoesToAPrivateFileWithAWarningAndNeverToTheSettings) {
    vorlind::UserDefaults defaults({folder()});
    ASSERT_TRUE(defaults.setString("BriskenServerURL", "https://a.example"));
    vorlind::CredentialStore store({folder(), true, nullptr, nullptr});
    EXPECT_EQ(store.backend(), vorlind::CredentialStore::Backend::File);
    EXPECT_EQ(store.read("BriskenAuthToken"), std::nullopt);
    warnings_.clear();
    ASSERT_TRUE(store.write("BriskenAuthToken", "tok-secret-1"));
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find(store.filePath()), std::string::npos) << warnings_[0];
    // The user reads of the sign-in, not of the key it is stored under.
    EXPECT_EQ(warnings_[0].rfind("Credentials: the Plex sign-in is kept in ", 0), 0u)
        << warnings_[0];
    EXPECT_EQ(warnings_[0].find("BriskenAuthToken"), std::string::npos) << warnings_[0];
    EXPECT_EQ(store.filePath(), folder() + "/credentials.json");
    EXPECT_EQ(modeOf(store.filePath()), 0600u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(store.read("BriskenAuthToken"), std::optional<std::string>("tok-secret-1"));
    // The next start finds it; the settings file never held it.
    vorlind::CredentialStore next({folder(), true, nullptr, nullptr});
    EXPECT_EQ(next.read("BriskenAuthToken"), std::optional<std::string>("tok-secret-1"));
    EXPECT_EQ(slurp(defaults.path()).find("tok-secret-1"), std::string::npos);
    EXPECT_FALSE(defaults.contains("BriskenAuthToken"));

    // A file that an older version left readable to others is made private on the next write.
    ASSERT_EQ(::chmod(store.filePath().c_str(), 0644), 0);
    ASSERT_TRUE(store.write("BriskenAuthToken", "tok-secret-2"));
    EXPECT_EQ(modeOf(store.filePath()), 0600u);
    EXPECT_EQ(next.read("BriskenAuthToken"), std::optional<std::string>("tok-secret-2"));

    // Sign-out: gone, and with the last secret the file goes too.
    EXPECT_TRUE(store.remove("BriskenAuthToken"));
    EXPECT_EQ(store.read("BriskenAuthToken"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(store.filePath()));
    EXPECT_TRUE(store.remove("BriskenAuthToken"));
}

// Several names share the file; removing one keeps the others.
TEST_F(NoKeyring, NamesAreKeptApart) {
    vorlind::CredentialStore store({folder(), false, nullptr, nullptr});
    ASSERT_TRUE(store.write("BriskenAuthToken", "a"));
    ASSERT_TRUE(store.write("BriskenMailCredential", "b"));
    EXPECT_TRUE(store.remove("BriskenAuthToken"));
    EXPECT_EQ(store.read("BriskenAuthToken"), std::nullopt);
    EXPECT_EQ(store.read("BriskenMailCredential"), std::optional<std::string>("b"));
    EXPECT_EQ(modeOf(store.filePath()), 0600u);
}

// The asynchronous calls: the work off the calling thread, each completion on the main
// thread with its answer, in the order asked; after stop() nothing more is done or told.
TEST_F(NoKeyring, AsynchronousCallsAnswerOnTheMainThreadAndStopEndsThem) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    auto store = std::make_shared<vorlind::CredentialStore>(
        vorlind::CredentialStore::Config{folder(), true, main, nullptr});
    std::vector<std::string> told;
    store->writeAsync("BriskenAuthToken", "tok-2", [&](bool stored) {
        EXPECT_TRUE(main->isCurrent());
        told.push_back(stored ? "stored" : "lost");
    });
    store->readAsync("BriskenAuthToken", [&](std::optional<std::string> secret) {
        told.push_back("read " + secret.value_or("none"));
    });
    store->removeAsync("BriskenAuthToken",
                       [&](bool gone) { told.push_back(gone ? "gone" : "kept"); });
    store->readAsync("BriskenAuthToken", [&](std::optional<std::string> secret) {
        told.push_back("read " + secret.value_or("none"));
    });
    ASSERT_TRUE(vtest::eventually([&] {
        main->runUntilIdle();
        return told.size() == 4;
    }));
    EXPECT_EQ(told, (std::vector<std::string>{"stored", "read tok-2", "gone", "read none"}));

    ASSERT_TRUE(store->stop(std::chrono::seconds(5)));
    store->writeAsync("BriskenAuthToken", "tok-3", [&](bool) { told.push_back("late"); });
    main->runUntilIdle();
    EXPECT_EQ(told.size(), 4u);
    EXPECT_EQ(store->read("BriskenAuthToken"), std::nullopt);  // the late write never ran
}

}  // namespace
