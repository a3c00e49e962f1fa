#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/application_id.h"
#include "app/shell/remote_commands.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vorlind {

// The desktop's media controls through MPRIS: the player is "org.mpris.MediaPlayer2.vorlind"
// on the session bus with the MediaPlayer2 and MediaPlayer2.Player interfaces at
// /org/mpris/MediaPlayer2. The Player's methods become remote commands for the handlers the
// now-playing service added, and its properties (PlaybackStatus, Metadata, Position, the
// Can* flags) show the now-playing entry; Volume reads and sets the player's own volume. A
// change of any but Position is announced with PropertiesChanged, a jump of the position
// with Seeked.
//
// Threads: main thread: the bus delivers its calls on the main context the server was
// started on.
class MprisServer final : public RemoteCommandCenter, public NowPlayingInfoCenter {
public:
    struct Config {
        std::string busName = "org.mpris.MediaPlayer2.vorlind";
        std::string identity = "Vorlind Amp";
        std::string desktopEntry = kApplicationId;
        // Raise and Quit of MediaPlayer2; unset: CanRaise / CanQuit are false.
        std::function<void()> onRaise;
        std::function<void()> onQuit;
    };

    explicit MprisServer(Config config);
    ~MprisServer() override;
    MprisServer(const MprisServer&) = delete;
    MprisServer& operator=(const MprisServer&) = delete;

    // Registers the objects on `connection` (null: the session bus) and asks for the name;
    // false when there is no bus.
    bool start(GDBusConnection* connection = nullptr);

    // ---- RemoteCommandCenter ----
    void setEnabled(RemoteCommand command, bool enabled) override;
    void addHandler(RemoteCommand command, Handler handler) override;
    void removeAllHandlers(RemoteCommand command) override;
    void setVolumeControl(VolumeControl control) override;
    // The Volume property: the player's volume, 1 when it is not known.
    double volume() const;

    // ---- NowPlayingInfoCenter ----
    std::optional<NowPlayingInfo> nowPlayingInfo() const override { return info_; }
    void setNowPlayingInfo(std::optional<NowPlayingInfo> info) override;
    void setPlaybackState(NowPlayingPlaybackState state) override;
    NowPlayingPlaybackState playbackState() const override { return state_; }
    void notifySeeked() override;

    // What a command does when it arrives (the bus's method calls come here).
    CommandStatus dispatch(const RemoteCommandEvent& event);
    // Whether the command is enabled and has a handler (the Can* properties).
    bool canRun(RemoteCommand command) const;
    // The track id MPRIS clients see now.
    std::string currentTrackPath() const;

    struct Bus;

    // A property set through the bus (only Volume takes one).
    void writeProperty(const char* name, GVariant* value);

private:
    void announce();

    const Config config_;
    std::unique_ptr<Bus> bus_;
    std::string ownedName_;
    std::map<RemoteCommand, bool> enabled_;
    std::map<RemoteCommand, std::vector<Handler>> handlers_;
    VolumeControl volume_;
    std::optional<NowPlayingInfo> info_;
    NowPlayingPlaybackState state_ = NowPlayingPlaybackState::Stopped;
    uint64_t trackGeneration_ = 0;
    std::optional<NowPlayingInfo> lastTrack_;  // what the generation was counted for
};

}  // namespace vorlind
