/*
 * Pins down the packet byte layout and the sender's and receiver's decision rules as tables of
 * inputs and expected results. Samples and metadata travel to bytes and back, while damaged
 * datagrams are made by editing a copy of valid bytes and handing it to a validator through raw().
 * The timing, gap, split and concealment rules are plain functions called with invented clock
 * readings and frame counts, so no socket or real clock takes part. Tests share no state. Order
 * matters only inside a test, where a packet, a counter or a pending period start is carried from
 * one check to the next.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "engine/ovra/arrival_time_rules.h"
#include "engine/ovra/channel_adapt_rules.h"
#include "engine/ovra/concealment_rules.h"
#include "engine/ovra/live_sender_rules.h"
#include "engine/ovra/packet.h"
#include "engine/ovra/period_start_rules.h"
#include "engine/ovra/receive_gap_rules.h"
#include "engine/ovra/stream_metadata.h"

using namespace ovra;

namespace {

// The buffer is sized by bytes_per_sample(), so comparing the result with a literal checks the
// sample's width as well as its bytes. The format is cast because that function takes the raw
// header byte, not the enum.
std::vector<uint8_t> encoded(SampleFormat f, float v) {
    std::vector<uint8_t> out(static_cast<size_t>(bytes_per_sample(static_cast<uint8_t>(f))));
    encode_sample(f, v, out.data());
    return out;
}

// A packet holding exactly `bytes` with the given header fields (big-endian), so that the
// validators see what a damaged or foreign datagram would give them.
Packet raw(std::vector<uint8_t> bytes) {
    // The input must fit these 2048 bytes, since the copy below has no check of its own. The
    // received length is set afterwards and is what tells the validators where the datagram ends;
    // the spare room behind it does not count.
    Packet p(2048);
    std::memcpy(p.receive_buffer().data(), bytes.data(), bytes.size());
    p.set_received_length(static_cast<int>(bytes.size()));
    return p;
}

// Builds the 20-byte header alone; a caller that wants a complete packet appends the samples. The
// edge tests rely on the offsets: format at byte 6, channel count at 7, frame count at 12 to 15
// with the highest byte first.
std::vector<uint8_t> audioHeader(uint8_t format, uint8_t channels, int32_t frames) {
    std::vector<uint8_t> b = {'z', 'n', 'j', 'b', 1, 0, format, channels, 0, 0, 0, 0};
    // Shifting the unsigned copy gives a negative count its plain two's complement bytes, with no
    // sign extension to think about.
    const auto f = static_cast<uint32_t>(frames);
    b.insert(b.end(), {static_cast<uint8_t>(f >> 24), static_cast<uint8_t>(f >> 16),
                       static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)});
    b.insert(b.end(), {0, 0, 0, 0});
    return b;
}

}  // namespace

// Integer formats clamp to -1..1, scale by the largest positive value and round. For S24, 0.5 *
// 8388607 = 4194303.5 becomes 4194304, which is 40 00 00. Clamping before scaling keeps the range
// symmetric, so the most negative code is never sent.
TEST(OvraPacketCodec, SampleEncodingTable) {
    struct Row {
        SampleFormat format;
        float value;
        std::vector<uint8_t> wire;
    };
    const std::vector<Row> rows = {
        {SampleFormat::S16, 1.0f, {0x7F, 0xFF}},
        {SampleFormat::S16, -1.0f, {0x80, 0x01}},
        {SampleFormat::S16, -1.5f, {0x80, 0x01}},  // clamped to -32767, never -32768
        {SampleFormat::S16, 2.0f, {0x7F, 0xFF}},
        {SampleFormat::S16, 0.0f, {0x00, 0x00}},
        {SampleFormat::S16, 0.5f, {0x40, 0x00}},  // 16383.5 rounds away from zero
        {SampleFormat::S24, 0.5f, {0x40, 0x00, 0x00}},
        {SampleFormat::S24, -1.0f, {0x80, 0x00, 0x01}},
        {SampleFormat::S24, 1.25f, {0x7F, 0xFF, 0xFF}},
        {SampleFormat::F32, 1.0f, {0x3F, 0x80, 0x00, 0x00}},
        {SampleFormat::F32, -1.5f, {0xBF, 0xC0, 0x00, 0x00}},  // float is not clamped
    };
    for (const Row& r : rows)
        EXPECT_EQ(encoded(r.format, r.value), r.wire)
            << static_cast<int>(r.format) << " " << r.value;
}

TEST(OvraPacketCodec, DecodingTable) {
    const uint8_t s16min[] = {0x80, 0x00};
    // A foreign sender may still use the code that the encoder avoids. Decoding divides by 32767
    // without clamping, so the result is slightly below -1 and later code must cope with that.
    EXPECT_FLOAT_EQ(decode_sample(SampleFormat::S16, s16min), -32768.0f / 32767.0f);
    const uint8_t s24neg[] = {0xFF, 0xFF, 0xFF};
    // Three FF bytes must be sign-extended from bit 23 to give -1; without that they would read as
    // 16777215 and decode to about 2.
    EXPECT_FLOAT_EQ(decode_sample(SampleFormat::S24, s24neg), -1.0f / 8388607.0f);
    const uint8_t s24half[] = {0x40, 0x00, 0x00};
    EXPECT_FLOAT_EQ(decode_sample(SampleFormat::S24, s24half), 4194304.0f / 8388607.0f);
    for (float v : {0.25f, -0.75f, 1.0f, -1.0f}) {
        for (SampleFormat f : {SampleFormat::S16, SampleFormat::S24, SampleFormat::F32}) {
            const auto w = encoded(f, v);
            // One S16 step is the tolerance for the coarsest format; rounding to the nearest code
            // costs at most half of it.
            EXPECT_NEAR(decode_sample(f, w.data()), v, 1.0 / 32767) << static_cast<int>(f);
        }
    }
}

TEST(OvraPacketCodec, AudioRoundTripAndOutOfRangeReadsGiveZeros) {
    // Interleaved input: channel c starts at src + c and advances by the stride of 2, the last
    // argument of encode_audio() and decode_audio().
    const float src[] = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f, -0.6f};  // 3 frames x 2 channels
    Packet p(256);
    p.init_audio_data(FL_PERIOD_START, SampleFormat::S24, 2, 1000, 3, 42);
    // A 20-byte header plus 2 channels of 3 frames at 3 bytes each, 38 in total. The length is
    // already final after init_audio_data(), before a sample has been written.
    EXPECT_EQ(p.length(), 20u + 2 * 3 * 3);
    for (int c = 0; c < 2; ++c) p.encode_audio(c, 0, 3, src + c, 2);
    ASSERT_TRUE(p.validate_magic());
    ASSERT_TRUE(p.validate_audio_data());
    EXPECT_EQ(p.frame_count(), 1000);
    EXPECT_EQ(p.num_frames(), 3);
    EXPECT_EQ(p.transmit_delay_us(), 42);
    EXPECT_TRUE(p.has_flag(FL_PERIOD_START));
    float dst[6];
    for (int c = 0; c < 2; ++c) p.decode_audio(c, 0, 3, dst + c, 2);
    // Half a 24-bit step is about 6e-8, so this bound would catch a fall back to 16-bit precision,
    // where the error can reach 1.5e-5.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(dst[i], src[i], 1e-6);

    // The nines mark what decode_audio() has written: an out-of-range read must overwrite the
    // requested samples with silence, not leave old audio in the caller's buffer.
    float out[4] = {9, 9, 9, 9};
    p.decode_audio(2, 0, 2, out, 1);  // no channel 2
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    std::fill(out, out + 4, 9.0f);
    // Frame 2 exists and holds 0.5, yet it comes out as zero because the range is judged as a
    // whole. Only the two requested samples are written, so out[2] keeps its nine.
    p.decode_audio(0, 2, 2, out, 1);  // frames 2 and 3 of 3
    EXPECT_EQ(out[0], 0.0f) << "a run that leaves the packet is zeros throughout";
    EXPECT_EQ(out[1], 0.0f);
    EXPECT_EQ(out[2], 9.0f);
    std::fill(out, out + 4, 9.0f);
    p.decode_audio(0, -1, 1, out, 1);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(OvraPacketValidation, EdgeTable) {
    std::vector<uint8_t> good = audioHeader(2, 2, 3);
    // Format 2 takes 4 bytes a sample: 2 channels * 3 frames * 4 = 24 bytes after the header, 44
    // in all, exactly what the header promises.
    good.resize(good.size() + 2 * 3 * 4);
    struct Row {
        const char* what;
        std::vector<uint8_t> bytes;
        bool magic, audio;
    };
    // Edits a fresh copy, so a row differs from the good packet in one respect only and its
    // verdict can be put down to that.
    auto with = [&](auto edit) {
        auto b = good;
        edit(b);
        return b;
    };
    // The two validators are independent: a wrong magic still passes the audio check, so a
    // receiver has to ask both. The promised size is a minimum, which is why a trailing byte is
    // accepted. The huge count is 0x7F000003 frames of 8 bytes; that product needs 64 bits, as in
    // a signed 32-bit integer it would wrap to a negative size and pass for short enough. Seven
    // bytes fail the magic check although the first four match.
    const std::vector<Row> rows = {
        {"complete", good, true, true},
        {"one byte more", with([](auto& b) { b.push_back(0); }), true, true},
        {"one byte short", with([](auto& b) { b.pop_back(); }), true, false},
        {"0 channels", with([](auto& b) { b[7] = 0; }), true, false},
        {"65 channels", with([](auto& b) { b[7] = 65; }), true, false},
        {"format 3", with([](auto& b) { b[6] = 3; }), true, false},
        {"0 frames", with([](auto& b) { b[15] = 0; }), true, false},
        {"negative frames", with([](auto& b) { b[12] = 0x80; }), true, false},
        {"huge frames", with([](auto& b) { b[12] = 0x7F; }), true, false},
        {"other magic", with([](auto& b) { b[0] = 'Z'; }), false, true},
        {"7 bytes", {'z', 'n', 'j', 'b', 1, 0, 2}, false, false},
    };
    for (const Row& r : rows) {
        const Packet p = raw(r.bytes);
        EXPECT_EQ(p.validate_magic(), r.magic) << r.what;
        EXPECT_EQ(p.validate_audio_data(), r.audio) << r.what;
    }
}

TEST(OvraPacketValidation, DescriptorAndMetadataEdges) {
    Packet d(64);
    // The last two values have their top bit set, so they come back unchanged only if they are
    // handled as unsigned.
    d.init_descriptor(SampleFormat::F32, 2, 1472, 44100, 1024, 7, 3900000000u, 0x80000000u);
    EXPECT_EQ(d.length(), 32u);
    EXPECT_TRUE(d.validate_descriptor());
    EXPECT_EQ(d.sender_max_packet_size(), 1472);
    EXPECT_EQ(d.sender_sample_rate(), 44100);
    EXPECT_EQ(d.sender_period_size(), 1024);
    EXPECT_EQ(d.descriptor_timestamp_frame_count(), 7);
    EXPECT_EQ(d.descriptor_timestamp_seconds(), 3900000000u);
    EXPECT_EQ(d.descriptor_timestamp_fraction(), 0x80000000u);
    // These valid bytes are the base for the edits below; rate sits at 12 to 15 and period at 16
    // to 19.
    std::vector<uint8_t> bytes(d.wire_data().begin(), d.wire_data().end());
    auto check = [&](auto edit, bool ok, const char* what) {
        auto b = bytes;
        edit(b);
        EXPECT_EQ(raw(b).validate_descriptor(), ok) << what;
    };
    check([](auto& b) { b.pop_back(); }, false, "31 bytes");
    check([](auto& b) { std::fill(b.begin() + 12, b.begin() + 16, 0); }, false, "rate 0");
    check([](auto& b) { b[12] = 0x80; }, false, "negative rate");
    check([](auto& b) { std::fill(b.begin() + 16, b.begin() + 20, 0); }, false, "period 0");
    // Only what a receiver can play is announced: 1 to 64 channels of a known format, a
    // rate the converter takes, rate times channels within what the ring is sized for and
    // a period of at most a second.
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    // Rate and channel count are bounded both separately and as a product. 192,000 * 8 and 24,000
    // * 64 both give 1,536,000 and pass, while 48,000 * 64 = 3,072,000 fails although each factor
    // is allowed alone. In the first row the product would wrap to -64 in 32 bits, so the rate
    // limit or a wide multiplication has to stop it. The period limit follows the stream's own
    // rate: 44,100 frames pass at 44.1 kHz, one more does not.
    const struct {
        const char* what;
        uint32_t rate;
        uint8_t channels, format;
        uint32_t period;
        bool ok;
    } rows[] = {
        {"2,147,483,647 Hz", 2147483647u, 64, 2, 1024, false},
        {"1 MHz", 1000000, 2, 2, 1024, false},
        {"384 kHz stereo", 384000, 2, 2, 1024, true},
        {"384,001 Hz", 384001, 2, 2, 1024, false},
        {"8 kHz mono", 8000, 1, 0, 1024, true},
        {"7,999 Hz", 7999, 1, 0, 1024, false},
        {"8 channels at 192 kHz", 192000, 8, 1, 1024, true},
        {"64 channels at 48 kHz", 48000, 64, 2, 1024, false},
        {"64 channels at 24 kHz", 24000, 64, 2, 1024, true},
        {"0 channels", 44100, 0, 2, 1024, false},
        {"65 channels", 44100, 65, 2, 1024, false},
        {"format 3", 44100, 2, 3, 1024, false},
        {"a period of a second", 44100, 2, 2, 44100, true},
        {"a period longer than a second", 44100, 2, 2, 44101, false},
    };
    for (const auto& r : rows) {
        auto b = bytes;
        b[6] = r.format;
        b[7] = r.channels;
        put32(b, 12, r.rate);
        put32(b, 16, r.period);
        EXPECT_EQ(raw(b).validate_descriptor(), r.ok) << r.what;
    }

    Packet m(2048);
    const std::vector<uint8_t> payload = {1, 2, 3};
    ASSERT_TRUE(m.init_metadata(9, payload));
    // A 16-byte header and 3 bytes of payload.
    EXPECT_EQ(m.length(), 19u);
    EXPECT_TRUE(m.validate_metadata());
    EXPECT_EQ(m.metadata_version(), 1);
    std::vector<uint8_t> mb(m.wire_data().begin(), m.wire_data().end());
    mb.pop_back();
    EXPECT_FALSE(raw(mb).validate_metadata()) << "payload length beyond the datagram";
    // Starts again from the packet, since the copy was shortened above and would fail for its
    // length rather than show how the version is treated.
    mb = {m.wire_data().begin(), m.wire_data().end()};
    mb[13] = 2;
    EXPECT_TRUE(raw(mb).validate_metadata()) << "the version is the receiver's check";

    // Large enough for 16 + 65536 bytes, so the refusal below comes from the payload limit of
    // 65535 and not from lack of room. Callers must look at the result, because a refused payload
    // leaves the packet as it was.
    Packet big(70000);
    const std::vector<uint8_t> tooLarge(65536, 0);
    EXPECT_FALSE(big.init_metadata(1, tooLarge));
    EXPECT_EQ(big.length(), 0u) << "untouched";
    const std::vector<uint8_t> largest(65535, 7);
    EXPECT_TRUE(big.init_metadata(1, largest));
    EXPECT_EQ(big.length(), 16u + 65535);
    Packet small(100);
    // 16 + 85 = 101 bytes, one more than the buffer holds.
    EXPECT_FALSE(small.init_metadata(1, std::vector<uint8_t>(85, 0))) << "beyond the buffer";
}

TEST(OvraMetadata, RoundTripOfEveryField) {
    StreamMetadata m;
    m.source = "machine-1";
    m.playbackState.set(2);
    m.title = "Title \xC3\xA9";
    m.artist = "Artist";
    m.album = "Album";
    m.trackId = "100";
    m.artistId = "98";
    m.albumId = "99";
    m.thumb = "/library/metadata/99/thumb/1";
    m.queueSource = "machine-2";
    m.queueId = "77";
    m.senderUuid = "uuid";
    m.durationMs.set(250000);
    m.positionMs.set(1234);
    // The largest 32-bit value, to show that it is carried as a number and not taken as a mark for
    // "absent".
    m.spareValue.set(0xFFFFFFFFu);
    EXPECT_EQ(decode_metadata_tlv(encode_metadata_tlv(m)), m);
    // Unset fields are left out of the encoding, so metadata with nothing set takes no bytes at
    // all.
    EXPECT_TRUE(encode_metadata_tlv(StreamMetadata{}).empty());

    StreamMetadata longTitle;
    // An entry's length field has 16 bits, so 65535 bytes is the longest text that survives whole.
    // One byte more is cut off by the encoder rather than wrapping the length to 0 and throwing
    // the reader out of step.
    longTitle.title.assign(65535, 'x');
    EXPECT_EQ(decode_metadata_tlv(encode_metadata_tlv(longTitle)), longTitle);
    longTitle.title.push_back('y');
    EXPECT_EQ(decode_metadata_tlv(encode_metadata_tlv(longTitle)).title.size(), 65535u);

    StreamMetadata onlyPosition;
    // Position 0 is a real value, the start of a track; emptiness goes by whether a field was set,
    // not by what it holds.
    onlyPosition.positionMs.set(0);
    EXPECT_FALSE(onlyPosition.empty());
    EXPECT_TRUE(StreamMetadata{}.empty());
}

TEST(OvraMetadata, TolerantDecoding) {
    // One entry is a 2-byte tag, a 2-byte length and the value, both numbers with the highest byte
    // first.
    auto entry = [](uint16_t tag, std::vector<uint8_t> v) {
        std::vector<uint8_t> e = {static_cast<uint8_t>(tag >> 8), static_cast<uint8_t>(tag),
                                  static_cast<uint8_t>(v.size() >> 8),
                                  static_cast<uint8_t>(v.size())};
        e.insert(e.end(), v.begin(), v.end());
        return e;
    };
    auto cat = [](std::vector<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Entries with the wrong size for their field are dropped, but their declared length is still
    // used to step over them; otherwise the title and position behind them would be lost.
    StreamMetadata m = decode_metadata_tlv(
        cat({entry(2, {1, 2}), entry(32, {0, 0, 1}), entry(99, {5, 5, 5}), entry(16, {'A'}),
             entry(16, {'B', 'C'}), entry(33, {0, 0, 0, 5})}));
    EXPECT_FALSE(m.playbackState.present) << "length 2";
    EXPECT_FALSE(m.durationMs.present) << "length 3";
    EXPECT_EQ(m.title, "BC") << "unknown tag skipped, later entry wins";
    EXPECT_TRUE(m.positionMs.present);
    EXPECT_EQ(m.positionMs.value, 5u);

    auto overrun = entry(17, {'a', 'b', 'c'});
    // The low length byte now claims 9 bytes where 3 follow. Decoding stops there without reading
    // past the end and keeps what came before, as the title "T" shows.
    overrun[3] = 9;
    EXPECT_TRUE(decode_metadata_tlv(overrun).empty());
    EXPECT_EQ(decode_metadata_tlv(cat({entry(16, {'T'}), overrun})).title, "T");
    // Three bytes cannot hold the 4-byte entry header.
    EXPECT_TRUE(decode_metadata_tlv(std::vector<uint8_t>{0, 16, 0}).empty());
}

TEST(OvraSenderRules, PacketSplitTable) {
    struct Row {
        int maxPacket, bytes, channels, period;
        int perPacket;
        std::vector<int> split;
    };
    // The frame counts fit 48 bytes taken off the packet size first: (1500 - 48) / 8 = 181.5, so
    // 181 stereo float frames, and 1452 / 4 = 363 for S16. For 64 float channels one frame needs
    // 256 bytes, more than the 252 left of 300, so the answer is 0 and nothing can be sent. An
    // empty split means that the exact list is not compared.
    const std::vector<Row> rows = {
        {1500, 4, 2, 1024, 181, {170, 171, 171, 170, 171, 171}},
        {1500, 4, 64, 1024, 5, {}},
        {1500, 2, 2, 1024, 363, {341, 342, 341}},
        {1500, 4, 2, 181, 181, {181}},
        {300, 4, 64, 1024, 0, {}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(frames_per_packet(r.maxPacket, r.bytes, r.channels), r.perPacket)
            << r.maxPacket << "/" << r.channels;
        // A period is cut into as few packets as possible, with sizes at most one frame apart:
        // 1024 frames at up to 181 need 6, and the 4 frames left over from 6 * 170 are spread
        // among them instead of forming a short last packet. The call must also return when the
        // limit is 0.
        const auto s = split_period(r.period, r.perPacket);
        if (!r.split.empty()) EXPECT_EQ(s, r.split);
        int sum = 0;
        for (int n : s) {
            sum += n;
            EXPECT_LE(n, r.perPacket);
        }
        if (r.perPacket > 0) EXPECT_EQ(sum, r.period);
    }
    EXPECT_EQ(split_period(1024, 5).size(), 205u);
    // Audio packets of 1380 and 1388 bytes at the defaults.
    EXPECT_EQ(20 + 170 * 2 * 4, 1380);
    EXPECT_EQ(20 + 171 * 2 * 4, 1388);
}

TEST(OvraReceiveRules, GapTable) {
    struct Row {
        int64_t gap;
        int64_t freeFrames;
        GapAction action;
    };
    const int32_t rate = 44100;
    // The gap is the packet's frame position minus the expected one. Up to a second behind (44,100
    // frames here) counts as late; further back, the sender is taken to have restarted its
    // counter. Ahead, silence fills up to 48,000 frames, provided the gap and the packet's own 181
    // frames both fit: 3072 + 181 = 3253 fits exactly, whereas 3200 free frames are too few.
    const std::vector<Row> rows = {
        {0, 100000, GapAction::InOrder},
        {-1, 100000, GapAction::DropLate},
        {-1000, 100000, GapAction::DropLate},
        {-44100, 100000, GapAction::DropLate},
        {-44101, 100000, GapAction::Rebase},
        {-50000, 100000, GapAction::Rebase},
        {10, 100000, GapAction::FillSilence},
        {3072, 100000, GapAction::FillSilence},
        {48000, 100000, GapAction::FillSilence},
        {48001, 100000, GapAction::Rebase},
        // More silence than the reader has room for: re-based instead of overrunning it.
        {3072, 3200, GapAction::Rebase},
        {3072, 3072 + 181, GapAction::FillSilence},
    };
    for (const Row& r : rows)
        EXPECT_EQ(classify_gap(r.gap, rate, r.freeFrames, 181), r.action) << r.gap;
    // The division rounds down, so a gap shorter than the divisor counts as no lost packet. A
    // divisor of 0 is answered with 1 rather than divided by.
    EXPECT_EQ(missing_packets(10, 1024), 0);
    EXPECT_EQ(missing_packets(3072, 1024), 3);
    EXPECT_EQ(missing_packets(10, 0), 1);
    // A jump of the counter by billions of frames stops at the largest count, and so does a
    // count it is added to: neither wraps to a negative number.
    EXPECT_EQ(missing_packets(int64_t{1} << 62, 1024), INT32_MAX);
    std::atomic<int32_t> count{INT32_MAX - 2};
    add_capped(count, 1);
    EXPECT_EQ(count.load(), INT32_MAX - 1);
    add_capped(count, missing_packets(int64_t{1} << 40, 181));
    EXPECT_EQ(count.load(), INT32_MAX);
}

// A forward gap is loss only as far as the sender's counter can have run since the last
// audio, give or take two periods and 100 ms; a late run is followed only past a fill's end.
TEST(OvraReceiveRules, ForwardGapAndLateRunTable) {
    struct Gap {
        int64_t gap, elapsedNs;
        int32_t rate, period;
        bool plausible;
    };
    // At 44.1 kHz the slack is 2 * 1024 + 4410 = 6458 frames, and the time since the last audio
    // adds to it: after one second up to 44,100 + 6458 = 50,558 frames are believed. Both limits
    // are inclusive.
    const std::vector<Gap> gaps = {
        {10, 0, 44100, 1024, true},
        {2048 + 4410, 0, 44100, 1024, true},        // the slack, at once
        {2048 + 4411, 0, 44100, 1024, false},       // past it
        {47999, 0, 44100, 1024, false},             // just under the fill limit, at once
        {47999, 1'000'000'000, 44100, 1024, true},  // after a second without audio
        {44100 + 6458, 1'000'000'000, 44100, 1024, true},
        {44100 + 6459, 1'000'000'000, 44100, 1024, false},
        {4000, -5, 48000, 0, true},  // a clock read backwards counts as no time
        {9000, 0, 0, 1024, true},    // no rate known: nothing to judge by
    };
    for (const Gap& g : gaps)
        EXPECT_EQ(plausible_forward_gap(g.gap, g.elapsedNs, g.rate, g.period), g.plausible)
            << g.gap << " after " << g.elapsedNs << " ns";
    struct Run {
        int run;
        int64_t endFrame, jumpFrame;
        bool follow;
    };
    // Following needs three packets in a row and an end beyond the frame where the last fill
    // stopped; -1 stands for no fill yet and rules it out whatever the run's length.
    const std::vector<Run> runs = {
        {3, 5000, 4724, true},   // runs on past the packet the fill led up to
        {2, 5000, 4724, false},  // not yet a run
        {9, 4724, 4724, false},  // only filling the hole: the lost packets come late
        {5, 5000, -1, false},    // no fill since the stream began: late duplicates
    };
    for (const Run& r : runs)
        EXPECT_EQ(follow_late_run(r.run, r.endFrame, r.jumpFrame), r.follow)
            << r.run << " " << r.endFrame << " " << r.jumpFrame;
}

// A loss plays the last audio mirrored on from the frame before it, fading over 20 ms or
// the gap: continuous where it starts, silent only past the fade.
TEST(OvraConcealmentRules, Table) {
    // The index bounces between the ends of the history, repeating the end frame at each turn: for
    // 4 frames it runs 3 2 1 0 0 1 2 3 3. Neighbouring output frames therefore come from
    // neighbouring or equal source frames, which avoids a jump where the history runs out. Length
    // 0 must give 0 without a modulo by zero.
    struct Source {
        int64_t i;
        size_t length, frame;
    };
    for (const Source& r : std::vector<Source>{{0, 4, 3},
                                               {1, 4, 2},
                                               {3, 4, 0},
                                               {4, 4, 0},
                                               {5, 4, 1},
                                               {7, 4, 3},
                                               {8, 4, 3},
                                               {0, 1, 0},
                                               {9, 1, 0},
                                               {0, 0, 0}})
        EXPECT_EQ(conceal_source_frame(r.i, r.length), r.frame) << r.i << " of " << r.length;
    struct Gain {
        int64_t i, gap;
        int32_t rate;
        float gain;
    };
    // The fade lasts for the gap or 20 ms, whichever is longer. A gap of 181 frames fades over
    // 882, so it ends at about 0.8 and hardly dips, while one of 2000 fades over its own length
    // and reaches 0 just as it ends. With no rate the gap alone decides, so 5 of 10 gives 0.5.
    for (const Gain& g : std::vector<Gain>{{0, 181, 44100, 1.0f},
                                           {441, 181, 44100, 0.5f},  // fades over 882 frames
                                           {882, 2000, 44100, 1.0f - 882.0f / 2000.0f},
                                           {1999, 2000, 44100, 1.0f - 1999.0f / 2000.0f},
                                           {2000, 2000, 44100, 0.0f},
                                           {5, 10, 0, 0.5f}})
        EXPECT_FLOAT_EQ(conceal_gain(g.i, g.gap, g.rate), g.gain) << g.i << " " << g.gap;
    // A stereo history of a rising ramp: the gap starts with the newest frame, goes back.
    const std::vector<float> history = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};
    std::vector<float> out(8 * 2, 9.0f);
    // The 8 frames are taken from history frames 2 1 0 0 1 2 2 1, with left and right kept apart.
    // At 48 kHz the fade is 960 frames, so the gain never falls below 1 - 7/960 and no sample can
    // reach zero.
    conceal(out.data(), 0, 8, 8, 48000, history.data(), 3, 2);
    const float g1 = conceal_gain(1, 8, 48000);
    EXPECT_FLOAT_EQ(out[0], 0.3f);
    EXPECT_FLOAT_EQ(out[1], -0.3f);
    EXPECT_FLOAT_EQ(out[2], 0.2f * g1);
    EXPECT_FLOAT_EQ(out[3], -0.2f * g1);
    for (float v : out) EXPECT_NE(v, 0.0f) << "no zeros within the fade";
    std::vector<float> none(4, 9.0f);
    // With zero history frames the buffer must still be written, as the nines would otherwise be
    // played.
    conceal(none.data(), 0, 2, 2, 48000, history.data(), 0, 2);
    EXPECT_EQ(none, std::vector<float>(4, 0.0f)) << "nothing to go on from: silence";
}

// Takes the wanted output channel and the source's channel count. A channel the source has is used
// as it is, and one beyond its last falls back to channel 0, so a mono source is heard on both
// sides.
TEST(OvraChannelRule, Table) {
    EXPECT_EQ(source_channel_for(0, 1), 0u);  // mono on both sides
    EXPECT_EQ(source_channel_for(1, 1), 0u);
    EXPECT_EQ(source_channel_for(1, 2), 1u);
    EXPECT_EQ(source_channel_for(1, 6), 1u);  // surround keeps its front pair
    EXPECT_EQ(source_channel_for(2, 2), 0u);
}

TEST(OvraReceiveRules, SteadyArrivalTable) {
    // The kernel stamps packets by the system clock while the expected results are on the steady
    // one. The wait, system time now minus the stamp, is subtracted from the steady time now. A
    // wait that is negative or longer than kMaxSocketWaitNs points to a clock that was set, so the
    // time of the read is used instead.
    constexpr int64_t kSteady = 7'000'000'000, kSystem = 1'700'000'000'000'000'000;
    struct Row {
        int64_t kernel;
        int64_t expected;
        const char* what;
    } rows[] = {
        {kSystem - 1'500'000, kSteady - 1'500'000, "waited 1.5 ms in the socket"},
        {kSystem, kSteady, "read as it arrived"},
        {kSystem - kMaxSocketWaitNs, kSteady - kMaxSocketWaitNs, "the longest believed wait"},
        {0, kSteady, "no stamp from the kernel"},
        {-5, kSteady, "a negative stamp"},
        {kSystem + 1, kSteady, "stamped after the read: the clock stepped back"},
        {kSystem - kMaxSocketWaitNs - 1, kSteady, "the clock stepped forward"},
    };
    for (const Row& r : rows)
        EXPECT_EQ(steady_arrival_ns(kSteady, kSystem, r.kernel), r.expected) << r.what;
}

// A period of 1024 frames from ring position 4096, begun (by its first packet) at 10.000 s.
// Its further packets each say when they think it began; the earliest word counts, a
// packet of another period or a later one counts nowhere, and the period is due once the
// ring holds all of it.
TEST(OvraReceiveRules, PeriodStartTable) {
    struct Row {
        int64_t position;
        double start;
        double expected;  // the pending start after the packet
        const char* what;
    } rows[] = {
        {4096 + 181, 10.0002, 10.0, "a later word leaves the first"},
        {4096 + 362, 9.9970, 9.9970, "the first packet was held up 3 ms"},
        {4096 + 543, 9.9990, 9.9970, "the earliest word stays"},
        {4096 + 1024, 9.9000, 9.9970, "the next period's packet is not this period's"},
        {4000, 9.9000, 9.9970, "nor is one from before it"},
    };
    // The period covers positions 4096 up to but not including 5120. The same object goes through
    // the whole table, so an expected time depends on the rows before it and their order matters.
    PendingPeriodStart p = open_period_start(4096, 1024, 10.0, FL_PERIOD_START);
    EXPECT_TRUE(p.open);
    EXPECT_EQ(p.endPosition, 4096 + 1024);
    EXPECT_EQ(p.flags, FL_PERIOD_START);
    for (const Row& r : rows) {
        note_period_packet(p, r.position, r.start);
        EXPECT_DOUBLE_EQ(p.time, r.expected) << r.what;
    }
    EXPECT_FALSE(period_start_due(p, 4096 + 1023)) << "one frame short";
    EXPECT_TRUE(period_start_due(p, 4096 + 1024)) << "all of it in the ring";
    EXPECT_TRUE(period_start_due(p, 4096 + 3000)) << "the last packets were lost";
    // Position 4296 lies inside the period and 1.0 is far earlier than the stored time, so only
    // the closed state can keep the packet out. It also stops the start from falling due a second
    // time, however full the ring is.
    p.open = false;
    note_period_packet(p, 4096 + 200, 1.0);
    EXPECT_DOUBLE_EQ(p.time, 9.9970) << "a closed period takes nothing in";
    EXPECT_FALSE(period_start_due(p, 1 << 20));
    // Without a known period the start is due as soon as its own packet is in.
    EXPECT_TRUE(period_start_due(open_period_start(100, 0, 1.0, 1), 100));
}
