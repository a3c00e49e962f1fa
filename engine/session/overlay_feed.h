#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace player {

class AppStateCache;
class LiveMediaFetcher;
class OvraReceiver;

// The now-playing overlay's artwork and seekprint of a track a remote sender streams here:
// the first tick while a receiver exists makes the media fetcher, every tick hands it the
// receiver's track, and the host takes what the fetcher found.
//
// Threads: the host's poll thread calls everything; the fetcher's lookups run inside the
// tick, with no lock of the session held across them (they may wait for the loop). `mutex_`
// guards the fetcher pointer and the taken artwork.
class OverlayFeed {
public:
    struct Sources {
        std::function<std::shared_ptr<OvraReceiver>()> receiver;
        // Addresses and tokens of the sender's server and companion (empty: unknown).
        std::function<std::string(const std::string& machineId)> serverUrlFor;
        std::function<std::string(const std::string& machineId)> tokenFor;
        std::function<std::string(const std::string& uuid)> companionUrlFor;
        // The artwork and loudness caches' owner, asked when the fetcher is made (null: none).
        std::function<AppStateCache*()> cache;
    };

    explicit OverlayFeed(Sources sources);
    ~OverlayFeed();
    OverlayFeed(const OverlayFeed&) = delete;
    OverlayFeed& operator=(const OverlayFeed&) = delete;

    void tick();
    // RGBA8 pixels owned by the feed until the next take; null when nothing new.
    const void* takeArt(int& width, int& height);
    void reofferArt();
    int takeSeekprint(float* dst, int capacity);

private:
    const Sources sources_;
    std::mutex mutex_;
    std::shared_ptr<LiveMediaFetcher> fetcher_;  // mutex_
    std::vector<uint8_t> art_;                   // mutex_
};

}  // namespace player
