#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vtest {

// Network namespaces on one switch (a bridge in a namespace of its own), each joined to it
// by a veth pair whose names the address filter keeps: multicast, the mesh ports and the
// live stream stay inside them. Needs root; ok() says whether they were made.
class SwitchedNamespaces {
public:
    // Namespace i gets the address subnet + (i + 1), as in "10.78.0." → 10.78.0.1. Every
    // name made (namespaces and links) begins with `prefix`.
    SwitchedNamespaces(int count, const std::string& subnet, const std::string& prefix = "q") {
        const std::string tag = std::to_string(::getpid());
        sw_ = prefix + "sw" + tag;
        std::string script = "set -e; ip netns add " + sw_ + "; ip -n " + sw_ +
                             " link add qbr type bridge mcast_snooping 0; ip -n " + sw_ +
                             " link set qbr up";
        for (int i = 0; i < count; ++i) {
            const std::string letter(1, static_cast<char>('a' + i));
            const std::string inner = prefix + "n" + tag + letter,
                              outer = prefix + "s" + tag + letter;
            names_.push_back(inner);
            addresses_.push_back(subnet + std::to_string(i + 1));
            script += "; ip netns add " + inner + "; ip link add " + inner + " netns " + inner +
                      " type veth peer name " + outer + " netns " + sw_ + "; ip -n " + sw_ +
                      " link set " + outer + " master qbr up; ip -n " + inner + " addr add " +
                      addresses_.back() + "/24 dev " + inner + "; ip -n " + inner + " link set " +
                      inner + " up; ip -n " + inner + " link set lo up; ip -n " + inner +
                      " route add default dev " + inner;
        }
        ok_ = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    ~SwitchedNamespaces() {
        std::string script = "ip netns del " + sw_ + " >/dev/null 2>&1";
        for (const auto& name : names_) script += "; ip netns del " + name + " >/dev/null 2>&1";
        std::system(script.c_str());
    }
    SwitchedNamespaces(const SwitchedNamespaces&) = delete;
    SwitchedNamespaces& operator=(const SwitchedNamespaces&) = delete;

    bool ok() const { return ok_; }
    const std::string& name(int i) const { return names_[i]; }
    const std::string& address(int i) const { return addresses_[i]; }

private:
    std::string sw_;
    std::vector<std::string> names_;
    std::vector<std::string> addresses_;
    bool ok_ = false;
};

}  // namespace vtest
