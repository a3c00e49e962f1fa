#pragma once

#include <chrono>
#include <cmath>

#include "engine/session/brisken_session.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/engine/playback/controller_rig.h"
#include "tests/support/poll.h"

namespace stest {

// Until the session's mixer has refilled what the device took last (or has played out its
// end) and its local tracks, or with `streamed` all of them, are ahead of it
// (ctltest::localDecodersAhead): a device pumped meanwhile drains a track within the moment
// a loaded machine holds its decoder back. The mixer is woken only once the device has taken
// its refill mark's worth, so less free space than that is as full as it gets before the
// next pump. Without an open device, or paused once the device has faded the mix out (it
// rests then), it does not wait.
inline void awaitSessionAhead(player::BriskenSession* session,
                              platform::audio::VirtualDevice& device, bool streamed = false) {
    auto m = session ? session->mixerStream() : nullptr;
    if (m && device.liveStreams() > 0) {
        (void)vtest::eventually(
            [&] {
                return m != session->mixerStream() ||
                       (m->isPaused() && ctltest::lastFrameSilent(device)) ||
                       (ctltest::localDecodersAhead(*m, streamed) &&
                        (m->isEnded() ||
                         m->capacityBytes() - m->bufferedBytes() < m->refillMark()));
            },
            std::chrono::seconds(2));
    }
}

// One device period once the session is ahead of it (awaitSessionAhead): a hand-pumped
// device takes frames far faster than real time.
inline void pumpPeriod(player::BriskenSession* session, platform::audio::VirtualDevice& device) {
    awaitSessionAhead(session, device);
    device.pump(512);
}

// Pumps with `pump` until the device plays sound louder than `level`; false when it never
// does.
template <typename Pump>
[[nodiscard]] bool pumpUntilHeard(platform::audio::VirtualDevice& device, Pump&& pump,
                                  float level) {
    return vtest::stepUntil(
        [&] {
            for (float v : device.captured())
                if (std::fabs(v) > level) return true;
            return false;
        },
        [&] {
            pump();
            return true;
        });
}

}  // namespace stest
