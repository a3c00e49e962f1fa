#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/seam/base64.h"
#include "app/seam/user_defaults.h"
#include "app/seam/user_defaults_rules.h"
#include "tests/app/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

std::string slurpDefaults(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UserDefaultsFile : public ::testing::Test {
protected:
    std::string folder() const { return (dir_.path() / "Vorlind Music").string(); }
    std::string file() const { return folder() + "/UserDefaults.json"; }
    json onDisk() const { return json::parse(slurpDefaults(file()), nullptr, false); }

    vtest::TempDir dir_;
};

// Files of this process may not grow past `bytes` while it exists, as on a disk that is full:
// a write past that fails with EFBIG rather than raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ok_ = ::getrlimit(RLIMIT_FSIZE, &saved_) == 0;
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
    bool ok_ = false;
};

// A write that the disk refuses says why, once: not again at every later write while the
// cause lasts, and again after a write has succeeded in between.
TEST_F(UserDefaultsFile, AFailedWriteSaysItsCauseOnce) {
    vorlind::UserDefaults defaults({folder()});
    ASSERT_TRUE(defaults.setString("Small", "x"));
    vtest::LogCapture log;
    const auto failures = [&] {
        std::vector<std::string> out;
        for (const std::string& text : log.texts("UserDefaults"))
            if (text.find("could not write") != std::string::npos) out.push_back(text);
        return out;
    };
    {
        FileSizeLimit full(64);
        ASSERT_TRUE(full.ok());
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(defaults.setString("Big" + std::to_string(i), std::string(200, 'a')));
    }
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_EQ(failures()[0], "could not write " + file() + ": " + std::strerror(EFBIG));
    EXPECT_EQ(defaults.getString("Small"), std::optional<std::string>("x"));
    EXPECT_FALSE(defaults.contains("Big0"));
    ASSERT_TRUE(defaults.setString("Big0", std::string(200, 'a')));
    {
        FileSizeLimit full(64);
        ASSERT_TRUE(full.ok());
        EXPECT_FALSE(defaults.setString("Big1", std::string(200, 'a')));
    }
    EXPECT_EQ(failures().size(), 2u);
}

// A stored false, a stored 0 and an absent key are three different answers; every type
// reads back what was stored, and the file holds plain JSON values under the keys.
TEST_F(UserDefaultsFile, AbsentIsDistinctFromFalseAndEveryTypeReadsBack) {
    vorlind::UserDefaults defaults({folder()});
    EXPECT_FALSE(defaults.contains("BriskenExclusiveMode"));
    EXPECT_EQ(defaults.getBool("BriskenExclusiveMode"), std::nullopt);
    ASSERT_TRUE(defaults.setBool("BriskenExclusiveMode", false));
    EXPECT_TRUE(defaults.contains("BriskenExclusiveMode"));
    EXPECT_EQ(defaults.getBool("BriskenExclusiveMode"), std::optional<bool>(false));

    ASSERT_TRUE(defaults.setInt("BriskenPauseFadeMs", 0));
    ASSERT_TRUE(defaults.setUnsigned("BriskenCacheMaxSizeBytes", 18000000000000000000ULL));
    ASSERT_TRUE(defaults.setDouble("BriskenSweetFadeMaxSec", 2.5));
    ASSERT_TRUE(defaults.setString("BriskenPlayerName", "Kitchen \"Amp\" \xc3\xa9"));
    ASSERT_TRUE(defaults.setBytes("BriskenBlob", {0, 1, 254, 255}));
    ASSERT_TRUE(defaults.setJson("BriskenLayout", json{{"rows", json::array({1, 2})}}));
    EXPECT_EQ(defaults.getInt("BriskenPauseFadeMs"), std::optional<int64_t>(0));
    EXPECT_EQ(defaults.getUnsigned("BriskenCacheMaxSizeBytes"),
              std::optional<uint64_t>(18000000000000000000ULL));
    EXPECT_EQ(defaults.getDouble("BriskenSweetFadeMaxSec"), std::optional<double>(2.5));
    EXPECT_EQ(defaults.getString("BriskenPlayerName"),
              std::optional<std::string>("Kitchen \"Amp\" \xc3\xa9"));
    EXPECT_EQ(defaults.getBytes("BriskenBlob"), (std::vector<uint8_t>{0, 1, 254, 255}));
    json layout;
    ASSERT_TRUE(defaults.getJson("BriskenLayout", layout));
    EXPECT_EQ(layout, (json{{"rows", json::array({1, 2})}}));

    // A second reader of the same file (the next start) sees the same.
    vorlind::UserDefaults again({folder()});
    EXPECT_EQ(again.getBool("BriskenExclusiveMode"), std::optional<bool>(false));
    EXPECT_EQ(again.getString("BriskenPlayerName"), defaults.getString("BriskenPlayerName"));
    const json doc = onDisk();
    EXPECT_EQ(doc["BriskenExclusiveMode"], json(false));
    EXPECT_EQ(doc["BriskenPauseFadeMs"], json(0));
    EXPECT_EQ(doc["BriskenBlob"], (json{{"$base64", "AAH+/w=="}}));

    ASSERT_TRUE(defaults.remove("BriskenExclusiveMode"));
    EXPECT_FALSE(defaults.contains("BriskenExclusiveMode"));
    EXPECT_FALSE(onDisk().contains("BriskenExclusiveMode"));
    EXPECT_FALSE(defaults.setDouble("BriskenSweetFadeMaxSec", std::nan("")));
    EXPECT_EQ(defaults.getDouble("BriskenSweetFadeMaxSec"), std::optional<double>(2.5));
}

// How stored values read as each type: numbers and flags read as one another, texts and
// byte values only as themselves, anything else as absent.
TEST(UserDefaultsRules, HowEachStoredValueReadsAsEachType) {
    namespace r = vorlind::defaults_rules;
    struct Row {
        json value;
        std::optional<bool> asBool;
        std::optional<int64_t> asInt;
        std::optional<uint64_t> asUnsigned;
        std::optional<double> asDouble;
        std::optional<std::string> asString;
    };
    const Row rows[] = {
        {true, true, 1, 1, 1.0, std::nullopt},
        {false, false, 0, 0, 0.0, std::nullopt},
        {0, false, 0, 0, 0.0, std::nullopt},
        {-3, true, -3, std::nullopt, -3.0, std::nullopt},
        {18446744073709551615ULL, true, std::nullopt, 18446744073709551615ULL,
         18446744073709551615.0, std::nullopt},
        {2.7, true, 2, 2, 2.7, std::nullopt},
        {-2.7, true, -2, std::nullopt, -2.7, std::nullopt},
        {1e300, true, std::nullopt, std::nullopt, 1e300, std::nullopt},
        {"1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "1"},
        {"true", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "true"},
        {nullptr, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {json::array(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value.dump());
        EXPECT_EQ(r::readBool(row.value), row.asBool);
        EXPECT_EQ(r::readInt(row.value), row.asInt);
        EXPECT_EQ(r::readUnsigned(row.value), row.asUnsigned);
        EXPECT_EQ(r::readDouble(row.value), row.asDouble);
        EXPECT_EQ(r::readString(row.value), row.asString);
    }
    // Byte values: only the one-member object with decodable text.
    EXPECT_EQ(r::readBytes(json{{"$base64", ""}}), std::vector<uint8_t>{});
    EXPECT_EQ(r::readBytes(json{{"$base64", "AAH+/w=="}}), (std::vector<uint8_t>{0, 1, 254, 255}));
    EXPECT_EQ(r::readBytes(json("AAH+/w==")), std::nullopt);
    EXPECT_EQ(r::readBytes(json{{"$base64", "AAH"}}), std::nullopt);
    EXPECT_EQ(r::readBytes(json{{"$base64", "AA=="}, {"more", 1}}), std::nullopt);
}

TEST(Base64, KnownVectorsAndMalformedText) {
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        const std::vector<uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(vorlind::base64::encode(bytes), encoded);
        EXPECT_EQ(vorlind::base64::decode(encoded), bytes) << encoded;
    }
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(vorlind::base64::decode(vorlind::base64::encode(all)), all);
    for (const char* bad :
         {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", "Zh==", "Zm9=", "Zm*v", "=Zg="}) {
        EXPECT_EQ(vorlind::base64::decode(bad), std::nullopt) << bad;
    }
}

// Keys by prefix, in order; a prefix that matches nothing gives none.
TEST_F(UserDefaultsFile, KeysAreListedByPrefix) {
    vorlind::UserDefaults defaults({folder()});
    for (const char* key : {"AdaptiveScaler.default.B", "BriskenVizShuffle",
                            "AdaptiveScaler.default.A", "AdaptiveScaler.other.A", "Adaptive"})
        ASSERT_TRUE(defaults.setInt(key, 1));
    EXPECT_EQ(defaults.keys("AdaptiveScaler.default."),
              (std::vector<std::string>{"AdaptiveScaler.default.A", "AdaptiveScaler.default.B"}));
    EXPECT_EQ(defaults.keys("AdaptiveScaler."),
              (std::vector<std::string>{"AdaptiveScaler.default.A", "AdaptiveScaler.default.B",
                                        "AdaptiveScaler.other.A"}));
    EXPECT_EQ(defaults.keys("Zzz"), std::vector<std::string>{});
    EXPECT_EQ(defaults.keys().size(), 5u);
}

// Every write is announced with its key, an unchanged value and a remove too; a write that
// could not reach the disk is not.
TEST_F(UserDefaultsFile, EveryWriteIsAnnouncedWithItsKey) {
    vorlind::UserDefaults defaults({folder()});
    std::vector<std::string> keys;
    vorlind::ScopedConnection c =
        defaults.changed.connect([&](const std::string& key) { keys.push_back(key); });
    ASSERT_TRUE(defaults.setInt("BriskenVizAdvanceMode", 1));
    ASSERT_TRUE(defaults.setInt("BriskenVizAdvanceMode", 1));
    ASSERT_TRUE(defaults.remove("BriskenVizAdvanceMode"));
    ASSERT_TRUE(defaults.remove("BriskenNeverSet"));
    EXPECT_EQ(keys, (std::vector<std::string>{"BriskenVizAdvanceMode", "BriskenVizAdvanceMode",
                                              "BriskenVizAdvanceMode", "BriskenNeverSet"}));
    // A file that cannot be replaced (a folder stands in its place, which no rename of a file
    // replaces, root or not): the write fails, and nothing is announced.
    vtest::TempDir other;
    const std::string blocked = (other.path() / "Vorlind Music").string();
    std::filesystem::create_directories(blocked + "/UserDefaults.json/inside");
    vorlind::UserDefaults stuck({blocked});
    vorlind::ScopedConnection d =
        stuck.changed.connect([&](const std::string& key) { keys.push_back(key); });
    keys.clear();
    EXPECT_FALSE(stuck.setInt("BriskenVizAdvanceMode", 2));
    EXPECT_TRUE(keys.empty());
    EXPECT_EQ(stuck.getInt("BriskenVizAdvanceMode"), std::nullopt);
}

// Another writer (another process here; the engine in the app) replaced the file: the next
// read sees its value, and the next write keeps its keys.
TEST_F(UserDefaultsFile, WhatAnotherProcessWroteIsReadAndKept) {
    vorlind::UserDefaults defaults({folder()});
    ASSERT_TRUE(defaults.setString("BriskenServerURL", "https://a.example"));
    EXPECT_EQ(defaults.getInt("BriskenCompanionPort"), std::nullopt);
    const std::string script =
        "import json, os, sys\n"
        "p = sys.argv[1]\n"
        "d = json.load(open(p))\n"
        "d['BriskenCompanionPort'] = 32600\n"
        "open(p + '.w', 'w').write(json.dumps(d))\n"
        "os.replace(p + '.w', p)\n";
    const std::string scriptPath = (dir_.path() / "writer.py").string();
    std::ofstream(scriptPath) << script;
    const std::string command = "/usr/bin/python3 '" + scriptPath + "' '" + file() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(defaults.getInt("BriskenCompanionPort"), std::optional<int64_t>(32600));
    ASSERT_TRUE(defaults.setBool("BriskenSweetFades", true));
    const json doc = onDisk();
    EXPECT_EQ(doc["BriskenCompanionPort"], json(32600));
    EXPECT_EQ(doc["BriskenServerURL"], json("https://a.example"));
    EXPECT_EQ(doc["BriskenSweetFades"], json(true));
}

// Writers in two objects (two processes' worth) on two threads and a reader of the raw file:
// the reader only ever finds a whole JSON object, and no write is lost.
TEST_F(UserDefaultsFile, ConcurrentWritersLoseNothingAndReadersNeverSeeAPart) {
    vorlind::UserDefaults a({folder()});
    vorlind::UserDefaults b({folder()});
    ASSERT_TRUE(a.setString("seed", std::string(20000, 'x')));  // a file of some size
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string text = slurpDefaults(file());
            if (text.empty()) continue;  // between open and rename nothing is missing
            const json doc = json::parse(text, nullptr, false);
            if (doc.is_discarded() || !doc.is_object()) ++partial;
            ++reads;
        }
    });
    constexpr int kWrites = 60;
    std::thread writerA([&] {
        for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(a.setInt("a" + std::to_string(i), i));
    });
    std::thread writerB([&] {
        for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(b.setInt("b" + std::to_string(i), i));
    });
    writerA.join();
    writerB.join();
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    EXPECT_GT(reads.load(), 0);
    vorlind::UserDefaults check({folder()});
    EXPECT_EQ(check.keys("a").size(), static_cast<size_t>(kWrites));
    EXPECT_EQ(check.keys("b").size(), static_cast<size_t>(kWrites));
}

// A file that is not a JSON object reads as empty and is kept aside, not overwritten, by the
// first write.
TEST_F(UserDefaultsFile, AnUnreadableFileIsKeptAsideByTheFirstWrite) {
    std::filesystem::create_directories(folder());
    std::ofstream(file()) << "{\"BriskenPlayerName\": \"half";
    vorlind::UserDefaults defaults({folder()});
    EXPECT_EQ(defaults.getString("BriskenPlayerName"), std::nullopt);
    ASSERT_TRUE(defaults.setInt("BriskenPauseFadeMs", 300));
    EXPECT_EQ(slurpDefaults(file() + ".unreadable"), "{\"BriskenPlayerName\": \"half");
    EXPECT_EQ(onDisk(), (json{{"BriskenPauseFadeMs", 300}}));
}

// Without a folder nothing is kept and every write says so.
TEST(UserDefaults, WithoutAFolderNothingIsKept) {
    vorlind::UserDefaults defaults({""});
    EXPECT_FALSE(defaults.setBool("BriskenSweetFades", true));
    EXPECT_FALSE(defaults.contains("BriskenSweetFades"));
    EXPECT_TRUE(defaults.keys().empty());
}

// The folder is the XDG configuration folder of the app, made private.
TEST(UserDefaults, DefaultFolderIsTheAppsXdgConfigFolder) {
    vtest::TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const std::string folder = vorlind::UserDefaults::defaultFolder();
    if (old != nullptr)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(folder, (dir.path() / "Vorlind Music").string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
