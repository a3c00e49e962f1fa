#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/plex/plex_device_manager.h"
#include "engine/plex/plex_media_browser.h"
#include "tests/engine/plex/plex_device_test_support.h"
#include "tests/engine/session/session_fixture.h"
#include "tests/support/standin.h"

namespace stest {

// The stand-in as the account service and as every server of the account: the account
// module, then the media server's routes on every port.
struct AccountStandin {
    vtest::Standin standin{vtest::Standin::withModules({"plex_account.py", "plex_server.py"})};

    bool running() const { return standin.running(); }
    std::string base() const { return standin.url(""); }
    bool account(const nlohmann::json& settings) {
        return standin.post("/plex/account", settings).is_object();
    }
    // One more port answering as `machineId` ("working"), or "refused".
    int listen(const std::string& mode, const std::string& machineId = "") {
        const auto reply =
            standin.post("/plex/listen",
                         {{"mode", mode}, {"machineIdentifier", machineId}, {"name", machineId}});
        return reply.is_object() ? reply.value("port", 0) : 0;
    }
    int count(const std::string& path) {
        int n = 0;
        for (const auto& e : standin.requestLog()) n += e.value("path", "") == path ? 1 : 0;
        return n;
    }
};

// One resource of the stand-in's account list: a device with loopback connections.
inline nlohmann::json plexResource(const std::string& id, bool owned, const std::vector<int>& ports,
                                   const std::string& provides = "server",
                                   const std::string& name = "") {
    nlohmann::json connections = nlohmann::json::array();
    for (int port : ports)
        connections.push_back(
            {{"uri", vtest::PlexAccountStandin::portUri(port)}, {"local", true}, {"relay", false}});
    return {{"name", name.empty() ? id : name},
            {"clientIdentifier", id},
            {"provides", provides},
            {"accessToken", "tok-" + id},
            {"owned", owned},
            {"sourceTitle", owned ? "" : "friend"},
            {"connections", connections}};
}

// An engine signed in to the stand-in's account service, with the account's real device
// registry on an HTTP loop of its own (made on first need, as the engine does). Servers
// named in `fixedBrowsers` are served by those clients; others are looked up in the
// registry.
struct RegistryEngine : TestEngine {
    explicit RegistryEngine(std::string accountBase) : accountBase_(std::move(accountBase)) {}
    ~RegistryEngine() override {
        http.runOnLoop([&] { registry_.reset(); });
    }

    std::string accountToken() const override { return signedIn.load() ? "tok-account" : ""; }
    Identity identity() const override {
        Identity id;
        id.clientIdentifier = "cid-player";
        id.version = "1.2.3";
        return id;
    }
    player::PlexDeviceManager* ensureDeviceManager() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!registry_) {
            player::PlexDeviceManager::Config c;
            c.authToken = "tok-account";
            c.clientIdentifier = "cid-player";
            c.cachePath = configDir_.file("devices.json");
            c.accountBaseUrl = accountBase_;
            c.httpLoop = &http.http();
            registry_ = std::make_unique<player::PlexDeviceManager>(c);
        }
        return registry_.get();
    }
    player::PlexDeviceManager* deviceManager() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return registry_.get();
    }
    platform::HttpEventLoop* sharedHttpLoop() override { return &http.http(); }
    std::shared_ptr<player::PlexMediaBrowser> browserForServer(const std::string& id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = fixedBrowsers.find(id);
        return it == fixedBrowsers.end() ? nullptr : it->second;
    }

    std::atomic<bool> signedIn{true};
    vtest::SharedHttpLoop http;
    std::map<std::string, std::shared_ptr<player::PlexMediaBrowser>> fixedBrowsers;

private:
    std::string accountBase_;
    std::mutex mutex_;
    std::unique_ptr<player::PlexDeviceManager> registry_;
};

// A client of one stand-in port, known under `machineId`.
inline std::shared_ptr<player::PlexMediaBrowser> standinBrowser(const std::string& baseUrl,
                                                                const std::string& machineId) {
    player::PlexMediaBrowser::Config bc;
    bc.serverUrl = baseUrl;
    bc.token = "tok-server";
    bc.clientIdentifier = "cid-player";
    bc.version = "1.2.3";
    bc.platform = "Linux";
    auto b = std::make_shared<player::PlexMediaBrowser>(bc, nullptr);
    b->setMachineIdentifier(machineId);
    return b;
}

}  // namespace stest
