#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ovra {

// Wire format of the live-audio stream: one packet per UDP datagram, big-endian fields,
// an 8-byte header ("znjb", type, flags, format, channels) in front of every packet.
enum PacketType : uint8_t {
    PT_DESCRIPTOR = 0,
    PT_AUDIO = 1,
    PT_METADATA = 2,
    PT_CLOCK = 3,
    PT_RESEND = 4
};
// A resend request (receiver to sender, a type that those which do not know it ignore):
// the audio of `frames` frames from the sender's frame `frame`, lost on the way. Header
// (flags, format and channels 0), frame (4), frames (4).
constexpr size_t kResendBytes = 16;
// The most frames one request asks for: a longer loss could not come back in time.
constexpr int32_t kMaxResendFrames = 16384;
// A clock packet (a type that receivers and senders which do not know it ignore) measures the
// link beside the stream: its format byte says which of these it is, its flags are 0. Times
// are each host's own steady clock, in ns.
//   kClockPeriod: sender to receiver, when the sender began the period of `frame`, and, from
//   a sender that knows when its own listener hears what it sends, the frame heard then
//   (the second time: kClockHeardMark + the counter; 0 when unknown);
//   kClockRequest: receiver to sender, sent at t1;
//   kClockReply: sender to receiver, t1 echoed, the request's arrival t2 and the reply's
//   departure t3.
enum ClockKind : uint8_t { kClockPeriod = 0, kClockRequest = 1, kClockReply = 2 };
constexpr int64_t kClockHeardMark = int64_t{1} << 32;
// A period clock packet's second time: the frame heard at the period's start, when known.
constexpr int64_t clock_heard_word(bool known, int32_t counter) {
    return known ? kClockHeardMark + static_cast<uint32_t>(counter) : 0;
}
constexpr bool clock_heard_counter(int64_t word, int32_t& counter) {
    if ((word >> 32) != 1) return false;
    counter = static_cast<int32_t>(static_cast<uint32_t>(word));
    return true;
}
// FL_LISTENER_MOVED, on a period start: the frames the descriptor before it names are heard
// by the sender's listener on another line than before (it paused, sought, its device
// started again). Receivers that know nothing of it pass it by.
enum PacketFlag : uint8_t {
    FL_PERIOD_START = 0x01,
    FL_SUSPEND = 0x02,
    FL_LISTENER_MOVED = 0x04,
    FL_TERMINATE = 0x80
};
enum class SampleFormat : uint8_t { S16 = 0, S24 = 1, F32 = 2 };

constexpr size_t kHeaderBytes = 8;
constexpr size_t kDescriptorBytes = 32;
constexpr size_t kAudioHeaderBytes = 20;
constexpr size_t kMetadataHeaderBytes = 16;
// Header, frame (4), then three 64-bit times.
constexpr size_t kClockBytes = 36;
constexpr int kMaxChannels = 64;
constexpr size_t kMaxMetadataPayload = 65535;
// The sender rates a receiver plays: the converter takes ratios up to 256 either way, and
// every output the engine opens runs at 8 to 768 kHz, so each of these can be converted.
constexpr int32_t kMinSampleRate = 8000;
constexpr int32_t kMaxSampleRate = 384000;
// Rate times channels of a playable stream (8 channels at 192 kHz): the receive ring is
// sized from it, so it bounds what one announcement can make the receiver allocate.
constexpr int64_t kMaxSamplesPerSecond = 1536000;

// 2, 3 or 4; 0 for a value that names no format.
int bytes_per_sample(uint8_t format);

// Per-sample codec, exposed for the tables that pin it down.
void encode_sample(SampleFormat format, float v, uint8_t* out);
float decode_sample(SampleFormat format, const uint8_t* in);

// One packet in memory: a zero-filled buffer of fixed size and the length that is valid.
// Owned by whoever builds or receives it; never shared between threads. Builders expect a
// buffer large enough for what they write (callers size it from their configuration).
class Packet {
public:
    explicit Packet(int bufferSize);
    Packet(Packet&&) noexcept = default;
    Packet& operator=(Packet&&) noexcept = default;

    void init_header(PacketType type, uint8_t flags, SampleFormat format, int channels);
    void init_descriptor(SampleFormat format, int channels, int maxPacketSize, int sampleRate,
                         int periodSize, int timestampFrameCount, uint32_t ntpSeconds,
                         uint32_t ntpFraction);
    void init_audio_data(uint8_t flags, SampleFormat format, int channels, int frameCount,
                         int numFrames, int transmitDelayUs);
    // False (packet untouched) for a payload of 65536 bytes or more, or one the buffer
    // cannot hold.
    bool init_metadata(uint32_t sequence, std::span<const uint8_t> payload);
    void init_clock(ClockKind kind, int32_t frame, int64_t a, int64_t b, int64_t c);
    // Read back with frame_count() and num_frames().
    void init_resend(int32_t frame, int32_t frames);
    void encode_audio(int channel, int firstFrame, int count, const float* src, int srcStride);
    // Rewrites an audio packet's transmit delay (each copy of a packet carries its own).
    void set_transmit_delay_us(int transmitDelayUs) {
        put32(16, static_cast<uint32_t>(transmitDelayUs));
    }

    std::span<uint8_t> receive_buffer() { return {buffer_.data(), buffer_.size()}; }
    void set_received_length(int n);
    std::span<const uint8_t> wire_data() const { return {buffer_.data(), length_}; }
    size_t length() const { return length_; }

    bool validate_magic() const;
    // A whole descriptor of a stream the receiver can play: 1 to 64 channels, a known
    // format, a rate within kMinSampleRate..kMaxSampleRate whose product with the channels
    // stays within kMaxSamplesPerSecond, and a period of at most one second.
    bool validate_descriptor() const;
    bool validate_audio_data() const;
    bool validate_metadata() const;
    // A whole clock packet of a known kind.
    bool validate_clock() const;
    // A whole resend request for 1 to kMaxResendFrames frames.
    bool validate_resend() const;

    uint8_t type() const { return buffer_[4]; }
    uint8_t flags() const { return buffer_[5]; }
    bool has_flag(PacketFlag f) const { return (flags() & f) != 0; }
    uint8_t sample_format() const { return buffer_[6]; }
    int channel_count() const { return buffer_[7]; }
    int32_t frame_count() const { return static_cast<int32_t>(u32(8)); }
    int32_t num_frames() const { return static_cast<int32_t>(u32(12)); }
    int32_t transmit_delay_us() const { return static_cast<int32_t>(u32(16)); }
    int32_t sender_max_packet_size() const { return static_cast<int32_t>(u32(8)); }
    int32_t sender_sample_rate() const { return static_cast<int32_t>(u32(12)); }
    int32_t sender_period_size() const { return static_cast<int32_t>(u32(16)); }
    int32_t descriptor_timestamp_frame_count() const { return static_cast<int32_t>(u32(20)); }
    uint32_t descriptor_timestamp_seconds() const { return u32(24); }
    uint32_t descriptor_timestamp_fraction() const { return u32(28); }
    uint32_t metadata_sequence() const { return u32(8); }
    uint16_t metadata_version() const { return u16(12); }
    std::span<const uint8_t> metadata_payload() const;
    ClockKind clock_kind() const { return static_cast<ClockKind>(buffer_[6]); }
    int32_t clock_frame() const { return static_cast<int32_t>(u32(8)); }
    // The three times: the period's start (kClockPeriod), or t1, t2, t3.
    int64_t clock_time(int i) const {
        const size_t at = 12 + 8 * static_cast<size_t>(i);
        return static_cast<int64_t>((static_cast<uint64_t>(u32(at)) << 32) | u32(at + 4));
    }

    // Zeros in place of samples the packet does not hold.
    void decode_audio(int channel, int firstFrame, int count, float* dst, int dstStride) const;

private:
    uint32_t u32(size_t at) const;
    uint16_t u16(size_t at) const;
    void put32(size_t at, uint32_t v);
    void put16(size_t at, uint16_t v);

    std::vector<uint8_t> buffer_;
    size_t length_ = 0;
};

}  // namespace ovra
