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
        tag_ = tag;
        prefix_ = prefix;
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
        // The link filters run in the switch's namespace: they go with it (by their ids).
        std::string script = "for p in $(ip netns pids " + sw_ +
                             " 2>/dev/null); do kill $p 2>/dev/null; done; ip netns del " + sw_ +
                             " >/dev/null 2>&1";
        for (const auto& name : names_) script += "; ip netns del " + name + " >/dev/null 2>&1";
        std::system(script.c_str());
    }
    SwitchedNamespaces(const SwitchedNamespaces&) = delete;
    SwitchedNamespaces& operator=(const SwitchedNamespaces&) = delete;

    bool ok() const { return ok_; }

    // Delays namespace i's link both ways by `delay` ("MS" or "MS+JITTER", wirefilter's -d),
    // between two taps on a hub of vde_switch in the switch's namespace (this kernel has no
    // netem). `dir` holds the switch's socket and the filters' logs.
    bool delayLink(int i, const std::string& delay, const std::string& dir) {
        const std::string letter(1, static_cast<char>('a' + i));
        const std::string outer = prefix_ + "s" + tag_ + letter, ta = "ta" + letter,
                          tb = "tb" + letter, br = "qb" + letter, in = "ip netns exec " + sw_ + " ";
        const std::string script =
            "set -e; ip -n " + sw_ + " tuntap add " + ta + " mode tap; ip -n " + sw_ +
            " tuntap add " + tb + " mode tap; ip -n " + sw_ + " link add " + br +
            " type bridge; ip -n " + sw_ + " link set " + outer + " nomaster; ip -n " + sw_ +
            " link set " + outer + " master " + br + "; ip -n " + sw_ + " link set " + ta +
            " master " + br + "; ip -n " + sw_ + " link set " + tb + " master qbr; for l in " + ta +
            " " + tb + " " + br + "; do ip -n " + sw_ + " link set $l up; done; " + in +
            "vde_switch --daemon --hub --tap " + ta + " --sock " + dir + "/vde" + letter +
            " </dev/null >" + dir + "/vde" + letter + ".log 2>&1; " + in +
            "setsid -f sh -c 'sleep infinity | wirefilter -v " + dir + "/vde" + letter + ":tap://" +
            tb + " -d " + delay + "' </dev/null >" + dir + "/wirefilter" + letter + ".log 2>&1";
        return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }

    // Drops `permille` of the UDP datagrams that reach namespace i (nftables).
    bool dropIncomingUdp(int i, int permille) {
        const std::string in = "ip netns exec " + names_[i] + " nft ";
        const std::string script =
            "set -e; " + in + "add table inet vloss; " + in +
            "'add chain inet vloss in { type filter hook input priority 0; }'; " + in +
            "add rule inet vloss in meta l4proto udp numgen random mod 1000 '<' " +
            std::to_string(permille) + " drop";
        return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
    }
    const std::string& name(int i) const { return names_[i]; }
    const std::string& address(int i) const { return addresses_[i]; }

private:
    std::string sw_, tag_, prefix_;
    std::vector<std::string> names_;
    std::vector<std::string> addresses_;
    bool ok_ = false;
};

}  // namespace vtest
