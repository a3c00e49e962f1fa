#include "tests/engine/companion/companion_test_support.h"

#include <sys/wait.h>

#include <cstdlib>

namespace ctest {

namespace {

std::string command(const std::vector<std::string>& args) {
    const char* source = std::getenv("VORLIND_SOURCE_DIR");
    std::string cmd = std::string("/usr/bin/python3 ") + (source != nullptr ? source : ".") +
                      "/tests/engine/companion/companion_client.py";
    for (const auto& a : args) cmd += " '" + a + "'";
    return cmd + " 2>&1";
}

}  // namespace

PythonClient::PythonClient(const std::vector<std::string>& args)
    : pipe_(::popen(command(args).c_str(), "r")) {}

PythonClient::~PythonClient() { wait(); }

bool PythonClient::readLine(std::string& line) {
    line.clear();
    if (pipe_ == nullptr) return false;
    int c;
    while ((c = std::fgetc(pipe_)) != EOF) {
        if (c == '\n') return true;
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

int PythonClient::wait() {
    if (pipe_ == nullptr) return -1;
    const int status = ::pclose(pipe_);
    pipe_ = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runClient(const std::vector<std::string>& args, std::string& output) {
    PythonClient client(args);
    output.clear();
    std::string line;
    while (client.readLine(line)) output += line + "\n";
    return client.wait();
}

}  // namespace ctest

#include "engine/foundation/logger.h"
#include "tests/support/temp_dir.h"

namespace ctest {

namespace {
vtest::TempDir& logDir() {
    static vtest::TempDir dir;
    return dir;
}
}  // namespace

LogLines::LogLines() {
    auto& logger = AudioLogger::getInstance();
    logger.setLogDirectory(logDir().path().c_str());
    logger.init();
    logger.setLogCallback([this](const AudioLogger::LogMessage& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(std::string(m.tag) + ": " + m.text);
    });
}

LogLines::~LogLines() {
    AudioLogger::getInstance().deinit();
    AudioLogger::getInstance().setLogCallback(nullptr);
}

bool LogLines::contains(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) return true;
    return false;
}

std::size_t LogLines::count(const std::string& fragment) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_)
        if (l.find(fragment) != std::string::npos) ++n;
    return n;
}

}  // namespace ctest
