/*
 * Turns a StreamMetadata into a flat run of tag-length-value entries and back. Each entry has a
 * four-byte header, the tag and then the value's length, both big-endian, followed by the value.
 * The encoder leaves out what is not set, and the decoder starts from an empty StreamMetadata, so
 * a field without an entry comes back unset. The decoder goes by tags, not by the order in which
 * the encoder writes them.
 */
#include "engine/ovra/stream_metadata.h"

namespace ovra {

// An optional number counts by its presence, not its value: a playback state set to 0 makes the
// metadata non-empty.
bool StreamMetadata::empty() const {
    return source.empty() && title.empty() && artist.empty() && album.empty() && trackId.empty() &&
           artistId.empty() && albumId.empty() && thumb.empty() && queueSource.empty() &&
           queueId.empty() && senderUuid.empty() && !playbackState.present && !durationMs.present &&
           !positionMs.present && !spareValue.present;
}

// The length must match the bytes appended next, as the decoder finds the following entry by it.
// Tag 16 with length 5 gives 00 10 00 05.
void MetadataTlvBuilder::head(MetadataTag tag, uint16_t length) {
    const auto t = static_cast<uint16_t>(tag);
    out_.push_back(static_cast<uint8_t>(t >> 8));
    out_.push_back(static_cast<uint8_t>(t));
    out_.push_back(static_cast<uint8_t>(length >> 8));
    out_.push_back(static_cast<uint8_t>(length));
}

void MetadataTlvBuilder::append_u8(MetadataTag tag, uint8_t v) {
    head(tag, 1);
    out_.push_back(v);
}

void MetadataTlvBuilder::append_u32(MetadataTag tag, uint32_t v) {
    head(tag, 4);
    // Highest byte first: 1000 (0x3E8) goes out as 00 00 03 E8.
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<uint8_t>(v >> shift));
}

void MetadataTlvBuilder::append_string(MetadataTag tag, const std::string& v) {
    const size_t n = v.size() > 65535 ? 65535 : v.size();
    head(tag, static_cast<uint16_t>(n));
    out_.insert(out_.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
}

// An empty string writes no entry, so the wire does not tell it from one never set. Metadata for
// which empty() holds encodes to no bytes at all.
std::vector<uint8_t> encode_metadata_tlv(const StreamMetadata& m) {
    std::vector<uint8_t> out;
    MetadataTlvBuilder b(out);
    auto str = [&](MetadataTag tag, const std::string& v) {
        if (!v.empty()) b.append_string(tag, v);
    };
    auto u32 = [&](MetadataTag tag, const OptionalField<uint32_t>& v) {
        if (v.present) b.append_u32(tag, v.value);
    };
    str(MetadataTag::Source, m.source);
    if (m.playbackState.present) b.append_u8(MetadataTag::PlaybackState, m.playbackState.value);
    str(MetadataTag::Title, m.title);
    str(MetadataTag::Artist, m.artist);
    str(MetadataTag::Album, m.album);
    str(MetadataTag::TrackId, m.trackId);
    str(MetadataTag::ArtistId, m.artistId);
    str(MetadataTag::AlbumId, m.albumId);
    str(MetadataTag::Thumb, m.thumb);
    str(MetadataTag::QueueSource, m.queueSource);
    str(MetadataTag::QueueId, m.queueId);
    str(MetadataTag::SenderUuid, m.senderUuid);
    u32(MetadataTag::DurationMs, m.durationMs);
    u32(MetadataTag::PositionMs, m.positionMs);
    u32(MetadataTag::SpareValue, m.spareValue);
    return out;
}

StreamMetadata decode_metadata_tlv(std::span<const uint8_t> p) {
    StreamMetadata m;
    size_t pos = 0;
    // pos never passes p.size(), so the unsigned subtraction cannot wrap. One to three bytes left
    // at the end cannot hold a header and are ignored.
    while (p.size() - pos >= 4) {
        const uint16_t tag = static_cast<uint16_t>(p[pos] << 8 | p[pos + 1]);
        const size_t len = static_cast<size_t>(p[pos + 2] << 8 | p[pos + 3]);
        pos += 4;
        if (len > p.size() - pos) break;
        const uint8_t* v = p.data() + pos;
        auto text = [&](std::string& field) {
            field.assign(reinterpret_cast<const char*>(v), len);
        };
        // A value of the wrong length clears the field, even one that an earlier entry with the
        // same tag had set. With repeated tags the last entry decides.
        auto u32 = [&](OptionalField<uint32_t>& field) {
            // The bytes are widened to unsigned before the shift: a first byte of 0x80 or more
            // would otherwise be shifted into the sign bit of an int.
            if (len == 4)
                field.set(static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 |
                          static_cast<uint32_t>(v[2]) << 8 | v[3]);
            else
                field = {};
        };
        switch (static_cast<MetadataTag>(tag)) {
            case MetadataTag::Source:
                text(m.source);
                break;
            case MetadataTag::PlaybackState:
                if (len == 1)
                    m.playbackState.set(v[0]);
                else
                    m.playbackState = {};
                break;
            case MetadataTag::Title:
                text(m.title);
                break;
            case MetadataTag::Artist:
                text(m.artist);
                break;
            case MetadataTag::Album:
                text(m.album);
                break;
            case MetadataTag::TrackId:
                text(m.trackId);
                break;
            case MetadataTag::ArtistId:
                text(m.artistId);
                break;
            case MetadataTag::AlbumId:
                text(m.albumId);
                break;
            case MetadataTag::Thumb:
                text(m.thumb);
                break;
            case MetadataTag::QueueSource:
                text(m.queueSource);
                break;
            case MetadataTag::QueueId:
                text(m.queueId);
                break;
            case MetadataTag::SenderUuid:
                text(m.senderUuid);
                break;
            case MetadataTag::DurationMs:
                u32(m.durationMs);
                break;
            case MetadataTag::PositionMs:
                u32(m.positionMs);
                break;
            case MetadataTag::SpareValue:
                u32(m.spareValue);
                break;
            // An unknown tag is skipped by its length, so entries after it are still read.
            default:
                break;
        }
        pos += len;
    }
    return m;
}

}  // namespace ovra
