/*
 * Reads the next track's start time from the controller, or 0 without one.
 */
#include "engine/session/brisken_session.h"

namespace player {

uint32_t BriskenSession::getNextTrackStartMs() const {
    auto c = controller();
    return c ? c->getNextTrackStartMs() : 0;
}

}  // namespace player
