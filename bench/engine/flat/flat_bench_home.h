#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/flat/brisken_flat.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

// What the flat-interface benchmarks set up before they make an engine: one Plex server of
// the stand-in's on the account, and a home of the benchmark's own that plays on the virtual
// device. Called on the benchmark's thread before any engine exists.
namespace flatbench {

// The stand-in serves one working server under `machine` and lists it, alone, on the account.
inline bool serveOneServer(vtest::Standin& standin, const std::string& machine,
                           const std::string& name, const std::string& accessToken) {
    using nlohmann::json;
    const json port = standin.post(
        "/plex/listen", {{"mode", "working"}, {"machineIdentifier", machine}, {"name", name}});
    if (!port.is_object()) return false;
    const json server = {
        {"name", name},
        {"clientIdentifier", machine},
        {"provides", "server"},
        {"accessToken", accessToken},
        {"owned", true},
        {"connections",
         json::array({{{"uri", "http://127.0.0.1:" + std::to_string(port["port"].get<int>())},
                       {"local", true},
                       {"relay", false}}})}};
    return !standin.post("/plex/account", {{"reset", true}, {"resources", json::array({server})}})
                .is_discarded();
}

// The engine's folders under `home`, its output the virtual device, its account service the
// stand-in.
inline void useHome(const vtest::TempDir& home, vtest::Standin& standin) {
    const auto config = home.path() / "config";
    std::filesystem::create_directories(config / "Vorlind Music");
    std::ofstream(config / "Vorlind Music" / "preferences.json")
        << nlohmann::json{{"audio", {{"outputDeviceUid", "virtual:default"}}}}.dump();
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", home.file("cache").c_str(), 1);
    ::setenv("XDG_STATE_HOME", home.file("state").c_str(), 1);
    const std::string origin = standin.url("");
    brisken_set_account_service(origin.c_str(), origin.c_str());
}

}  // namespace flatbench
