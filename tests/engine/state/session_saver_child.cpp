// Saves "session.json" in a loop until it is killed: version n carries n as its position,
// its index and in its title, so the test can tell every version apart. After the first
// save it writes one line to standard output, so the killer knows a file exists.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/state/app_state_cache.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    player::AppStateCache state(argv[1]);
    for (long n = 1;; ++n) {
        player::SessionState s;
        s.queueUri = "server://machine/com.plexapp.plugins.library/library/metadata/1";
        s.playQueueId = "4242";
        s.serverUrl = "https://10-0-0-1.abc.plex.direct:32400";
        s.machineId = "machine";
        s.currentIndex = static_cast<std::uint64_t>(n % 1000);
        s.positionMs = static_cast<std::int32_t>(n);
        s.totalCount = 1000;
        s.savedAt = 1700000000 + n;
        s.track.key = "/library/metadata/" + std::to_string(n);
        // A long title makes each write span several blocks, so a kill can land mid-write.
        s.track.title = "Version " + std::to_string(n) + " " + std::string(20000, 'x');
        if (!state.saveSession(s)) return 3;
        if (n == 1) {
            std::fputs("saved\n", stdout);
            std::fflush(stdout);
        }
    }
}
