#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ctest {

// A Python controller script of this folder running as a child process; lines of its output
// are read in order, each read blocking until the line is there or the script ended.
class PythonClient {
public:
    explicit PythonClient(const std::vector<std::string>& args);
    ~PythonClient();
    PythonClient(const PythonClient&) = delete;
    PythonClient& operator=(const PythonClient&) = delete;

    // The next output line without its newline; false at the end of the output.
    bool readLine(std::string& line);
    // Waits for the script to end; its exit status, -1 when it did not exit normally.
    int wait();

private:
    FILE* pipe_ = nullptr;
};

// Runs the script to its end; exit status and all output.
int runClient(const std::vector<std::string>& args, std::string& output);

}  // namespace ctest

#include <mutex>

namespace ctest {

// Collects log lines while it lives; reading does not stop the logger, so it can be polled.
class LogLines {
public:
    LogLines();
    ~LogLines();
    bool contains(const std::string& fragment);
    std::size_t count(const std::string& fragment);

private:
    std::string dir_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace ctest
