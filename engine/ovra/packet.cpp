/*
 * Builds, parses and checks packets in one byte buffer, with every multi-byte field and sample
 * stored high byte first. A sender calls an init function, which writes the header and sets
 * length_, and for audio then calls encode_audio, which takes the format and channel count back
 * from that header. A receiver calls set_received_length, then validate_magic, then the validate
 * function for the packet's type, and only then reads the payload. The type-specific checks test
 * neither the magic nor the type byte.
 */
#include "engine/ovra/packet.h"

#include <cmath>
#include <cstring>

namespace ovra {
namespace {

constexpr uint8_t kMagic[4] = {'z', 'n', 'j', 'b'};

// Scales and clamps symmetrically, so the most negative code of the integer type is never
// produced: at 32767 the range is -32767 to 32767. The first test is negated because every
// comparison with NaN is false, which keeps NaN away from the integer cast; it comes out as
// positive full scale.
int32_t quantize(float v, double scale) {
    const double q = std::round(static_cast<double>(v) * scale);  // half away from zero
    if (!(q < scale)) return static_cast<int32_t>(scale);         // also NaN
    if (q < -scale) return static_cast<int32_t>(-scale);
    return static_cast<int32_t>(q);
}

}  // namespace

// Takes the raw header byte rather than the enum, so that an unknown value from the network can be
// tested. 0 means unknown, and callers rely on it to reject the packet.
int bytes_per_sample(uint8_t format) {
    switch (format) {
        case 0:
            return 2;
        case 1:
            return 3;
        case 2:
            return 4;
        default:
            return 0;
    }
}

void encode_sample(SampleFormat format, float v, uint8_t* out) {
    switch (format) {
        case SampleFormat::S16: {
            // The cast to unsigned keeps the two's complement bits for the shifts. For example
            // -0.5 scales to -16383.5, rounds to -16384 and is sent as C0 00.
            const auto q = static_cast<uint16_t>(static_cast<int16_t>(quantize(v, 32767.0)));
            out[0] = static_cast<uint8_t>(q >> 8);
            out[1] = static_cast<uint8_t>(q);
            break;
        }
        case SampleFormat::S24: {
            const auto q = static_cast<uint32_t>(quantize(v, 8388607.0));
            out[0] = static_cast<uint8_t>(q >> 16);
            out[1] = static_cast<uint8_t>(q >> 8);
            out[2] = static_cast<uint8_t>(q);
            break;
        }
        // The float's bits go out unchanged: unlike the integer formats, values beyond full scale
        // and NaN are not clamped.
        case SampleFormat::F32: {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            out[0] = static_cast<uint8_t>(bits >> 24);
            out[1] = static_cast<uint8_t>(bits >> 16);
            out[2] = static_cast<uint8_t>(bits >> 8);
            out[3] = static_cast<uint8_t>(bits);
            break;
        }
    }
}

float decode_sample(SampleFormat format, const uint8_t* in) {
    switch (format) {
        case SampleFormat::S16:
            return static_cast<float>(static_cast<int16_t>(in[0] << 8 | in[1])) / 32767.0f;
        case SampleFormat::S24: {
            int32_t v = in[0] << 16 | in[1] << 8 | in[2];
            // Extends the sign of the 24-bit value: bytes 80 00 01 read as 8388609, less 16777216
            // is -8388607, which decodes to -1.0.
            if (v & 0x800000) v -= 0x1000000;
            return static_cast<float>(v) / 8388607.0f;
        }
        case SampleFormat::F32: {
            const uint32_t bits = static_cast<uint32_t>(in[0]) << 24 |
                                  static_cast<uint32_t>(in[1]) << 16 |
                                  static_cast<uint32_t>(in[2]) << 8 | in[3];
            float v;
            std::memcpy(&v, &bits, 4);
            return v;
        }
    }
    return 0.0f;
}

Packet::Packet(int bufferSize) : buffer_(bufferSize > 0 ? static_cast<size_t>(bufferSize) : 0) {
    // Accessors read the fixed header fields; a tiny buffer still has room for them.
    if (buffer_.size() < kDescriptorBytes) buffer_.resize(kDescriptorBytes);
}

uint32_t Packet::u32(size_t at) const {
    // Each byte is widened to unsigned first; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return static_cast<uint32_t>(buffer_[at]) << 24 | static_cast<uint32_t>(buffer_[at + 1]) << 16 |
           static_cast<uint32_t>(buffer_[at + 2]) << 8 | buffer_[at + 3];
}
uint16_t Packet::u16(size_t at) const {
    return static_cast<uint16_t>(buffer_[at] << 8 | buffer_[at + 1]);
}
void Packet::put32(size_t at, uint32_t v) {
    buffer_[at] = static_cast<uint8_t>(v >> 24);
    buffer_[at + 1] = static_cast<uint8_t>(v >> 16);
    buffer_[at + 2] = static_cast<uint8_t>(v >> 8);
    buffer_[at + 3] = static_cast<uint8_t>(v);
}
void Packet::put16(size_t at, uint16_t v) {
    buffer_[at] = static_cast<uint8_t>(v >> 8);
    buffer_[at + 1] = static_cast<uint8_t>(v);
}

// Fills only the first eight bytes and leaves length_ alone, so each caller must set it after
// writing its own fields.
void Packet::init_header(PacketType type, uint8_t flags, SampleFormat format, int channels) {
    std::memcpy(buffer_.data(), kMagic, 4);
    buffer_[4] = type;
    buffer_[5] = flags;
    buffer_[6] = static_cast<uint8_t>(format);
    buffer_[7] = static_cast<uint8_t>(channels);
}

void Packet::init_descriptor(SampleFormat format, int channels, int maxPacketSize, int sampleRate,
                             int periodSize, int timestampFrameCount, uint32_t ntpSeconds,
                             uint32_t ntpFraction) {
    init_header(PT_DESCRIPTOR, 0, format, channels);
    put32(8, static_cast<uint32_t>(maxPacketSize));
    put32(12, static_cast<uint32_t>(sampleRate));
    put32(16, static_cast<uint32_t>(periodSize));
    put32(20, static_cast<uint32_t>(timestampFrameCount));
    put32(24, ntpSeconds);
    put32(28, ntpFraction);
    length_ = kDescriptorBytes;
}

void Packet::init_audio_data(uint8_t flags, SampleFormat format, int channels, int frameCount,
                             int numFrames, int transmitDelayUs) {
    init_header(PT_AUDIO, flags, format, channels);
    put32(8, static_cast<uint32_t>(frameCount));
    put32(12, static_cast<uint32_t>(numFrames));
    put32(16, static_cast<uint32_t>(transmitDelayUs));
    const int bytes = bytes_per_sample(static_cast<uint8_t>(format));
    // Stereo S24 with 240 frames adds 2 * 240 * 3 = 1440 bytes to the header. The samples
    // themselves are not written here; encode_audio fills them in, one channel at a time.
    length_ = kAudioHeaderBytes +
              (bytes ? static_cast<size_t>(channels) * static_cast<size_t>(numFrames) * bytes : 0);
    // A caller that sized the buffer too small sends a cut packet, never memory beyond it.
    if (length_ > buffer_.size()) length_ = buffer_.size();
}

bool Packet::init_metadata(uint32_t sequence, std::span<const uint8_t> payload) {
    // Both size checks come before the first write, so a refused payload leaves the packet as it
    // was. The first also keeps the size within the limit for the 16-bit length field.
    if (payload.size() > kMaxMetadataPayload) return false;
    if (kMetadataHeaderBytes + payload.size() > buffer_.size()) return false;
    init_header(PT_METADATA, 0, SampleFormat::S16, 0);
    put32(8, sequence);
    put16(12, 1);
    put16(14, static_cast<uint16_t>(payload.size()));
    if (!payload.empty())
        std::memcpy(buffer_.data() + kMetadataHeaderBytes, payload.data(), payload.size());
    length_ = kMetadataHeaderBytes + payload.size();
    return true;
}

void Packet::encode_audio(int channel, int firstFrame, int count, const float* src, int srcStride) {
    const int bytes = bytes_per_sample(sample_format());
    const int ch = channel_count();
    if (count <= 0 || bytes == 0 || channel < 0 || channel >= ch || firstFrame < 0) return;
    const size_t end = kAudioHeaderBytes +
                       static_cast<size_t>(bytes) * ch * (static_cast<size_t>(firstFrame) + count);
    // A block that does not fit is dropped whole, not in part. The limit is the buffer, not
    // length_.
    if (end > buffer_.size()) return;
    const auto format = static_cast<SampleFormat>(sample_format());
    // Samples are interleaved: in stereo S24, channel 1 of frame 10 starts (10 * 2 + 1) * 3 = 63
    // bytes after the header, and the next frame's sample lies 6 bytes on.
    uint8_t* out = buffer_.data() + kAudioHeaderBytes +
                   (static_cast<size_t>(firstFrame) * ch + channel) * bytes;
    const size_t step = static_cast<size_t>(ch) * bytes;
    for (int i = 0; i < count; ++i, out += step)
        encode_sample(format, src[static_cast<ptrdiff_t>(i) * srcStride], out);
}

// An error or empty read gives length 0, which fails every validate function, so bytes left from
// an earlier packet are not taken for new ones.
void Packet::set_received_length(int n) {
    length_ = n <= 0 ? 0
                     : (static_cast<size_t>(n) > buffer_.size() ? buffer_.size()
                                                                : static_cast<size_t>(n));
}

bool Packet::validate_magic() const {
    return length_ >= kHeaderBytes && std::memcmp(buffer_.data(), kMagic, 4) == 0;
}

bool Packet::validate_descriptor() const {
    if (length_ < kDescriptorBytes) return false;
    const int ch = channel_count();
    const int32_t rate = sender_sample_rate();
    const int32_t period = sender_period_size();
    if (ch < 1 || ch > kMaxChannels || bytes_per_sample(sample_format()) == 0) return false;
    if (rate < kMinSampleRate || rate > kMaxSampleRate) return false;
    // Rate and channel count can each be in range while their product is too large; it is formed
    // in 64 bits so that it cannot overflow.
    if (static_cast<int64_t>(rate) * ch > kMaxSamplesPerSecond) return false;
    // A period may last at most one second.
    return period > 0 && period <= rate;
}

bool Packet::validate_audio_data() const {
    if (length_ < kAudioHeaderBytes) return false;
    const int ch = channel_count();
    if (ch < 1 || ch > kMaxChannels || num_frames() <= 0 || sample_format() > 2) return false;
    // The frame count comes from the sender, so the size is computed in 64 bits. A packet cut
    // short by init_audio_data still announces its full frame count and is refused here.
    const uint64_t need = kAudioHeaderBytes + static_cast<uint64_t>(ch) *
                                                  static_cast<uint64_t>(num_frames()) *
                                                  bytes_per_sample(sample_format());
    return length_ >= need;
}

void Packet::init_clock(ClockKind kind, int32_t frame, int64_t a, int64_t b, int64_t c) {
    init_header(PT_CLOCK, 0, static_cast<SampleFormat>(kind), 0);
    put32(8, static_cast<uint32_t>(frame));
    const int64_t times[3] = {a, b, c};
    for (size_t i = 0; i < 3; ++i) {
        // Going through unsigned keeps the bits of negative times. The high word comes first, so
        // the three values start at offsets 12, 20 and 28.
        const auto v = static_cast<uint64_t>(times[i]);
        put32(12 + 8 * i, static_cast<uint32_t>(v >> 32));
        put32(16 + 8 * i, static_cast<uint32_t>(v));
    }
    length_ = kClockBytes;
}

void Packet::init_resend(int32_t frame, int32_t frames) {
    init_header(PT_RESEND, 0, SampleFormat::S16, 0);
    put32(8, static_cast<uint32_t>(frame));
    put32(12, static_cast<uint32_t>(frames));
    length_ = kResendBytes;
}

bool Packet::validate_resend() const {
    // The three header bytes that a resend request does not use must be zero, as init_resend
    // writes them. The first frame is not checked here, only the count.
    return length_ >= kResendBytes && buffer_[5] == 0 && buffer_[6] == 0 && buffer_[7] == 0 &&
           num_frames() > 0 && num_frames() <= kMaxResendFrames;
}

bool Packet::validate_clock() const {
    // Byte 6 holds the clock kind here, where audio packets hold the sample format.
    return length_ >= kClockBytes && buffer_[5] == 0 && buffer_[6] <= kClockReply;
}

bool Packet::validate_metadata() const {
    // The header length is tested first because the payload size at offset 14 means nothing until
    // those bytes have arrived. Extra bytes after the payload are accepted.
    return length_ >= kMetadataHeaderBytes && length_ >= kMetadataHeaderBytes + u16(14);
}

std::span<const uint8_t> Packet::metadata_payload() const {
    const size_t room = buffer_.size() - kMetadataHeaderBytes;
    const size_t n = u16(14);
    // The size is limited by the buffer, not by what was received, so validate_metadata must have
    // passed for the span to hold only this packet's bytes.
    return {buffer_.data() + kMetadataHeaderBytes, n < room ? n : room};
}

void Packet::decode_audio(int channel, int firstFrame, int count, float* dst, int dstStride) const {
    if (count <= 0) return;
    const int ch = channel_count();
    const int bytes = bytes_per_sample(sample_format());
    // Checked against the received length, where encode_audio checks the buffer. If any part of
    // the block is missing, all of it becomes silence, so dst is always filled for a positive
    // count.
    const bool ok = channel >= 0 && channel < ch && bytes != 0 && firstFrame >= 0 &&
                    length_ >= kAudioHeaderBytes + static_cast<uint64_t>(bytes) * ch *
                                                       (static_cast<uint64_t>(firstFrame) + count);
    if (!ok) {
        for (int i = 0; i < count; ++i) dst[static_cast<ptrdiff_t>(i) * dstStride] = 0.0f;
        return;
    }
    const auto format = static_cast<SampleFormat>(sample_format());
    const uint8_t* in = buffer_.data() + kAudioHeaderBytes +
                        (static_cast<size_t>(firstFrame) * ch + channel) * bytes;
    const size_t step = static_cast<size_t>(ch) * bytes;
    for (int i = 0; i < count; ++i, in += step)
        dst[static_cast<ptrdiff_t>(i) * dstStride] = decode_sample(format, in);
}

}  // namespace ovra
