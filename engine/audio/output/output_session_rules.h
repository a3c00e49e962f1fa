#pragma once

#include <cstdint>
#include <string>

#include "engine/audio/core/audio_stage.h"
#include "engine/audio/output/audio_output_backend.h"
#include "engine/audio/output/audio_output_signal_path.h"

namespace player {

// The rules by which the playback session opens the output and describes the signal path,
// kept as free functions so that every caller uses the same ones. Pure; any thread.

inline constexpr const char* kErrorBackendInit = "Failed to initialize audio backend";
inline constexpr const char* kErrorBackendStart = "Failed to start audio backend";
inline constexpr const char* kErrorNoBackendFactory = "No audio backend factory configured";
inline constexpr const char* kDacSettlingLog = "DAC settling: %u ms of silence after device open";

// The format the session asks of a back end: the rate (0 takes defaultRate), the channels,
// 32-bit float, a buffer of rate × bufferMs / 1000 frames and the layout of the channel table.
platform::AudioOutputBackend::Config backendConfigFor(uint32_t sampleRate, uint8_t channels,
                                                      uint32_t bufferMs, uint32_t defaultRate);

// The mixer stream's buffer: above 96 kHz scaled by rate / 96000, and with a back end at
// least five device callback periods.
uint32_t mixerBufferMs(uint32_t settingsBufferMs, uint32_t sampleRate, bool hasBackend,
                       uint32_t callbackFrames);

// The free space, in ms, at which the device's reads wake the mixer stream's fill thread:
// half its ring, so that one wake-up mixes a few device periods rather than one, but never
// so much that less than one device period is left in the ring when the wake-up comes (the
// fill thread then has a whole period to run before the device finds the ring short). 0,
// the buffered stream's minimum, when the period is not known or the ring holds fewer than
// three periods.
uint32_t mixerRefillMarkMs(uint32_t bufferMs, uint32_t sampleRate, uint32_t callbackFrames);

// Frames of silence the real-time mixer plays after the device opens; 0 when off or the
// rate is unknown.
uint64_t dacSettlingFrames(int32_t delayMs, uint32_t sampleRate);

// "FLAC", "MP3", ..., "Unknown" outside 1 to 15.
const char* codecLabel(uint8_t codec);
// "soxr" (the engine's high-quality resampler), "FFmpeg SWR", "Simple ZOH", "Device converter",
// "libsamplerate" (the live stream's receiver); "None" for anything else.
const char* resamplerLabel(uint8_t kind);

SignalStageInfo toSignalStageInfo(const AudioStage& stage);
SignalPathInfo buildSignalPath(const AudioStack& stack);

}  // namespace player
