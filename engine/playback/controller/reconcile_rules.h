#pragma once

#include <cstddef>
#include <cstdint>

// The decisions of the controller's reconcile, apart from its streams and locks so that
// they can be checked case by case. Positions are queue indexes; kNone is no position.
// Pure; any thread.
namespace player::reconcile_rules {

inline constexpr size_t kNone = static_cast<size_t>(-1);

// Where the queue goes from `index` (repeat mode 0 off, 1 one, 2 all): repeat all wraps a
// finite queue, repeat one stays on the track unless the user skips, and there is nothing
// past either end otherwise.
size_t advanceIndex(size_t index, size_t count, uint8_t repeatMode, bool infinite, bool forward,
                    bool manualSkip);

// The position the mixer moves on to after `index` by itself: none under repeat one,
// wrapping under repeat all on a finite queue.
size_t expectedNextIndex(size_t index, size_t count, uint8_t repeatMode, bool infinite);

// The natural end of the queue: nothing left in the mixer while playing at or past the
// last item (not while the pipeline is rebuilt).
struct EndFacts {
    bool mixerEmpty = false;
    bool playing = false;
    bool reconfiguring = false;
    size_t count = 0;
    size_t mixerIndex = 0;
};
bool mayHaveEnded(const EndFacts& facts);
// It has ended when, besides (the facts read again), no open of a track is on its way, the
// controller is not waiting for data (or the stream reached its end), there is nowhere to advance
// to, and the track did start (or reached its end).
struct EndCheck {
    bool opening = false;
    bool buffering = false;
    bool endOfStream = false;
    bool streamStarted = false;
    size_t advance = kNone;
};
bool hasEnded(const EndFacts& facts, const EndCheck& check);

// Whether the front input shows that the mixer moved on by itself from `mixerIndex`: it
// plays a later item, or the next one by wrapping. `frontPos` is none when the front
// input is no item of the queue.
bool mixerAdvanced(bool suppressed, size_t frontPos, size_t mixerIndex, size_t expectedNext);

// The positions that should be in the mixer: the mixer's track and the one after it (none
// when it is the same track or its open failed before); nothing when not playing or past
// the queue.
struct Wanted {
    size_t current = kNone;
    size_t next = kNone;
};
Wanted wantedPositions(bool playing, size_t mixerIndex, size_t count, size_t expectedNext,
                       bool nextOpenFailed);

// An open in flight, as far as reconcile cares.
struct Opening {
    bool inFlight = false;
    bool forWanted = false;  // for the wanted current item
    bool aborted = false;
};
// The scheduled second input may be promoted to the front when no deferred next stream
// waits and no live open is on its way for the wanted current item.
bool promotionAllowed(bool deferredNext, const Opening& opening);
// A skip onto the track that is already scheduled: it starts at once.
bool promoteNow(bool wantedCurrent, bool secondIsWanted, bool frontPresent, bool allowed);

// How the mixer is brought to what is wanted.
enum class Repair {
    None,         // everything matches
    ReplaceNext,  // the front is right: the second input is replaced or scheduled
    Rebuild,      // everything is cleared and the current track started again
};
Repair chooseRepair(bool currentMatches, bool nextMatches, bool rebuildRequested);

// How a rebuild starts the wanted current track.
enum class Start {
    Nothing,        // nothing is wanted
    Reuse,          // the prepared stream of that track is started
    Open,           // a stream is opened for it (or an open on its way is waited for)
    SkipUnloaded,   // the track is not in the loaded window, the one after it is
    WaitForWindow,  // neither is loaded: the queue's refresh reconciles again
};
struct StartFacts {
    bool anythingWanted = false;
    bool reusable = false;  // the current stream plays the wanted item, opened, not finished
    bool currentLoaded = false;
    size_t current = kNone;
    size_t count = 0;
    bool followingLoaded = false;  // the item after the wanted one
};
Start chooseStart(const StartFacts& facts);
// An open already on its way for the wanted item, or one whose stream could not be made
// (its failure is being handled), is waited for rather than started again.
bool waitForOpen(const Opening& opening, bool createFailedForWanted);

}  // namespace player::reconcile_rules
