#pragma once

#include <chrono>
#include <cmath>

#include "engine/audio/decode/decoder_stream.h"
#include "engine/audio/mixer/mixer_stream.h"
#include "engine/session/brisken_session.h"
#include "tests/engine/audio/output_test_support.h"
#include "tests/support/poll.h"

namespace stest {

// Whether every track the mixer plays now has audio waiting for the mixer's next refill.
// A hand-pumped device takes frames as fast as the test pumps, far faster than real time:
// unpaced, it drains a track's buffer within a moment a loaded machine holds its decoder
// back, and the mixer mixes silence for what real time would have had decoded long before.
inline bool tracksKeepUp(const player::MixerStream<double>& m) {
    for (const auto& in : m.getInputs()) {
        auto* track = dynamic_cast<player::DataSourceDecoderStream*>(in.stream.get());
        if (!track || in.delayFrames > 0 || !in.anchor.expired() || !track->isPrimed()) continue;
        if (!track->isEnded() && track->bufferedBytes() < track->capacityBytes() / 8) return false;
    }
    return true;
}

// One device period, once the session's mixer has refilled what the last one took from
// tracks that keep up (see tracksKeepUp). Without an open device it only yields.
inline void pumpPeriod(player::BriskenSession* session, platform::audio::VirtualDevice& device) {
    auto m = session ? session->mixerStream() : nullptr;
    if (m && device.liveStreams() > 0) {
        (void)vtest::eventually(
            [&] {
                return m != session->mixerStream() ||
                       (tracksKeepUp(*m) &&
                        m->capacityBytes() - m->bufferedBytes() < m->refillWakeMinFreeSpace());
            },
            std::chrono::seconds(2));
    }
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
