/*
 * Holds what the now-playing panel shows and passes its button presses to callbacks, which may be
 * unset. Art arrives asynchronously, and a counter decides which download may still set the
 * picture.
 */
#include "app/shell/now_playing_state.h"

#include "app/shell/image_loader.h"
#include "app/shell/menu_rules.h"

namespace vorlind {

NowPlayingState::NowPlayingState(std::shared_ptr<ImageLoader> loader)
    : loader_(std::move(loader)) {}

void NowPlayingState::loadArt(const std::optional<std::string>& url, const std::string& serverURL,
                              const std::string& authToken) {
    // Counted up even when there is no URL, so a download still under way cannot bring the old
    // picture back over the placeholder.
    const uint64_t generation = ++artGeneration_;
    if (!url) {
        artImage = nullptr;
        return;
    }
    if (!loader_) return;
    std::weak_ptr<NowPlayingState> weak = weak_from_this();
    loader_->load(menu_rules::panelArtRequestURL(*url, serverURL, authToken),
                  [weak, generation](LoadedImage loaded) {
                      auto self = weak.lock();
                      if (!self || generation != self->artGeneration_) return;
                      self->artImage = loaded.image;
                  });
}

void NowPlayingState::pressPrevious() {
    if (onPrevious) onPrevious();
}

void NowPlayingState::pressPlayPause() {
    // Flipped before the callback, which therefore already sees the new value.
    isPlaying = !isPlaying.get();
    if (onPlayPause) onPlayPause();
}

void NowPlayingState::pressNext() {
    if (onNext) onNext();
}

}  // namespace vorlind
