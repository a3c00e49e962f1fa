/*
 * Settles the rate and channel count the output runs at, taking them from a fixed setting or the
 * source and then asking the device what it accepts. A zero from the target functions means no
 * request, which resolved replaces with the mixer's value. matchSource applies the same device
 * limits in one pass and also reports what was turned down.
 */
#include "engine/playback/controller/reconfigure_rules.h"

namespace player::reconfigure_rules {

uint8_t outputChannelsFor(uint8_t sourceChannels) {
    return sourceChannels == 4 ? 6 : sourceChannels;
}

namespace {
// A missing callback or an answer of 0 keeps the requested rate, so a nonzero request never turns
// into 0, which callers read as "none".
uint32_t clocked(uint32_t rate, const Device& device) {
    if (!device.negotiateRate) return rate;
    const uint32_t offered = device.negotiateRate(rate);
    return offered != 0 ? offered : rate;
}

uint8_t capped(uint8_t channels, const Device& device) {
    const uint8_t limit = device.maxChannels ? device.maxChannels() : 0;
    return limit > 0 && limit < channels ? limit : channels;
}
}  // namespace

uint32_t targetRate(uint8_t mode, uint32_t fixedRate, uint32_t sourceRate, const Device& device) {
    // Any other mode counts as no request, and the device is not asked about a zero rate.
    const uint32_t rate = mode == kFixed ? fixedRate : mode == kMatchSource ? sourceRate : 0;
    return rate == 0 ? 0 : clocked(rate, device);
}

uint8_t targetChannels(uint8_t mode, uint8_t fixedChannels, uint8_t sourceChannels,
                       const Device& device) {
    const uint8_t channels = mode == kFixed         ? fixedChannels
                             : mode == kMatchSource ? outputChannelsFor(sourceChannels)
                                                    : 0;
    return channels == 0 ? 0 : capped(channels, device);
}

Format resolved(Format target, Format current) {
    return {target.rate != 0 ? target.rate : current.rate,
            target.channels != 0 ? target.channels : current.channels};
}

SourceMatch matchSource(bool matchRate, bool matchChannels, Format source, Format current,
                        const Device& device) {
    SourceMatch out;
    out.format = current;
    if (matchChannels) {
        // Layout comes before the cap: a 4-channel source on a 2-channel device wants 6, gets 2
        // and records cappedFrom as 6.
        const uint8_t wanted =
            outputChannelsFor(source.channels != 0 ? source.channels : current.channels);
        out.format.channels = capped(wanted, device);
        if (out.format.channels != wanted) out.cappedFrom = wanted;
    }
    if (matchRate) {
        const uint32_t wanted = source.rate != 0 ? source.rate : current.rate;
        out.format.rate = clocked(wanted, device);
        if (out.format.rate != wanted) out.clockedFrom = wanted;
    }
    out.changes = out.format.rate != current.rate || out.format.channels != current.channels;
    return out;
}

}  // namespace player::reconfigure_rules
