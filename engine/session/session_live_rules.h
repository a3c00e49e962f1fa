#pragma once

#include <cstdint>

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

}  // namespace player::session_live_rules
