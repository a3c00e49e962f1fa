#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace player {

// What the Plex server client needs from the account's device registry: a server's
// recorded address and access token, its service flag, whether the chosen connection is
// local, the connection choice (blocking or asynchronous), forgetting a dead connection,
// and the default music section kept with the device. Every call names the server by
// the machine id the registry knows it under.
//
// Threads: implementations lock their own state; every member may be called from any
// thread. findBestConnection blocks and is never called on the HTTP loop's thread;
// findBestConnectionAsync delivers its result on a thread of the registry's choosing (at
// once, on the calling thread, when an address is already recorded).
class PlexBrowserRegistry {
public:
    using ConnectionCallback = std::function<void(const std::string& baseUrl)>;

    virtual ~PlexBrowserRegistry() = default;

    virtual std::string resolvedUri(const std::string& machineId) const = 0;
    virtual std::string accessToken(const std::string& machineId) const = 0;
    virtual bool isService(const std::string& machineId) const = 0;
    virtual bool isConnectionLocal(const std::string& machineId) const = 0;
    // The best working base address (empty when none answered within budgetMs); records it.
    virtual std::string findBestConnection(const std::string& machineId, uint32_t budgetMs) = 0;
    virtual void findBestConnectionAsync(const std::string& machineId, uint32_t budgetMs,
                                         ConnectionCallback done) = 0;
    virtual void resetConnection(const std::string& machineId) = 0;
    virtual std::string defaultMusicSectionKey(const std::string& machineId) const = 0;
    virtual void setDefaultMusicSectionKey(const std::string& machineId,
                                           const std::string& key) = 0;
};

// The registry interface over any registry type with the same operations (the account's
// device registry): forwards every call, owns nothing. Its threads are the registry's.
template <class Registry>
class PlexBrowserRegistryOf : public PlexBrowserRegistry {
public:
    explicit PlexBrowserRegistryOf(Registry& registry) : registry_(registry) {}

    std::string resolvedUri(const std::string& id) const override {
        return registry_.resolvedUri(id);
    }
    std::string accessToken(const std::string& id) const override {
        return registry_.accessToken(id);
    }
    bool isService(const std::string& id) const override { return registry_.isService(id); }
    bool isConnectionLocal(const std::string& id) const override {
        return registry_.isConnectionLocal(id);
    }
    std::string findBestConnection(const std::string& id, uint32_t budgetMs) override {
        return registry_.findBestConnection(id, budgetMs);
    }
    void findBestConnectionAsync(const std::string& id, uint32_t budgetMs,
                                 ConnectionCallback done) override {
        registry_.findBestConnectionAsync(id, budgetMs,
                                          [done = std::move(done)](std::string uri) { done(uri); });
    }
    void resetConnection(const std::string& id) override { registry_.resetConnection(id); }
    std::string defaultMusicSectionKey(const std::string& id) const override {
        return registry_.defaultMusicSectionKey(id);
    }
    void setDefaultMusicSectionKey(const std::string& id, const std::string& key) override {
        registry_.setDefaultMusicSectionKey(id, key);
    }

private:
    Registry& registry_;
};

}  // namespace player
