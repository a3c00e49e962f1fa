/*
 * Checks and changes the SIGPIPE disposition under a once-flag, so concurrent callers wait until
 * the first has finished.
 */
#include "engine/foundation/net/broken_pipe.h"

#include <csignal>
#include <mutex>

namespace player::net {

void ignoreBrokenPipes() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            std::signal(SIGPIPE, SIG_IGN);
    });
}

}  // namespace player::net
