/*
 * Answers two playback position queries, one from the snapshotter's tracker under its mutex, the
 * other from the controller, or 0 without one.
 */
#include "engine/session/brisken_session.h"

namespace player {

uint32_t BriskenSession::getCachedPositionMs() {
    std::lock_guard<std::mutex> lock(snapshotter_.mutex);
    return snapshotter_.tracker.positionMs;
}

uint32_t BriskenSession::getNextTrackStartMs() const {
    auto c = controller();
    return c ? c->getNextTrackStartMs() : 0;
}

}  // namespace player
