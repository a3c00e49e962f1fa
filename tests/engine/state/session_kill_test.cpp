#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "engine/state/app_state_cache.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

// Starts the saver on `dir` and waits (bounded) for its first save; its pid, -1 on failure.
pid_t startSaver(const std::string& dir) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string program = SESSION_SAVER_CHILD;
    std::string folder = dir;
    char* argv[] = {program.data(), folder.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return -1;
    }
    char buf[8];
    const ssize_t got = ::read(fds[0], buf, sizeof buf);  // blocks until "saved" or exit
    ::close(fds[0]);
    if (got <= 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

}  // namespace

// A saver killed at any moment leaves the last whole version it wrote: the file always
// parses, and it is one of the versions the saver produced.
TEST(SessionKill, KilledSaverNeverLeavesACorruptSession) {
    vtest::TempDir dir;
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 20000);
    long lastPosition = 0;
    int advanced = 0;
    // Forty kills at random moments over the saver's first 20 ms cover kills before, during
    // and after a write; a fixed count keeps the test the same on a fast and a slow machine.
    for (int round = 0; round < 40; ++round) {
        const pid_t pid = startSaver(dir.path().string());
        ASSERT_GT(pid, 0) << "round " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself, status " << status;

        player::AppStateCache state(dir.path().string());
        player::SessionState s;
        ASSERT_TRUE(state.loadSession(s)) << "round " << round;
        const long n = s.positionMs;
        ASSERT_GE(n, 1);
        EXPECT_EQ(s.currentIndex, static_cast<std::uint64_t>(n % 1000));
        EXPECT_EQ(s.savedAt, 1700000000 + n);
        EXPECT_EQ(s.track.key, "/library/metadata/" + std::to_string(n));
        EXPECT_EQ(s.track.title, "Version " + std::to_string(n) + " " + std::string(20000, 'x'));
        EXPECT_EQ(s.serverUrl, "https://10-0-0-1.abc.plex.direct:32400");
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            EXPECT_EQ(e.path().filename().string().find("session.json.tmp"), std::string::npos)
                << "an interrupted write was left behind";
        }
        if (n != lastPosition) ++advanced;
        lastPosition = n;
    }
    EXPECT_GT(advanced, 0);
}
