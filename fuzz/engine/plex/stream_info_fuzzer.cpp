// A track's metadata reply as resolveStreamUrl reads it, as outside text: parsing never
// crashes, and a download address, when one comes out, is always on this server (its part
// key cannot name another host, climb out of the server's paths and the token goes last).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/plex/plex_media_browser.h"

namespace {

constexpr const char* kBase = "http://fuzz-server:32400";
constexpr const char* kToken = "fuzz-token";

// A client that needs no server: it has an address and a token to build with, and only
// its parser is called, so nothing reaches the network.
player::PlexMediaBrowser& client() {
    static std::shared_ptr<player::PlexMediaBrowser> c = [] {
        player::PlexMediaBrowser::Config config;
        config.serverUrl = kBase;
        config.token = kToken;
        auto b = std::make_shared<player::PlexMediaBrowser>(config, nullptr);
        b->setMachineIdentifier("fuzz-machine");
        return b;
    }();
    return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const player::StreamInfo info = client().parseStreamInfo(text);
    if (info.url.empty()) return 0;
    const std::string base = kBase;
    if (info.url.compare(0, base.size(), base) != 0 || info.url.size() <= base.size() ||
        info.url[base.size()] != '/' || info.url[base.size() + 1] == '/')
        __builtin_trap();
    const std::string path = info.url.substr(base.size(), info.url.find('?') - base.size());
    for (const char c : path) {
        if (c == '@' || c == '#' || c == '\\' || static_cast<unsigned char>(c) <= 0x20)
            __builtin_trap();
    }
    if ((path + "/").find("/../") != std::string::npos ||
        (path + "/").find("/./") != std::string::npos)
        __builtin_trap();
    // Ours is the last parameter, whatever query the server's own key carried.
    const std::string tail = std::string("&X-Plex-Token=") + kToken;
    if (info.url.size() < tail.size() ||
        info.url.compare(info.url.size() - tail.size(), tail.size(), tail) != 0)
        __builtin_trap();
    return 0;
}
