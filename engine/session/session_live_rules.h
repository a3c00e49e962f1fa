#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/audio/core/audio_stage.h"
#include "engine/ovra/ovra_receiver.h"

// The live-stream decisions of the session, apart from its threads so that they can be
// checked as tables.
namespace player::session_live_rules {

inline constexpr int kMinOvraBufferMs = 50;
inline constexpr int kMaxOvraBufferMs = 2000;

// The receive buffer a live change asks for, brought into the range the stream holds.
int clampOvraBufferMs(int ms);

// Receiver states (Idle 0 … Locked 4) in which a received stream needs the device.
bool ovraStateNeedsSound(uint8_t state);

// The master gain and the stored volume step of the self-loopback speaker volume (0..1):
// the gain follows the volume curve between its steps; out-of-range volumes play and are
// stored at the nearest end.
float loopbackGain(float volume);
uint8_t loopbackVolumeStep(float volume);

// The delay of the self-loopback route: the stored delay, or the one asked for when none
// is stored yet.
int loopbackDelayFor(int storedMs, int askedMs);

// The signal-path stages of a received stream: the network source in the sender's format and,
// when the receiver converts it, the resampler to the output rate. None until the stream
// tracks or locks onto a sender whose format is known.
inline constexpr uint8_t kPcmCodec = 13;
std::vector<AudioStage> ovraSourceStages(OvraReceiver::State state,
                                         const OvraReceiver::StreamFormat& format,
                                         const std::string& lockedSource);

}  // namespace player::session_live_rules
