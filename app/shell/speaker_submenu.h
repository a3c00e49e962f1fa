#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/models/mesh_speaker.h"
#include "app/shell/menu_model.h"

namespace vorlind {

class AudioEngine;
class Timer;
class Timers;

// The "Speakers" submenu: the mesh's speakers with a check mark on this player's sinks and
// a volume on each of those; a click adds the speaker to the sinks or takes it out. Rows are
// read afresh at every opening and 0.15 s after each toggle; nothing listens for mesh
// changes in between. The engine answers from its loop, so the list is read on a work queue
// and the rows follow when it is in: an opening never waits for a busy engine.
//
// Threads: main thread.
class SpeakerSubmenu final : public std::enable_shared_from_this<SpeakerSubmenu> {
public:
    static constexpr const char* kNoSpeakers = "No speakers found";
    // Signed out there is no engine to ask: the one row says so.
    static constexpr const char* kSignedOut = "Sign in to find speakers";

    // `timers` outlives the submenu.
    static std::shared_ptr<SpeakerSubmenu> create(Timers& timers);
    explicit SpeakerSubmenu(Timers& timers);

    std::shared_ptr<Menu> menu() const { return menu_; }
    std::weak_ptr<AudioEngine> engine;

    void refresh();
    // What a row's click does.
    void toggleSpeaker(const std::string& uuid);
    // The rows of this list of speakers.
    void show(const std::vector<MeshSpeaker>& speakers);
    // Whether a refresh is scheduled after a toggle.
    bool refreshPending() const { return pending_ != nullptr; }

private:
    // One disabled row saying why the submenu lists no speakers.
    void showOnly(const char* id, const char* why);
    void showSignedOut();

    Timers& timers_;
    const std::shared_ptr<Menu> menu_;
    std::unique_ptr<Timer> pending_;
    bool reading_ = false;
    bool readAgain_ = false;
};

}  // namespace vorlind
