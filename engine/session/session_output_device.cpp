/*
 * Pins the output device the caller picked and has the session's output rebuilt on it, returning
 * that rebuild's result.
 */
#include "engine/session/brisken_session.h"

namespace player {

// A sampleRate of 0 selects kDevice, the device as it comes; 96000, say, selects kDeviceAtFormat.
bool BriskenSession::setOutputDevice(const std::string& uid, uint32_t sampleRate,
                                     uint8_t bitsPerSample, bool isFloat) {
    SessionOutput::Rebuild request;
    request.swap = sampleRate ? SessionOutput::Swap::kDeviceAtFormat : SessionOutput::Swap::kDevice;
    request.device = devices_.pin(uid);
    request.format = platform::AudioDeviceFormat{sampleRate, bitsPerSample, isFloat};
    return output_.rebuild(request);
}

}  // namespace player
