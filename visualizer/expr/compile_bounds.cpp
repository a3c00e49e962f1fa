/*
 * Counts compile steps against the thread's bounds and latches the first stop, so later calls
 * under the same bounds answer from `stopped` without polling again.
 */
#include "visualizer/expr/compile_bounds.h"

namespace xev {

bool compileMustStop() {
    xev_compile_bounds* bounds = tCompileBoundsInForce;
    if (bounds == nullptr) return false;
    if (bounds->stopped != xev_compile_stop::None) return true;
    // The counter may wrap: 2^32 is a multiple of 1024, so the polling rhythm holds.
    if (bounds->steps++ % kStepsPerPoll != 0) return false;
    // The clock first: a cancellation that arrives while it is read still stops this poll.
    const bool late = bounds->nowNs && bounds->nowNs() > bounds->deadlineNs;
    // Cancellation wins when the deadline has passed too.
    if (bounds->cancelled && bounds->cancelled()) {
        bounds->stopped = xev_compile_stop::Cancelled;
    } else if (late) {
        bounds->stopped = xev_compile_stop::OutOfTime;
    }
    return bounds->stopped != xev_compile_stop::None;
}

const char* compileStopText(xev_compile_stop stop) {
    switch (stop) {
        case xev_compile_stop::Cancelled:
            return kCompileCancelledText;
        case xev_compile_stop::OutOfTime:
            return kCompileOutOfTimeText;
        case xev_compile_stop::None:
            break;
    }
    return "";
}

}  // namespace xev
