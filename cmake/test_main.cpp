// The main of the merged test binaries (one per test folder). Each CTest entry runs the
// binary with --vorlind_sources=<file>[,<file>...] (paths from the repository root) and so
// runs only the tests defined in those files; gtest's own flags (--gtest_filter, the death
// tests' re-runs) still narrow that selection further. Without the flag every test runs.
//
// A run that outlives most of its CTest time-out is taken to hang: shortly before CTest
// would kill it, gdb writes every thread's stack to a report in $VORLIND_HANG_DIR, and the
// run ends as a failure. scripts/test.sh prints a digest of the reports after its stages,
// so a hang on a machine that only shows the end of the log still says where it stood.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char kSourcesFlag[] = "--vorlind_sources=";

std::vector<std::string> splitSources(const char* list) {
    std::vector<std::string> out;
    std::string current;
    for (const char* p = list; *p != '\0'; ++p) {
        if (*p == ',') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += *p;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// The compiler may see a source by an absolute path or, under ccache's base_dir, by a
// relative one; both end in the path from the repository root.
bool definedIn(const char* file, const std::vector<std::string>& sources) {
    const std::string path = file == nullptr ? "" : file;
    for (const std::string& source : sources) {
        if (path == source) return true;
        if (path.size() > source.size() &&
            path.compare(path.size() - source.size(), source.size(), source) == 0 &&
            path[path.size() - source.size() - 1] == '/')
            return true;
    }
    return false;
}

// Waits for the run to end; past its deadline it has gdb report the stacks and ends the run.
// The test that runs is told by gtest's events on the main thread.
class HangWatch : public testing::EmptyTestEventListener {
public:
    explicit HangWatch(const char* program) : program_(program) {
        const char* timeout = std::getenv("VORLIND_TEST_TIMEOUT");
        const char* dir = std::getenv("VORLIND_HANG_DIR");
        const int seconds = timeout ? std::atoi(timeout) : 0;
        if (seconds <= 0 || dir == nullptr || dir[0] == '\0') return;
        dir_ = dir;
        // gdb needs the time before CTest's kill to attach and walk every thread.
        const int margin = std::max(20, seconds / 10);
        if (seconds <= margin) return;
        thread_ = std::thread([this, wait = std::chrono::seconds(seconds - margin)] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (ended_.wait_for(lock, wait, [this] { return done_; })) return;
            const std::string test = test_;
            lock.unlock();
            report(test);
        });
    }
    ~HangWatch() override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        test_ = std::string(info.test_suite_name()) + "." + info.name();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        test_ = std::string("(after ") + info.test_suite_name() + "." + info.name() + ")";
    }

private:
    void report(const std::string& test) {
        const size_t parent = dir_.rfind('/');
        if (parent != std::string::npos && parent > 0) mkdir(dir_.substr(0, parent).c_str(), 0755);
        mkdir(dir_.c_str(), 0755);
        const std::string path = dir_ + "/" + std::to_string(getpid()) + ".txt";
        std::fprintf(stderr, "\nhang: %s still runs near its time-out; stacks in %s\n",
                     test.c_str(), path.c_str());
        std::fflush(stderr);
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "binary %s\ntest %s\n", program_, test.c_str());
            std::fclose(f);
        }
        // Kernels that restrict ptrace to ancestors let a child of this process attach only
        // when it is told so.
        prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
        const std::string pid = std::to_string(getpid());
        const pid_t child = fork();
        if (child == 0) {
            const int out = open(path.c_str(), O_WRONLY | O_APPEND);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execlp("gdb", "gdb", "-nx", "-batch", "-p", pid.c_str(), "-ex", "set pagination off",
                   "-ex", "thread apply all bt", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (child > 0) {
            for (int i = 0; i < 600; ++i) {
                if (waitpid(child, nullptr, WNOHANG) == child) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        _exit(124);
    }

    const char* program_;
    std::string dir_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::string test_ = "(before the first test)";
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sources;
    bool selected = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kSourcesFlag, sizeof(kSourcesFlag) - 1) == 0) {
            sources = splitSources(argv[i] + sizeof(kSourcesFlag) - 1);
            selected = true;
        }
    }
    testing::InitGoogleMock(&argc, argv);
    if (selected) {
        // Tests of the binary's other files are excluded by name; the negative part of a
        // filter intersects with whatever positive part was asked for.
        std::string excluded;
        int own = 0;
        const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
        for (int s = 0; s < unit.total_test_suite_count(); ++s) {
            const testing::TestSuite* suite = unit.GetTestSuite(s);
            for (int t = 0; t < suite->total_test_count(); ++t) {
                const testing::TestInfo* info = suite->GetTestInfo(t);
                if (definedIn(info->file(), sources)) {
                    ++own;
                    continue;
                }
                if (!excluded.empty()) excluded += ':';
                excluded += std::string(info->test_suite_name()) + "." + info->name();
            }
        }
        // A selection that matches nothing is a wrong path, not a passing run.
        if (own == 0) {
            std::fprintf(stderr, "no test is defined in the files of --vorlind_sources\n");
            return 1;
        }
        if (!excluded.empty()) {
            std::string filter = GTEST_FLAG_GET(filter);
            if (filter.empty()) filter = "*";
            filter += filter.find('-') == std::string::npos ? "-" : ":";
            filter += excluded;
            GTEST_FLAG_SET(filter, filter);
        }
    }
    // gtest owns its listeners and deletes them at exit, also when a test ends the process.
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatch(argv[0]));
    return RUN_ALL_TESTS();
}
