#pragma once

// Starts a benchmark's peer or helper process: args[0] (searched on PATH when it has no
// '/'), this process's environment with `env` added, the standard streams as `actions` set
// them. -1 when it cannot be started.

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

extern char** environ;

namespace vbench {

inline pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const posix_spawn_file_actions_t* actions) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], actions, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

}  // namespace vbench
