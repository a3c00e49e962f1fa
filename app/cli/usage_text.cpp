/*
 * Builds the texts the program prints about itself: two usage texts, the hint after a refused
 * command line, and the version line. Both usage texts splice in the same two option blocks, so a
 * shared option is worded once. The hint and the version line take argv[0] and cut it to a bare
 * name through programName. Each function only returns its text, ending in a line break; printing
 * is left to the caller.
 */
#include "app/cli/program_mode.h"
#include "app/version/build_info.h"

namespace vorlind::program_mode {

namespace {

// These are the keys isPlayerKey tests in program_mode.cpp. A player option added only here would,
// given without a track, still start the desktop app. Descriptions begin after 24 characters, in
// line with the desktop options in usageText.
constexpr const char* kPlayerOptions =
    "  --seconds N           stop after N seconds\n"
    "  --device UID          play on this output device; an unknown one is refused with the\n"
    "                        list of devices\n";

// These switches take no value, so decide and token_argument's isSwitch each match them by name.
// One missing there would be read as a two-dash key and swallow the next argument as its value.
constexpr const char* kCommonOptions =
    "  --verbose, -v         every log line on standard error too, debug lines included (else\n"
    "                        only warnings and errors there, and the log file under\n"
    "                        $XDG_STATE_HOME has every line but the debug ones)\n"
    "  --help, -h            this text\n"
    "  --version             the version and the commit it was built from\n";

}  // namespace

std::string usageText() {
    // The explicit std::string is needed because the joined literal and kPlayerOptions are both
    // character pointers, which + cannot add. Literals break in the middle of printed lines, and
    // only "\n" ends one. Defaults such as 9999 and 150 ms are plain text here, to be kept in step
    // by hand.
    return std::string(
               "Usage:\n"
               "  vorlind [--token TOKEN] [--server URL] [--section KEY] [--machine ID]\n"
               "          [--ovra-port N] [--ovra-buffer-ms N] [--ovra-group ADDRESS] "
               "[--verbose]\n"
               "      The desktop app: an item in the desktop's tray with the now-playing "
               "entry, the\n"
               "      speakers, \"Show Visualizer\", \"Settings\u2026\", \"Sign In\u2026\" and "
               "\"Quit Vorlind Amp\",\n"
               "      and the media controls on the session bus (MPRIS). One runs per user: "
               "starting it\n"
               "      again shows the running one's visualizer window. Music is chosen in "
               "another Plex\n"
               "      app (Plexamp, Plex for Android or iOS) that plays to this player: choose "
               "it by its\n"
               "      player name in that app's list of players (its cast button), signed in "
               "to the same\n"
               "      Plex account. The queue played last is prepared again at start, "
               "paused.\n"
               "  vorlind FILE | URL [--seconds N] [--device UID] [--verbose]\n"
               "      Plays FILE or URL once on the default output device (a short tone "
               "without one)\n"
               "      and exits when done, also while the desktop app runs.\n"
               "\n"
               "Desktop app options:\n"
               "  --token TOKEN         a Plex token, used instead of the stored sign-in; taken "
               "off\n"
               "                        the command line other users see (ps) once read, and\n"
               "                        VORLIND_TOKEN=TOKEN never puts it there\n"
               "  --server URL          the Plex Media Server's address (else the saved one)\n"
               "  --section KEY         the library section to play from (else the saved one)\n"
               "  --machine ID          the preferred server's machine identifier\n"
               "  --ovra-port N         the live-stream receiver's UDP port (default 9999)\n"
               "  --ovra-buffer-ms N    the live-stream receiver's buffer (default 150 ms)\n"
               "  --ovra-group ADDRESS  the live-stream receiver's multicast group (none)\n"
               "Command-line player options:\n") +
           kPlayerOptions + "Both:\n" + kCommonOptions +
           "\n"
           "Keys of the visualizer window:\n"
           "  D                  the audio read-out\n"
           "  F                  full screen\n"
           "  C                  the overlay chip\n"
           "  O                  the overlay on or off\n"
           "  R                  a random preset\n"
           "  [ or left arrow    the previous preset\n"
           "  ] or right arrow   the next preset\n"
           "  Space              play or pause\n"
           "  Escape             back, or hide the window\n"
           "\n"
           "Environment: VORLIND_TOKEN=TOKEN gives the token as --token does, and only the user\n"
           "can read it; VORLIND_OSD_DEMO=1 shows the overlay's demo content.\n"
           "Exit status of the player: 0 played (or stopped on request), 1 could not play,\n"
           "2 usage, 3 played part of it.\n";
}

// The program's name is fixed text here, as in usageText, so a renamed binary still shows
// vorlind-play. The exit statuses are also worded separately in both texts, and a change to one
// belongs in the other.
std::string playerUsageText() {
    return std::string(
               "Usage: vorlind-play [FILE | URL] [--seconds N] [--device UID] "
               "[--verbose]\n"
               "Plays FILE or URL once on the default output device (a short tone "
               "without one)\n"
               "and exits when done.\n"
               "Options:\n") +
           kPlayerOptions + kCommonOptions +
           "Exit status: 0 played (or stopped on request), 1 could not play, 2 usage,\n"
           "3 played part of it.\n";
}

namespace {

std::string programName(const char* argv0) {
    // Building a std::string from a null pointer is undefined, so null becomes the empty name,
    // replaced below.
    std::string name = argv0 != nullptr ? argv0 : "";
    // Cuts through the last slash: in "/usr/bin/vorlind-play" it is at index 8, so nine characters
    // go and "vorlind-play" stays. A name without a slash is kept whole.
    if (const auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    // Tested after the cut, so a path that ends in a slash gets the default name as well.
    if (name.empty()) name = "vorlind";
    return name;
}

}  // namespace

std::string helpPointer(const char* argv0) {
    return "Try '" + programName(argv0) + " --help' for more information.\n";
}

// Only argv[0] decides the name, so a link or a renamed copy reports its own name with the same
// version and commit.
std::string versionLine(const char* argv0) {
    return programName(argv0) + " " + build_info::version() + " (commit " + build_info::commit() +
           ")\n";
}

}  // namespace vorlind::program_mode
