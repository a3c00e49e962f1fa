#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/seam/credential_file.h"
#include "app/seam/credential_store.h"
#include "app/seam/manual_main_thread.h"
#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"

namespace {

// Run by with_keyring.sh, on a private session bus with an unlocked keyring of its own.
class PrivateKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VORLIND_KEYRING") == nullptr)
            GTEST_SKIP() << "needs the private keyring of with_keyring.sh";
    }
    std::string folder() const { return (config_.path() / "Vorlind Music").string(); }

    vtest::TempDir config_;
};

// With a keyring the secret lives there: no file is made, a new store (the next start)
// reads it from the keyring, and removing it leaves it nowhere.
TEST_F(PrivateKeyring, TheTokenLivesInTheKeyringAndNoFileIsMade) {
    vorlind::CredentialStore store({folder(), true, nullptr, nullptr});
    ASSERT_EQ(store.backend(), vorlind::CredentialStore::Backend::Keyring);
    EXPECT_EQ(store.read("BriskenAuthToken"), std::nullopt);
    ASSERT_TRUE(store.write("BriskenAuthToken", "tok-keyring-1"));
    EXPECT_FALSE(std::filesystem::exists(store.filePath()));
    EXPECT_EQ(store.read("BriskenAuthToken"), std::optional<std::string>("tok-keyring-1"));
    vorlind::CredentialStore next({folder(), true, nullptr, nullptr});
    EXPECT_EQ(next.read("BriskenAuthToken"), std::optional<std::string>("tok-keyring-1"));
    ASSERT_TRUE(store.write("BriskenAuthToken", "tok-keyring-2"));
    EXPECT_EQ(next.read("BriskenAuthToken"), std::optional<std::string>("tok-keyring-2"));
    EXPECT_TRUE(store.remove("BriskenAuthToken"));
    EXPECT_EQ(next.read("BriskenAuthToken"), std::nullopt);
}

// A token that a run without keyring left in the file moves into the keyring when it is
// read, and the file no longer holds it.
TEST_F(PrivateKeyring, ATokenLeftInTheFileMovesIntoTheKeyring) {
    vorlind::CredentialFile file(folder());
    ASSERT_TRUE(file.write("BriskenAuthToken", "tok-from-file"));
    vorlind::CredentialStore store({folder(), true, nullptr, nullptr});
    ASSERT_EQ(store.backend(), vorlind::CredentialStore::Backend::Keyring);
    EXPECT_EQ(store.read("BriskenAuthToken"), std::optional<std::string>("tok-from-file"));
    EXPECT_FALSE(file.holds("BriskenAuthToken"));
    EXPECT_FALSE(std::filesystem::exists(file.path()));
    vorlind::CredentialStore next({folder(), true, nullptr, nullptr});
    EXPECT_EQ(next.read("BriskenAuthToken"), std::optional<std::string>("tok-from-file"));
    // Storing clears an old file copy as well, so no stale token outlives a sign-in.
    ASSERT_TRUE(file.write("BriskenAuthToken", "stale"));
    ASSERT_TRUE(store.write("BriskenAuthToken", "fresh"));
    EXPECT_FALSE(file.holds("BriskenAuthToken"));
    EXPECT_TRUE(store.remove("BriskenAuthToken"));
}

// The asynchronous calls reach the keyring from the store's queue and answer on the main
// thread; stopping the store abandons only its own calls: the keyring keeps what it took,
// and the next start reads it.
TEST_F(PrivateKeyring, AsynchronousCallsUseTheKeyringAndStopLeavesItIntact) {
    auto main = std::make_shared<vorlind::ManualMainThread>();
    auto store = std::make_shared<vorlind::CredentialStore>(
        vorlind::CredentialStore::Config{folder(), true, main, nullptr});
    std::vector<std::string> told;
    store->writeAsync("BriskenAuthToken", "tok-async", [&](bool stored) {
        EXPECT_TRUE(main->isCurrent());
        told.push_back(stored ? "stored" : "lost");
    });
    store->readAsync("BriskenAuthToken", [&](std::optional<std::string> secret) {
        told.push_back("read " + secret.value_or("none"));
    });
    ASSERT_TRUE(vtest::eventually([&] {
        main->runUntilIdle();
        return told.size() == 2;
    }));
    EXPECT_EQ(told, (std::vector<std::string>{"stored", "read tok-async"}));
    EXPECT_EQ(store->backend(), vorlind::CredentialStore::Backend::Keyring);
    EXPECT_FALSE(std::filesystem::exists(store->filePath()));

    ASSERT_TRUE(store->stop(std::chrono::seconds(5)));
    store.reset();
    vorlind::CredentialStore next({folder(), true, nullptr, nullptr});
    EXPECT_EQ(next.read("BriskenAuthToken"), std::optional<std::string>("tok-async"));
    EXPECT_TRUE(next.remove("BriskenAuthToken"));
}

}  // namespace
