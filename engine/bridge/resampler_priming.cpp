/*
 * Runs whole periods of zeros through a converter and throws the output away, counting only its
 * frames. The caller learns the shortfall against the exact rate ratio.
 */
#include "engine/bridge/resampler_priming.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "engine/audio/dsp/soxr_resampler.h"

namespace player {

std::size_t primeFramesFor(std::uint32_t inRate, std::uint32_t outRate, std::size_t frames) {
    if (inRate == 0 || outRate == 0) return frames;
    // The period is the fewest input frames that convert to whole output frames: 44100 to 48000
    // gives 147 in, 160 out. For 1000 frames, 7 periods make 1029.
    const std::size_t period = inRate / std::gcd(inRate, outRate);
    if (period > frames) return frames;
    return (frames + period - 1) / period * period;
}

std::size_t primeWithSilence(SoxrResampler& converter, std::uint32_t inRate, std::uint32_t outRate,
                             std::size_t frames, std::size_t runFrames) {
    if (inRate == 0 || outRate == 0 || runFrames == 0) return 0;
    const std::size_t prime = primeFramesFor(inRate, outRate, frames);
    const std::size_t channels = 2;
    const std::vector<double> silence(runFrames * channels, 0.0);
    const std::size_t capacity =
        static_cast<std::size_t>(std::ceil(static_cast<double>(runFrames) * outRate / inRate)) + 64;
    std::vector<double> out(capacity * channels);
    std::size_t given = 0;
    // Each run overwrites `out`; the last is cut to what remains, as in 512, 512, 5 for 1029.
    for (std::size_t done = 0; done < prime; done += runFrames)
        given += converter.processDouble(silence.data(), std::min(runFrames, prime - done),
                                         out.data(), capacity);
    const auto silenceOut = static_cast<std::size_t>(
        std::llround(static_cast<double>(prime) * outRate / static_cast<double>(inRate)));
    // Guards the unsigned subtraction from wrapping.
    return silenceOut > given ? silenceOut - given : 0;
}

}  // namespace player
