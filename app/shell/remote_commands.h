#pragma once

#include <functional>
#include <optional>

#include "app/shell/now_playing_info.h"

namespace vorlind {

// The desktop's media controls as the now-playing service sees them (MPRIS on the session
// bus here): the remote commands that reach the player, and the now-playing entry with its
// playback state that the desktop shows.
enum class RemoteCommand {
    Play,
    Pause,
    TogglePlayPause,
    NextTrack,
    PreviousTrack,
    ChangePlaybackPosition,
    Stop,
};

enum class CommandStatus { Success = 0, CommandFailed = 200 };

// A command as it arrived; positionSeconds is set for a change of position.
struct RemoteCommandEvent {
    RemoteCommand command = RemoteCommand::Play;
    std::optional<double> positionSeconds;
};

// The player's volume as the media controls read and set it, from 0 to 1.
struct VolumeControl {
    std::function<std::optional<double>()> read;  // none: not known
    std::function<void(double volume)> write;
};

// Threads: main thread; handlers run there.
class RemoteCommandCenter {
public:
    using Handler = std::function<CommandStatus(const RemoteCommandEvent& event)>;

    virtual ~RemoteCommandCenter() = default;
    // Empty functions: no volume control.
    virtual void setVolumeControl(VolumeControl control) = 0;
    virtual void setEnabled(RemoteCommand command, bool enabled) = 0;
    virtual void addHandler(RemoteCommand command, Handler handler) = 0;
    // Every handler of the command, whoever added it.
    virtual void removeAllHandlers(RemoteCommand command) = 0;
};

// Threads: main thread.
class NowPlayingInfoCenter {
public:
    virtual ~NowPlayingInfoCenter() = default;
    virtual std::optional<NowPlayingInfo> nowPlayingInfo() const = 0;
    virtual void setNowPlayingInfo(std::optional<NowPlayingInfo> info) = 0;
    virtual void setPlaybackState(NowPlayingPlaybackState state) = 0;
    virtual NowPlayingPlaybackState playbackState() const = 0;
    // The position jumped (a seek): the desktop is told at once.
    virtual void notifySeeked() = 0;
};

}  // namespace vorlind
