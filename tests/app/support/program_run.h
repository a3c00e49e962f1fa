#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// The built command-line player run as a user runs it, for the tests that drive the program
// itself (VORLIND_PLAY_BINARY names it).
namespace vtest {

using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run of the program with its own cache, log folder and output files.
class ProgramRun {
public:
    // `leakCheck` false leaves LeakSanitizer's scan at exit out (it alone takes about half a
    // second), for runs that time how soon the program ends.
    ProgramRun(const std::string& dir, const std::vector<std::string>& args, bool leakCheck = true,
               const char* program = VORLIND_PLAY_BINARY,
               const std::vector<std::string>& extraEnv = {})
        : dir_(dir) {
        out_ = dir + "/stdout.txt";
        err_ = dir + "/stderr.txt";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            if (v.rfind("XDG_", 0) == 0 || v.rfind("HOME=", 0) == 0) continue;
            if (!leakCheck && v.rfind("ASAN_OPTIONS=", 0) == 0) continue;
            env.push_back(v);
        }
        if (!leakCheck) env.push_back("ASAN_OPTIONS=detect_leaks=0");
        env.push_back("HOME=" + dir);
        env.push_back("XDG_CACHE_HOME=" + dir + "/cache");
        env.push_back("XDG_STATE_HOME=" + dir + "/state");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        if (posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ProgramRun() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    // Waits up to `limit` for the program to end; false when it is still running.
    bool waitExit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!exited_) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = status;
                break;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // The exit status, -1 when it ended by a signal.
    int exitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    // Only to a program not yet waited for: its pid may already name another process.
    void terminate() {
        if (!exited_) ::kill(pid_, SIGTERM);
    }

    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }
    std::string log() const {
        // Beside the desktop app's log, in a file of its own.
        return readFile(dir_ + "/state/Vorlind Amp/logs/vorlind-play.log");
    }
    // Waits until `where` (out or log) holds `text`, or the program ends.
    bool waitFor(const std::string& text, bool inLog, std::chrono::seconds limit = 60s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if ((inLog ? log() : out()).find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            if (waitExit(0ms)) return (inLog ? log() : out()).find(text) != std::string::npos;
            std::this_thread::sleep_for(5ms);
        }
    }

private:
    std::string dir_, out_, err_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
};

}  // namespace vtest
