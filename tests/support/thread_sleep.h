#pragma once

#include <sys/syscall.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Whether a thread of this process sleeps with no time limit: a thread that waits only for
// work or a wake-up, and would never wake by itself, is blocked in a futex wait or an epoll
// wait without a timeout. Read from /proc/self/task/TID/syscall ("NR ARG1 ... ARG6 SP PC"
// while blocked in a call, "running" otherwise), so it sees what the kernel sees and needs
// no clock. A thread may be caught between two waits: ask through vtest::eventually.
namespace vtest {

// The threads named `name`, each as the fields of its syscall file.
inline std::vector<std::vector<std::string>> blockedCallsOf(const std::string& name) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream in(task.path() / "syscall");
        std::vector<std::string> fields;
        for (std::string field; in >> field;) fields.push_back(field);
        calls.push_back(std::move(fields));
    }
    return calls;
}

// A futex wait with a null timeout, or an epoll wait with a timeout of -1.
inline bool sleepsWithoutTimeLimit(const std::vector<std::string>& call) {
    if (call.size() < 7) return false;
    long nr = -1;
    std::istringstream(call[0]) >> nr;
    if (nr == SYS_futex) {
        unsigned long op = 0;
        std::istringstream(call[2]) >> std::hex >> op;
        const unsigned long cmd = op & 0x7f;  // without FUTEX_PRIVATE_FLAG / CLOCK_REALTIME
        const bool isWait = cmd == 0 /* FUTEX_WAIT */ || cmd == 9 /* FUTEX_WAIT_BITSET */;
        return isWait && call[4] == "0x0";
    }
    // The timeout is an int: the register's upper half may or may not carry its sign.
    const bool noTimeout = call[4] == "0xffffffff" || call[4] == "0xffffffffffffffff";
#ifdef SYS_epoll_wait
    if (nr == SYS_epoll_wait) return noTimeout;
#endif
    if (nr == SYS_epoll_pwait) return noTimeout;
    return false;
}

// Every thread named `name` (at least one) sleeps with no time limit.
inline bool allSleepWithoutTimeLimit(const std::string& name) {
    const auto calls = blockedCallsOf(name);
    if (calls.empty()) return false;
    for (const auto& call : calls)
        if (!sleepsWithoutTimeLimit(call)) return false;
    return true;
}

}  // namespace vtest
