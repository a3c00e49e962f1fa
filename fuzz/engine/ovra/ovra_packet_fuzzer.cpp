#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/ovra/packet.h"
#include "engine/ovra/stream_metadata.h"

// A datagram as the receiver reads it (cut to its 2048-byte buffer), then everything the
// receiver does with one: validation, the header fields, decoding the samples of every
// channel into a frame buffer and decoding the metadata record. A decoded record must
// survive its own encoding unchanged.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ovra::Packet p(2048);
    const size_t n = size < 2048 ? size : 2048;
    std::memcpy(p.receive_buffer().data(), data, n);
    p.set_received_length(static_cast<int>(n));
    if (!p.validate_magic()) return 0;
    (void)p.type();
    (void)p.flags();
    if (p.validate_descriptor()) {
        (void)p.sender_sample_rate();
        (void)p.sender_period_size();
        (void)p.descriptor_timestamp_frame_count();
        (void)p.descriptor_timestamp_seconds();
        (void)p.descriptor_timestamp_fraction();
    }
    if (p.validate_audio_data()) {
        const int ch = p.channel_count();
        const int frames = p.num_frames();
        std::vector<float> out(static_cast<size_t>(ch) * static_cast<size_t>(frames));
        for (int c = 0; c < ch; ++c) p.decode_audio(c, 0, frames, out.data() + c, ch);
    }
    // Reads past what the packet holds give zeros, never memory beyond it.
    float probe[8];
    p.decode_audio(data[0] % 70, data[0] % 5, 8, probe, 1);
    if (p.validate_metadata()) {
        const ovra::StreamMetadata m = ovra::decode_metadata_tlv(p.metadata_payload());
        if (!(ovra::decode_metadata_tlv(ovra::encode_metadata_tlv(m)) == m)) std::abort();
    }
    // The record decoder on its own, on the raw bytes.
    (void)ovra::decode_metadata_tlv({data, size});
    return 0;
}
