// The program: the desktop app (a tray item with its menu, the visualizer window, the
// media controls), or, given a file or address to play, the command-line player.

#include <cstring>

#include "app/player/host_main.h"
#include "app/shell/gtk/shell_program.h"
#include "app/shell/shell_services.h"
#include "app/wiring/app_services.h"

namespace {

// The player's own arguments: a track (a lone word), or one of its switches first.
bool wantsPlayerHost(int argc, char** argv) {
    if (argc < 2) return false;
    for (const char* own :
         {"--help", "-h", "--version", "--seconds", "--device", "--verbose", "-v"})
        if (std::strcmp(argv[1], own) == 0) return true;
    // The app's arguments come in "--key value" pairs: a word outside a pair is a track.
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--", 2) == 0 && i + 1 < argc) {
            ++i;
            continue;
        }
        if (std::strncmp(argv[i], "-", 1) != 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (wantsPlayerHost(argc, argv)) return runPlayerHost(argc, argv);
    return vorlind::runShellProgram(argc, argv, vorlind::makeAppServices());
}
