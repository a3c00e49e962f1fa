#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/models/art_image.h"
#include "app/seam/published.h"

namespace vorlind {

class ImageLoader;

// What the status menu's now-playing panel shows: the track's title and subtitle, the play
// or pause symbol, and its album-art thumbnail, with the panel's three button callbacks.
// The status menu writes it; the panel's widgets follow its published values.
//
// Threads: main thread (the art download completes there too).
class NowPlayingState final : public ObservableObject,
                              public std::enable_shared_from_this<NowPlayingState> {
public:
    explicit NowPlayingState(std::shared_ptr<ImageLoader> loader);

    Published<std::string> title{*this, "Not Playing"};
    Published<std::string> subtitle{*this, ""};
    Published<bool> isPlaying{*this, false};
    Published<ArtImageRef> artImage{*this, nullptr};

    std::function<void()> onPlayPause;
    std::function<void()> onNext;
    std::function<void()> onPrevious;

    // The art URL last handed to loadArt (the status menu compares it).
    std::optional<std::string> lastArtURL;

    // Replaces the thumbnail with the picture at `url`: none shows the placeholder at once;
    // a new address keeps the old picture until the new one has arrived. A later call
    // supersedes an earlier download: what an older one brings is dropped.
    void loadArt(const std::optional<std::string>& url, const std::string& serverURL,
                 const std::string& authToken);

    // The panel's buttons.
    void pressPrevious();
    void pressPlayPause();  // flips the symbol at once, then calls back
    void pressNext();

private:
    const std::shared_ptr<ImageLoader> loader_;
    uint64_t artGeneration_ = 0;
};

}  // namespace vorlind
