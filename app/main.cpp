// The program: the desktop app (a tray item with its menu, the visualizer window, the
// media controls), or, given a file or address to play, the command-line player.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli/program_mode.h"
#include "app/cli/token_argument.h"
#include "app/player/host_main.h"
#include "app/player/refusal_rules.h"
#include "app/shell/gtk/shell_program.h"
#include "app/shell/shell_services.h"
#include "app/wiring/app_services.h"

namespace {

// glibc gives each thread that allocates while another holds the lock an arena of its own, up
// to eight per core, each keeping its freed memory: tens of MiB for a player whose threads
// allocate little and whose real-time paths allocate nothing. Two arenas are plenty for it;
// a user's own setting (MALLOC_ARENA_MAX, or the tunable) is left as it is.
void boundMallocArenas() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr))
        return;
    mallopt(M_ARENA_MAX, 2);
}

// Blocks of 128 KiB and more come straight from the kernel, as vorlind-play has them: their
// pages count only once written (a live receiver's ring of seconds stays next to nothing until
// a stream arrives), and they go back when freed. Left to itself glibc raises this bound after
// such a block is freed (a track's read-ahead window, at each track change), and the next
// large buffers are then carved from an arena and kept there. A user's own setting stands.
void keepLargeBlocksOffTheHeap() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr))
        return;
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

// The engine loop's worker threads (and libuv's own pool, which the mesh's name look-ups use)
// run the engine's track analysis and its seekprint, art, lyrics and registration requests;
// two keep those jobs moving. A user's own UV_THREADPOOL_SIZE stands.
void sizeWorkerPool() { setenv("UV_THREADPOOL_SIZE", "2", 0); }

}  // namespace

int main(int argc, char** argv) {
    boundMallocArenas();
    keepLargeBlocksOffTheHeap();
    sizeWorkerPool();
    vorlind::token_argument::hide(argc, argv);
    using vorlind::program_mode::Mode;
    const auto asked = vorlind::program_mode::decide(std::vector<std::string>(argv, argv + argc));
    switch (asked.mode) {
        case Mode::Help:
            std::fputs(vorlind::program_mode::usageText().c_str(), stdout);
            return 0;
        case Mode::Version:
            std::fputs(vorlind::program_mode::versionLine(argc > 0 ? argv[0] : nullptr).c_str(),
                       stdout);
            return 0;
        case Mode::Usage:
            std::fprintf(stderr, "vorlind: %s\n", asked.refusal.c_str());
            std::fputs(vorlind::program_mode::helpPointer(argc > 0 ? argv[0] : nullptr).c_str(),
                       stderr);
            return vorlind::kExitUsage;
        case Mode::Player:
            // Played here, whether or not the desktop app runs: the caller hears it, sees
            // what became of it in the exit status, and stops it with Ctrl-C.
            return runPlayerHost(argc, argv);
        case Mode::Desktop:
            break;
    }
    return vorlind::runShellProgram(argc, argv, asked.verbose, vorlind::makeAppServices());
}
