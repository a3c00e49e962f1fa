#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ovra {

template <typename T>
struct OptionalField {
    T value{};
    bool present = false;
    bool operator==(const OptionalField& o) const {
        return present == o.present && (!present || value == o.value);
    }
    void set(T v) {
        value = v;
        present = true;
    }
};

// The track that a live stream carries, as the sending node fills it.
struct StreamMetadata {
    std::string source;
    OptionalField<uint8_t> playbackState;  // 0 unknown, 1 stopped, 2 playing, 3 paused, 4 buffering
    std::string title;
    std::string artist;
    std::string album;
    std::string trackId;
    std::string artistId;
    std::string albumId;
    std::string thumb;
    std::string queueSource;
    std::string queueId;
    std::string senderUuid;
    OptionalField<uint32_t> durationMs;
    OptionalField<uint32_t> positionMs;
    OptionalField<uint32_t> spareValue;

    bool operator==(const StreamMetadata&) const = default;
    bool empty() const;
};

enum class MetadataTag : uint16_t {
    Source = 1,
    PlaybackState = 2,
    Title = 16,
    Artist = 17,
    Album = 18,
    TrackId = 19,
    ArtistId = 20,
    AlbumId = 21,
    Thumb = 22,
    DurationMs = 32,
    PositionMs = 33,
    SpareValue = 34,
    QueueSource = 48,
    QueueId = 49,
    SenderUuid = 50,
};

// Appends big-endian tag-length-value entries to a byte vector.
class MetadataTlvBuilder {
public:
    explicit MetadataTlvBuilder(std::vector<uint8_t>& out) : out_(out) {}
    void append_u8(MetadataTag tag, uint8_t v);
    void append_u32(MetadataTag tag, uint32_t v);
    // Longer strings are cut to the 65535 bytes a length can say.
    void append_string(MetadataTag tag, const std::string& v);

private:
    void head(MetadataTag tag, uint16_t length);
    std::vector<uint8_t>& out_;
};

std::vector<uint8_t> encode_metadata_tlv(const StreamMetadata& m);
// Tolerant: stops at the first entry that runs past the end and keeps what came before.
StreamMetadata decode_metadata_tlv(std::span<const uint8_t> payload);

}  // namespace ovra
