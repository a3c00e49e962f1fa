#pragma once

#include <string>
#include <vector>

// Which of its modes the program runs in, from its command line: the desktop app (the
// default), the command-line player (a track, or a player option), the usage text or the
// version. The switches --help (-h), --version and --verbose (-v) are taken wherever they
// stand outside a "--key value" pair; other arguments are read as the desktop's pairs are (a
// two-dash key takes the next argument as its value, whatever it is).
namespace vorlind::program_mode {

enum class Mode { Desktop, Player, Help, Version };

struct Decision {
    Mode mode = Mode::Desktop;
    bool verbose = false;
    // The arguments without the switches, the program path first: the desktop's pairs.
    std::vector<std::string> args;
};

Decision decide(const std::vector<std::string>& argv);

// The usage text of both modes with their options and the visualizer window's keys.
std::string usageText();
// The command-line player's usage alone (vorlind-play).
std::string playerUsageText();
// "vorlind 1.0.0 (commit 3f2a9c1d0b7e)".
std::string versionLine();

}  // namespace vorlind::program_mode
