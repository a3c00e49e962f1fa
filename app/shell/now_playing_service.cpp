/*
 * Connects the desktop's media controls with the player in both directions. Commands arrive
 * through handlers registered once and go to the transport; track, play state and position go out
 * by reading the published entry, changing it and setting it again, so that entry is the shared
 * state. A seek from the controls is published at once and remembered in pendingSeek_, which keeps
 * older positions the player still reports from pulling the entry back. Art is downloaded into a
 * local file first, and only that file's path is published.
 */
#include "app/shell/now_playing_service.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>

#include "app/models/now_playing_transport.h"
#include "app/shell/image_loader.h"
#include "app/shell/mpris_rules.h"
#include "engine/foundation/file_util.h"
#include "engine/foundation/sha256.h"

namespace vorlind {

namespace {

// Setup, teardown and updateQueueState all walk this list, so a new command needs an entry here as
// well as a case in handle().
constexpr RemoteCommand kCommands[] = {
    RemoteCommand::Play,      RemoteCommand::Pause,         RemoteCommand::TogglePlayPause,
    RemoteCommand::NextTrack, RemoteCommand::PreviousTrack, RemoteCommand::ChangePlaybackPosition,
    RemoteCommand::Stop,
};

// artFileFor() names files with this prefix and storeArt() deletes by it; both must use the same
// one, or old copies would pile up.
constexpr const char* kArtPrefix = "art-";
// How long a seek the media controls asked for may take to show in the player's position.
constexpr std::chrono::milliseconds kSeekShowsWithin{2000};

}  // namespace

NowPlayingService::NowPlayingService(Config config, std::weak_ptr<NowPlayingTransport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {}

NowPlayingService::~NowPlayingService() { teardownRemoteCommands(); }

void NowPlayingService::log(const std::string& text) const {
    if (config_.log) config_.log(text);
}

// The service must already be owned by a shared_ptr: without an owner weak_from_this() is empty
// and the handlers would never reach it. Every command starts enabled, until updateQueueState()
// narrows that.
void NowPlayingService::setupRemoteCommands() {
    // Once per service: a second set of handlers would carry each command out twice (a
    // toggle twice is no toggle).
    if (registered_ || config_.commands == nullptr) return;
    registered_ = true;
    // The closures hold the service weakly. A strong reference kept in the command center would
    // stop the destructor, and with it the teardown, from running.
    std::weak_ptr<NowPlayingService> weak = weak_from_this();
    for (const RemoteCommand command : kCommands) {
        config_.commands->setEnabled(command, true);
        config_.commands->addHandler(command, [weak](const RemoteCommandEvent& event) {
            if (auto self = weak.lock()) return self->handle(event);
            // Without the service: only the log line the handler would have written.
            return event.command == RemoteCommand::ChangePlaybackPosition && !event.positionSeconds
                       ? CommandStatus::CommandFailed
                       : CommandStatus::Success;
        });
    }
    VolumeControl volume;
    // The volume is absent, not 0, when the service or transport is gone or the player knows no
    // volume; 55 percent reads as 0.55.
    volume.read = [weak]() -> std::optional<double> {
        auto self = weak.lock();
        auto transport = self ? self->transport_.lock() : nullptr;
        if (!transport) return std::nullopt;
        const std::optional<uint8_t> percent = transport->volumePercent();
        if (!percent) return std::nullopt;
        return *percent / 100.0;
    };
    volume.write = [weak](double value) {
        auto self = weak.lock();
        auto transport = self ? self->transport_.lock() : nullptr;
        if (transport) transport->setVolumePercent(mpris_rules::volumePercent(value));
    };
    config_.commands->setVolumeControl(std::move(volume));
}

// Clearing registered_ makes a second call, such as the destructor's after an explicit one, do
// nothing, and lets setup run again.
void NowPlayingService::teardownRemoteCommands() {
    if (!registered_ || config_.commands == nullptr) return;
    registered_ = false;
    for (const RemoteCommand command : kCommands) config_.commands->removeAllHandlers(command);
    config_.commands->setVolumeControl({});
}

// With something queued but seekable and hasNext false, ChangePlaybackPosition and NextTrack are
// disabled and the other five commands stay enabled. Calls before setup are dropped without being
// remembered.
void NowPlayingService::updateQueueState(bool queued, bool seekable, bool hasNext) {
    if (!registered_ || config_.commands == nullptr) return;
    const QueueState state{queued, seekable, hasNext};
    // Unchanged states stop here, so frequent calls cost no update; queueState_ starts empty, so
    // the first call passes.
    if (queueState_ == state) return;
    queueState_ = state;
    for (const RemoteCommand command : kCommands)
        config_.commands->setEnabled(command,
                                     command == RemoteCommand::ChangePlaybackPosition ? seekable
                                     : command == RemoteCommand::NextTrack ? queued && hasNext
                                                                           : queued);
}

// An entry written at 10 s with rate 1 has run to 15 s five seconds later. A report of 15400 ms is
// 0.4 s off and changes nothing; 17000 ms is 2 s off, so the entry is rewritten and the seek
// announced.
void NowPlayingService::syncPosition(uint32_t positionMs) {
    if (config_.info == nullptr) return;
    std::optional<NowPlayingInfo> info = config_.info->nowPlayingInfo();
    if (!info || !info->title) return;
    const auto now = std::chrono::steady_clock::now();
    const int64_t actual = static_cast<int64_t>(positionMs) * 1000;
    // Must come before the jump test: right after a seek the player's old position looks like a
    // jump and would undo it.
    if (seekPending(positionMs, now)) return;
    if (!mpris_rules::positionJumped(mpris_rules::positionMicros(info, now), actual)) return;
    info->elapsedSeconds = positionMs / 1000.0;
    // Goes together with elapsedSeconds: positionMicros() counts on from this pair, so changing
    // one alone would shift the position.
    info->elapsedAt = now;
    if (info->durationSeconds && *info->durationSeconds > 0)
        info->playbackProgress = static_cast<float>(positionMs / 1000.0 / *info->durationSeconds);
    config_.info->setNowPlayingInfo(std::move(info));
    config_.info->notifySeeked();
}

// Not a plain query: it also clears pendingSeek_. With a target of 90000 ms, a report of 89400 is
// within the one-second tolerance and counts as arrived.
bool NowPlayingService::seekPending(uint32_t positionMs,
                                    std::chrono::steady_clock::time_point now) {
    if (!pendingSeek_) return false;
    const bool arrived =
        !mpris_rules::positionJumped(static_cast<int64_t>(pendingSeek_->targetMs) * 1000,
                                     static_cast<int64_t>(positionMs) * 1000);
    // Past the deadline the player's position counts again, so a seek that never took effect
    // cannot hold the entry for good.
    if (!arrived && now < pendingSeek_->until) return true;
    pendingSeek_.reset();
    return false;
}

// After a seek from 30 s to 90 s, a player still reporting 30000 ms half a second later yields
// 90.5 while playing; once the seek has arrived, the reported position is used.
double NowPlayingService::shownSeconds(const std::optional<NowPlayingInfo>& shown,
                                       uint32_t positionMs,
                                       std::chrono::steady_clock::time_point now) {
    if (shown && seekPending(positionMs, now))
        return static_cast<double>(mpris_rules::positionMicros(shown, now)) / 1e6;
    return positionMs / 1000.0;
}

// Without a transport the commands still report success and do nothing; only a missing or unusable
// position fails.
CommandStatus NowPlayingService::handle(const RemoteCommandEvent& event) {
    const std::shared_ptr<NowPlayingTransport> transport = transport_.lock();
    switch (event.command) {
        case RemoteCommand::Play:
            log("playCommand fired");
            // Play starts or resumes; it never pauses a player that is playing.
            if (transport && !(config_.isPlayingUnpaused && config_.isPlayingUnpaused()))
                transport->playPause();
            return CommandStatus::Success;
        case RemoteCommand::Pause:
            log("pauseCommand fired");
            if (transport) transport->pause();
            return CommandStatus::Success;
        case RemoteCommand::TogglePlayPause:
            log("togglePlayPauseCommand fired");
            if (transport) transport->playPause();
            return CommandStatus::Success;
        case RemoteCommand::NextTrack:
            if (transport) transport->next();
            return CommandStatus::Success;
        case RemoteCommand::PreviousTrack:
            if (transport) transport->previous();
            return CommandStatus::Success;
        case RemoteCommand::Stop:
            log("stopCommand fired");
            if (transport) transport->stop();
            return CommandStatus::Success;
        case RemoteCommand::ChangePlaybackPosition: {
            if (!event.positionSeconds) return CommandStatus::CommandFailed;
            const std::optional<uint32_t> ms = mpris_rules::seekMs(*event.positionSeconds);
            // A position that is not a millisecond count of 32 bits is not acted on.
            if (!ms) return CommandStatus::CommandFailed;
            if (transport) transport->seek(*ms);
            // Replaces any earlier target and starts the waiting time anew, so the latest seek
            // counts.
            pendingSeek_ = PendingSeek{*ms, std::chrono::steady_clock::now() + kSeekShowsWithin};
            notifySeek(*ms);
            return CommandStatus::Success;
        }
    }
    return CommandStatus::CommandFailed;
}

// Builds the entry from scratch, so no field of the previous track, its artwork included, carries
// over. An empty title leaves the published entry as it is.
void NowPlayingService::updateTrack(const std::string& title, const std::string& artist,
                                    const std::string& album, uint32_t durationMs,
                                    uint32_t positionMs, bool isPlaying, bool isPaused,
                                    const std::optional<std::string>& artURL) {
    if (title.empty() || config_.info == nullptr) return;
    const std::optional<NowPlayingInfo> shown = config_.info->nowPlayingInfo();
    // A seek asked for on one track says nothing of the next one's position.
    if (!shown || shown->title != title || shown->artist != artist || shown->album != album)
        pendingSeek_.reset();
    const auto now = std::chrono::steady_clock::now();
    // Comes after the reset above, or a new track would start at the position of the old track's
    // seek.
    const double seconds = shownSeconds(shown, positionMs, now);
    NowPlayingInfo info;
    info.title = title;
    info.artist = artist;
    info.album = album;
    info.durationSeconds = durationMs / 1000.0;
    info.elapsedSeconds = seconds;
    info.elapsedAt = now;
    info.playbackRate = isPlaying && !isPaused ? 1.0 : 0.0;
    info.mediaType = 1;
    info.isLiveStream = false;
    // Left absent for an unknown duration, which also avoids dividing by zero; 61500 of 246000 ms
    // gives 0.25.
    if (durationMs != 0) info.playbackProgress = static_cast<float>(seconds * 1000.0 / durationMs);
    // A copy of this URL's art from an earlier download is shown at once.
    if (artURL && !config_.artFolder.empty()) {
        const std::string file = artFileFor(config_.artFolder, *artURL);
        if (!file.empty() && ::access(file.c_str(), R_OK) == 0) info.artworkFile = file;
    }
    // A download starts only when no readable copy was found. The callback owns a copy of the URL,
    // since the caller's reference may be gone when it runs.
    if (artURL && config_.loader && !config_.artFolder.empty() && !info.artworkFile) {
        std::weak_ptr<NowPlayingService> weak = weak_from_this();
        config_.loader->load(*artURL, [weak, url = *artURL](LoadedImage loaded) {
            auto self = weak.lock();
            if (!self) return;
            self->storeArt(url, loaded.bytes);
        });
    }
    config_.info->setNowPlayingInfo(std::move(info));
}

// Writes the copy, removes older ones, then publishes the path. If the folder or the write fails,
// it returns before anything is deleted or published.
void NowPlayingService::storeArt(const std::string& url, const std::string& bytes) {
    if (config_.info == nullptr || !player::makePrivateFolder(config_.artFolder)) return;
    const std::string file = artFileFor(config_.artFolder, url);
    const bool written = player::atomicWriteFile(
        file,
        [&bytes](FILE* f) { return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size(); },
        player::FileAccess::OwnerOnly);
    if (!written) return;
    // Only the newest copy is kept; the desktop has read the older ones by now.
    if (DIR* dir = ::opendir(config_.artFolder.c_str())) {
        // readdir() yields bare names, so the folder part is cut off for the comparison.
        const std::string keep = file.substr(file.rfind('/') + 1);
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind(kArtPrefix, 0) == 0 && name != keep &&
                name.find(".tmp") == std::string::npos)
                ::unlink((config_.artFolder + "/" + name).c_str());
        }
        ::closedir(dir);
    }
    // Read again here, not captured when the download began, so that position and play state
    // published meanwhile are kept.
    std::optional<NowPlayingInfo> info = config_.info->nowPlayingInfo();
    if (!info) info = NowPlayingInfo{};
    info->artworkFile = file;
    config_.info->setNowPlayingInfo(std::move(info));
}

// The same URL gives the same name, which is how updateTrack() finds an earlier copy. Hashing also
// keeps the address and its token out of the file name.
std::string NowPlayingService::artFileFor(const std::string& folder, const std::string& url) {
    if (folder.empty()) return {};
    return folder + "/" + kArtPrefix + player::sha256Hex(url).substr(0, 24);
}

// isPlaying stays true during a pause; false means stopped, whatever isPaused says.
void NowPlayingService::updatePlayState(bool isPlaying, bool isPaused, uint32_t positionMs,
                                        uint32_t durationMs) {
    if (config_.info == nullptr) return;
    if (!isPlaying) {
        log("updatePlayState: stopped");
        // With the entry gone, the next updateTrack() finds none and forgets any pending seek.
        config_.info->setNowPlayingInfo(std::nullopt);
        config_.info->setPlaybackState(NowPlayingPlaybackState::Stopped);
        return;
    }
    std::optional<NowPlayingInfo> info = config_.info->nowPlayingInfo();
    if (!info) info = NowPlayingInfo{};
    const auto now = std::chrono::steady_clock::now();
    // Has to precede the new rate: pausing half a second after a seek to 90 s publishes 90.5,
    // whereas a rate already set to 0 would give 90.
    const double seconds = shownSeconds(info, positionMs, now);  // at the rate shown until now
    const double rate = isPaused ? 0.0 : 1.0;
    info->playbackRate = rate;
    info->elapsedSeconds = seconds;
    info->elapsedAt = now;
    if (durationMs != 0) info->playbackProgress = static_cast<float>(seconds * 1000.0 / durationMs);
    config_.info->setNowPlayingInfo(std::move(info));
    const NowPlayingPlaybackState state =
        isPaused ? NowPlayingPlaybackState::Paused : NowPlayingPlaybackState::Playing;
    config_.info->setPlaybackState(state);
    log(mpris_rules::playStateLine(static_cast<int>(state), rate, seconds));
}

// Without an entry it creates one holding just the position; lacking a title, that one is passed
// over by syncPosition(). The entry is set before the signal, so whoever reacts to it reads the
// new position.
void NowPlayingService::notifySeek(uint32_t positionMs) {
    if (config_.info == nullptr) return;
    std::optional<NowPlayingInfo> info = config_.info->nowPlayingInfo();
    if (!info) info = NowPlayingInfo{};
    info->elapsedSeconds = positionMs / 1000.0;
    info->elapsedAt = std::chrono::steady_clock::now();
    config_.info->setNowPlayingInfo(std::move(info));
    config_.info->notifySeeked();
}

}  // namespace vorlind
