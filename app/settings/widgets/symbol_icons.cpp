/*
 * Maps the settings' symbol names to icon-theme names through a fixed table, searched from the top
 * on each call; nothing is built or changed at run time, so a new symbol needs only a new row.
 */
#include "app/settings/widgets/symbol_icons.h"

namespace vorlind {
namespace {

struct SymbolIcon {
    const char* symbol;
    const char* icon;
};

// Names are compared whole, so "waveform" does not catch "waveform.path", nor "circle"
// "pause.circle". The order of the rows has no effect while each symbol occurs once; were one
// listed twice, the upper row would win.
constexpr SymbolIcon kIcons[] = {
    {"person.crop.circle", "avatar-default-symbolic"},
    {"waveform", "audio-x-generic-symbolic"},
    {"slider.horizontal.3", "multimedia-volume-control-symbolic"},
    {"waveform.path", "audio-card-symbolic"},
    {"speaker.wave.3", "audio-speakers-symbolic"},
    {"timer", "alarm-symbolic"},
    {"lock.fill", "changes-prevent-symbolic"},
    {"waveform.and.magnifyingglass", "audio-volume-medium-symbolic"},
    {"arrow.left.arrow.right", "media-playlist-consecutive-symbolic"},
    {"pause.circle", "media-playback-pause-symbolic"},
    {"play.circle", "media-playback-start-symbolic"},
    {"arrowshape.zigzag.forward", "media-seek-forward-symbolic"},
    {"dot.radiowaves.up.forward", "network-wireless-symbolic"},
    {"arrow.down.right.circle", "emblem-synchronizing-symbolic"},
    {"speaker.wave.2", "audio-volume-high-symbolic"},
    {"antenna.radiowaves.left.and.right", "network-transmit-receive-symbolic"},
    {"cube.transparent", "applications-graphics-symbolic"},
    {"forward.circle", "media-skip-forward-symbolic"},
    {"shuffle", "media-playlist-shuffle-symbolic"},
    {"arrow.left.arrow.right.circle", "media-playlist-repeat-symbolic"},
    {"text.below.photo", "image-x-generic-symbolic"},
    {"envelope", "mail-send-symbolic"},
    {"rectangle.lefthalf.inset.filled.arrow.left", "view-dual-symbolic"},
    {"internaldrive", "drive-harddisk-symbolic"},
    {"square.stack.3d.down.right", "folder-download-symbolic"},
    {"speedometer", "power-profile-performance-symbolic"},
    {"trash", "user-trash-symbolic"},
    {"arrow.triangle.2.circlepath", "software-update-available-symbolic"},
    {"rectangle.portrait.and.arrow.right", "system-log-out-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"circle", "radio-symbolic"},
    {"chevron.right", "go-next-symbolic"},
    {"chevron.left", "go-previous-symbolic"},
};

}  // namespace

// The result points to a string literal: it stays valid for the whole run and must not be freed.
// The match is case-sensitive, so "Timer" finds no row and leaves the loop for the fallback.
const char* settingsIconName(const std::string& symbol) {
    for (const SymbolIcon& entry : kIcons)
        if (symbol == entry.symbol) return entry.icon;
    return "image-missing";
}

}  // namespace vorlind
