#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

extern char** environ;

using nlohmann::json;

namespace {

constexpr const char* kMachine = "m-flat";

// Three 20 s FLAC tracks of album 20000.
json library() {
    json tracks = json::object();
    for (int i = 0; i < 3; ++i)
        tracks[std::to_string(6001 + i)] = {{"title", "Track " + std::to_string(i)},
                                            {"album", "20000"},
                                            {"index", i + 1},
                                            {"codec", "flac"},
                                            {"freq", 330 + 110 * i},
                                            {"duration_s", 20},
                                            {"bitrate", 300}};
    return {{"replace", true}, {"tracks", tracks}};
}

// Runs the program with `env` added to this process's environment; its exit status.
int run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) envText.emplace_back(*e);
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The C host signs in, discovers the stand-in's server, connects to it and plays an album from it
// on the virtual device, pauses until the device is let go, goes on, skips, and a second engine
// restores what the first saved.
TEST(FlatCHost, DrivesTheEngineAgainstTheStandIns) {
    vtest::Standin standin(vtest::Standin::withModules({"plex_account.py", "plex_server.py"}));
    ASSERT_TRUE(standin.running());
    const json port = standin.post(
        "/plex/listen", {{"mode", "working"}, {"machineIdentifier", kMachine}, {"name", "Flat"}});
    ASSERT_TRUE(port.is_object());
    const json server = {
        {"name", "Flat"},
        {"clientIdentifier", kMachine},
        {"provides", "server"},
        {"accessToken", "srv-flat"},
        {"owned", true},
        {"connections",
         json::array({{{"uri", "http://127.0.0.1:" + std::to_string(port["port"].get<int>())},
                       {"local", true},
                       {"relay", false}}})}};
    ASSERT_TRUE(standin
                    .post("/plex/account", {{"reset", true},
                                            {"token_after_checks", 1},
                                            {"resources", json::array({server})}})
                    .is_object());
    ASSERT_TRUE(standin.post("/plex/library", library()).is_object());

    vtest::TempDir home;
    const auto config = home.path() / "config";
    std::filesystem::create_directories(config / "Vorlind Music");
    // The saved output device: the virtual one, which clocks itself.
    std::ofstream(config / "Vorlind Music" / "preferences.json")
        << json{{"audio", {{"outputDeviceUid", "virtual:default"}}}}.dump();
    const std::string wav = home.file("capture.wav");
    const int status =
        run({VORLIND_FLAT_C_HOST, standin.url(""), kMachine, "20000", wav},
            {"XDG_CONFIG_HOME=" + config.string(), "XDG_CACHE_HOME=" + home.file("cache"),
             "XDG_STATE_HOME=" + home.file("state"), "VORLIND_VIRTUAL_OUTPUT_WAV=" + wav});
    EXPECT_EQ(status, 0);
}

}  // namespace
