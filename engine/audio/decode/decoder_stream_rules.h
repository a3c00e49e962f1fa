#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/audio/core/audio_format.h"
#include "engine/audio/decode/decoder_stream.h"

namespace player {

// The rules by which the playback controller builds a decoder stream, as free functions so
// that the controller and the tests share one form of each. Pure unless stated; any thread.

// Ring of a new decoder stream: the configured KB, raised to one second of the mixer's
// 64-bit audio.
uint64_t decoderRingBytes(uint32_t configuredKb, const AudioFormat& mixerFormat);

// What kind of place a resolved URL names.
enum class StreamUrlKind : uint8_t {
    Http,       // "http://" or "https://" at position 0
    LocalFile,  // an absolute path (or "file://" URL) of a file the user chose
    Refused,    // anything else: never opened
};
// localAllowed: the item was queued from a file the user picked.
StreamUrlKind classifyStreamUrl(const std::string& url, bool localAllowed);
// The path of a LocalFile URL ("file://" stripped).
std::string localPathOf(const std::string& url);

// "Unknown", "Mono", "Stereo", "Quad", "5.1", "7.1" or "Custom".
const char* channelCountName(uint32_t channels);

// Installs the processor chain for the mixer's format on an opened stream: the channel
// count is converted by the decoder, then widening to 64-bit, the DSD low-pass (dsdFilter
// 1..3, DSD codecs only) and the resampler to the mixer's rate. Engine loop.
// With continuePhase, the resampler continues the run of the stream it follows gaplessly
// (continuingPhase gave the phase), and the stream begins with its lead-in (chainLeadFrames).
std::shared_ptr<DataSourceDecoderStream> buildEffectChain(
    std::shared_ptr<DataSourceDecoderStream> stream, const AudioFormat& mixerFormat,
    uint8_t dsdFilter, uint8_t resamplerQuality, const uint64_t* continuePhase = nullptr);

// Whether `next`, opened, can continue the resampling run of `previous` (a stream it follows
// gaplessly, whose chain is installed): the same source rate, a resampler
// with a grid at the same rates and quality, no DSD filter in either, and an exact length of
// `previous`. Then `phase` gets where `next`'s first frame lies on the run's grid.
bool continuingPhase(const DataSourceDecoderStream& previous, const DataSourceDecoderStream& next,
                     const AudioFormat& mixerFormat, uint8_t dsdFilter, uint8_t resamplerQuality,
                     uint64_t& phase);

}  // namespace player
