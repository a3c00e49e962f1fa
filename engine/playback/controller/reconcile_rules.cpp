/*
 * Holds the decisions of the reconcile as pure functions: which index comes next, whether playback
 * has ended, which streams are wanted and how to get there. They keep no state and take no lock,
 * so the caller must gather the facts from one consistent moment. kNone stands for no position
 * throughout.
 */
#include "engine/playback/controller/reconcile_rules.h"

namespace player::reconcile_rules {

size_t advanceIndex(size_t index, size_t count, uint8_t repeatMode, bool infinite, bool forward,
                    bool manualSkip) {
    if (count == 0) return kNone;
    if (repeatMode == 2) {
        if (infinite) {
            if (forward) return index + 1 < count ? index + 1 : kNone;
            return index > 0 ? index - 1 : kNone;
        }
        // With 5 tracks, forward from 4 gives 0 and back from 0 gives (0 + 5 - 1) % 5 = 4; adding
        // count first keeps the unsigned value from wrapping below zero.
        return forward ? (index + 1) % count : (index + count - 1) % count;
    }
    // Repeat-one holds the track only when it runs out by itself; a manual skip moves on and stops
    // at the queue's ends.
    if (repeatMode == 1 && !manualSkip) return index;
    if (forward) return index + 1 < count ? index + 1 : kNone;
    return index > 0 ? index - 1 : kNone;
}

size_t expectedNextIndex(size_t index, size_t count, uint8_t repeatMode, bool infinite) {
    // Under repeat-one the current stream loops itself, so no next stream is prepared.
    if (count == 0 || repeatMode == 1 || index == kNone) return kNone;
    if (repeatMode == 2 && !infinite) return (index + 1) % count;
    return index + 1 < count ? index + 1 : kNone;
}

bool mayHaveEnded(const EndFacts& f) {
    return f.mixerEmpty && f.playing && !f.reconfiguring && f.count > 0 &&
           f.mixerIndex + 1 >= f.count;
}

bool hasEnded(const EndFacts& f, const EndCheck& c) {
    // Buffering holds the end back unless the stream is known to be finished, and a stream that
    // never started does not count as ended by its silence.
    return mayHaveEnded(f) && !c.opening && (!c.buffering || c.endOfStream) && c.advance == kNone &&
           (c.endOfStream || c.streamStarted);
}

bool mixerAdvanced(bool suppressed, size_t frontPos, size_t mixerIndex, size_t expectedNext) {
    if (suppressed || frontPos == kNone) return false;
    // A front behind the mixer index counts only if it is the expected next: with 5 tracks under
    // repeat-all, 4 to 0 is an advance, 4 to 2 is not.
    return frontPos > mixerIndex || (frontPos == expectedNext && frontPos != mixerIndex);
}

Wanted wantedPositions(bool playing, size_t mixerIndex, size_t count, size_t expectedNext,
                       bool nextOpenFailed) {
    Wanted w;
    if (!playing || mixerIndex >= count) return w;
    w.current = mixerIndex;
    // A single track under repeat-all expects itself, (0 + 1) % 1 = 0, and gets no second stream.
    if (expectedNext != mixerIndex && !nextOpenFailed) w.next = expectedNext;
    return w;
}

bool promotionAllowed(bool deferredNext, const Opening& opening) {
    return !deferredNext && (!opening.inFlight || !opening.forWanted || opening.aborted);
}

bool promoteNow(bool wantedCurrent, bool secondIsWanted, bool frontPresent, bool allowed) {
    return wantedCurrent && secondIsWanted && frontPresent && allowed;
}

Repair chooseRepair(bool currentMatches, bool nextMatches, bool rebuildRequested) {
    if (currentMatches && nextMatches && !rebuildRequested) return Repair::None;
    if (currentMatches && !nextMatches && !rebuildRequested) return Repair::ReplaceNext;
    return Repair::Rebuild;
}

Start chooseStart(const StartFacts& f) {
    // The order matters: a reusable stream is taken before a new one is opened, and a skip is
    // considered only when the current item is not loaded.
    if (!f.anythingWanted) return Start::Nothing;
    if (f.reusable) return Start::Reuse;
    if (f.currentLoaded) return Start::Open;
    if (f.current != kNone && f.current + 1 < f.count && f.followingLoaded)
        return Start::SkipUnloaded;
    return Start::WaitForWindow;
}

bool waitForOpen(const Opening& opening, bool createFailedForWanted) {
    // An aborted open is not waited for, but a failed create for the wanted item is, which keeps
    // it from being retried at each pass.
    return (opening.inFlight && opening.forWanted && !opening.aborted) || createFailedForWanted;
}

}  // namespace player::reconcile_rules
