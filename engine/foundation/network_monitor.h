#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "engine/foundation/network_change.h"
#include "engine/foundation/network_interfaces.h"

namespace player {
class EventLoop;
}

namespace platform {

// Tells the monitor that the system's interfaces may have changed. start() and stop() run
// on the engine loop thread (or before the loop runs / after it stopped); `notify` may be
// called from any thread, any number of times, until stop() has returned.
class NetworkChangeSource {
public:
    virtual ~NetworkChangeSource() = default;
    virtual bool start(player::EventLoop& loop, std::function<void()> notify) = 0;
    virtual void stop() = 0;
};

// The system's own source: an rtnetlink socket subscribed to link and IPv4 address changes
// (RTMGRP_LINK, RTMGRP_IPV4_IFADDR), polled on the engine loop.
std::unique_ptr<NetworkChangeSource> createNetlinkChangeSource();

using InterfaceLister = std::function<std::vector<NetworkInterface>()>;

// Watches for network changes, debounced on the engine loop, and tells its subscribers.
// Created on the loop thread or before the loop runs; subscribe, unsubscribe, snapshot and
// notifySocketsInvalidated are called on the loop thread; destroyed there or after the loop
// stopped.
class NetworkMonitor {
public:
    using Callback = std::function<void(const NetworkChangeEvent&)>;

    struct Config {
        InterfaceLister lister;                       // empty: listNetworkInterfaces
        std::unique_ptr<NetworkChangeSource> source;  // empty: createNetlinkChangeSource()
    };

    virtual ~NetworkMonitor() = default;
    // Ids count from 1 and are never reused. A callback may unsubscribe itself or others
    // during delivery.
    virtual std::uint64_t subscribe(Callback callback) = 0;
    virtual void unsubscribe(std::uint64_t id) = 0;
    // The interface list as of creation or the last detected change.
    virtual std::vector<NetworkInterface> snapshot() const = 0;
    // Delivers SocketsInvalidated with the current snapshot, synchronously.
    virtual void notifySocketsInvalidated() = 0;
};

std::unique_ptr<NetworkMonitor> createNetworkMonitor(player::EventLoop& loop);
std::unique_ptr<NetworkMonitor> createNetworkMonitor(player::EventLoop& loop,
                                                     NetworkMonitor::Config config);

}  // namespace platform
