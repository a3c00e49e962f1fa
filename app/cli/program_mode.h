#pragma once

#include <string>
#include <vector>

// Which of its modes the program runs in, from its command line: the desktop app (the
// default), the command-line player (a track, or a player option), the usage text or the
// version, or a refusal. The switches --help (-h), --version and --verbose (-v) are taken
// wherever they stand outside a "--key value" pair; other arguments are read as the desktop's
// pairs are (a two-dash key takes the next argument as its value, whatever it is). A two-dash
// word with no value after it is a mistyped option, refused with the usage (status 2), as the
// command-line player refuses it, whether or not an app runs already.
namespace vorlind::program_mode {

enum class Mode { Desktop, Player, Help, Version, Usage };

// The folder of both modes' logs under $XDG_STATE_HOME: the desktop app's file is named as
// the folder is, the command-line player's kPlayerLogName.
inline constexpr const char* kLogFolderName = "Vorlind Amp";
inline constexpr const char* kPlayerLogName = "vorlind-play";

struct Decision {
    Mode mode = Mode::Desktop;
    bool verbose = false;
    // Mode::Usage: what was not understood, for the line before the usage.
    std::string refusal;
    // The arguments without the switches, the program path first: the desktop's pairs.
    std::vector<std::string> args;
};

Decision decide(const std::vector<std::string>& argv);

// The usage text of both modes with their options and the visualizer window's keys.
std::string usageText();
// The command-line player's usage alone (vorlind-play).
std::string playerUsageText();
// What follows a refused command line instead of the whole usage: "Try 'vorlind --help' for
// more information." with the name the program was started by, as versionLine names it.
std::string helpPointer(const char* argv0);
// "vorlind-play 1.0.0 (commit 3f2a9c1d0b7e)": the name the program was started by (argv[0]
// without its folder; "vorlind" when there is none), so that each program names itself.
std::string versionLine(const char* argv0);

}  // namespace vorlind::program_mode
