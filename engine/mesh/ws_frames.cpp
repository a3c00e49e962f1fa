/*
 * Builds masked client frames and decodes the frames coming back. The reader is a state machine
 * that alternates between collecting a header and collecting its payload, and keeps both across
 * calls, so a read may end at any byte. Each finished frame goes to dispatch, which joins data
 * fragments and appends events for the caller. Any status but kOk stops the reading until reset.
 */
#include "engine/mesh/ws_frames.h"

#include <algorithm>

namespace quorvane {

std::string buildClientFrame(std::uint8_t firstByte, std::string_view payload,
                             const std::uint8_t mask[4]) {
    std::string frame;
    // The longest header is 14 bytes: two fixed, eight of length and four of mask.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(firstByte));
    const std::uint64_t length = payload.size();
    if (length <= 125) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length <= 65535) {
        // Length bytes go high byte first: a payload of 300 is written as 126, 0x01, 0x2C.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>((length >> 8) & 0xFF));
        frame.push_back(static_cast<char>(length & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xFF));
    }
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>(mask[i]));
    for (std::size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}

// The fields left alone (FIN flag, opcode, mask, payload length) are set from the next header
// before they are used. The size limit stays.
void WsFrameReader::reset() {
    status_ = Status::kOk;
    header_.clear();
    headerNeed_ = 2;
    inPayload_ = false;
    payload_.clear();
    messageOpcode_ = 0;
    message_.clear();
}

WsFrameReader::Status WsFrameReader::feed(const char* data, std::size_t length,
                                          std::vector<Event>& events) {
    std::size_t pos = 0;
    while (status_ == Status::kOk && pos < length) {
        if (!inPayload_) {
            // Takes no more than the header still lacks, so payload bytes are never swallowed
            // here.
            const std::size_t take = std::min(headerNeed_ - header_.size(), length - pos);
            header_.append(data + pos, take);
            pos += take;
            if (header_.size() < headerNeed_) break;
            const auto b0 = static_cast<std::uint8_t>(header_[0]);
            const auto b1 = static_cast<std::uint8_t>(header_[1]);
            fin_ = (b0 & 0x80) != 0;
            opcode_ = b0 & 0x0F;
            masked_ = (b1 & 0x80) != 0;
            const std::uint8_t shortLength = b1 & 0x7F;
            const std::size_t lengthBytes = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
            const std::size_t need = 2 + lengthBytes + (masked_ ? 4 : 0);
            // The first two bytes tell how long the header really is. For 0x81 0x7E the need grows
            // from 2 to 4, and the bytes already held stay; if the read ends here, the next call
            // goes on from the same point.
            if (header_.size() < need) {
                headerNeed_ = need;
                continue;
            }
            if ((b0 & 0x70) != 0) return fail(Status::kProtocolError);  // no extensions
            payloadLength_ = shortLength;
            if (lengthBytes > 0) {
                payloadLength_ = 0;
                for (std::size_t i = 0; i < lengthBytes; ++i)
                    payloadLength_ =
                        (payloadLength_ << 8) | static_cast<std::uint8_t>(header_[2 + i]);
            }
            if (masked_)
                for (int i = 0; i < 4; ++i)
                    mask_[i] = static_cast<std::uint8_t>(header_[2 + lengthBytes + i]);
            const bool control = (opcode_ & 0x08) != 0;
            // Control frames can't be fragmented and carry at most 125 bytes, so they need no
            // check against the message limit.
            if (control && (!fin_ || payloadLength_ > 125)) return fail(Status::kProtocolError);
            if (!control) {
                // A continuation needs a message in progress, and a new text or binary frame may
                // not start inside one.
                if (opcode_ == 0 && messageOpcode_ == 0) return fail(Status::kProtocolError);
                if (opcode_ != 0 && messageOpcode_ != 0) return fail(Status::kProtocolError);
                if (opcode_ != 0 && opcode_ != 1 && opcode_ != 2)
                    return fail(Status::kProtocolError);
                // The length alone is compared first, so a huge 64-bit value can't wrap the sum.
                // With the limit at 65536, 40000 bytes joined so far and a 30000-byte continuation
                // are refused before any of its payload is stored.
                if (payloadLength_ > maxMessage_ || message_.size() + payloadLength_ > maxMessage_)
                    return fail(Status::kTooBig);
            } else if (opcode_ != 8 && opcode_ != 9 && opcode_ != 10) {
                return fail(Status::kProtocolError);
            }
            header_.clear();
            headerNeed_ = 2;
            inPayload_ = true;
            payload_.clear();
        }
        // An empty payload takes nothing and is dispatched in this same pass, even when the header
        // used up the read.
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>(payloadLength_ - payload_.size(), length - pos));
        payload_.append(data + pos, take);
        pos += take;
        if (payload_.size() < payloadLength_) break;
        if (masked_)
            for (std::size_t i = 0; i < payload_.size(); ++i)
                payload_[i] = static_cast<char>(payload_[i] ^ mask_[i % 4]);
        inPayload_ = false;
        // Bytes after a close frame are left unread.
        if (dispatch(events) != Status::kOk) return status_;
    }
    return status_;
}

// Text "Hel" without FIN, a ping, then continuation "lo" with FIN gives kPing first and kText
// "Hello" second. Control frames return early and leave the joined text untouched.
WsFrameReader::Status WsFrameReader::dispatch(std::vector<Event>& events) {
    switch (opcode_) {
        case 8:
            status_ = Status::kClosed;
            events.push_back({Event::kClose, std::move(payload_)});
            return Status::kClosed;
        case 9:
            events.push_back({Event::kPing, std::move(payload_)});
            return status_;
        // A pong makes no event.
        case 10:
            return status_;
        default:
            break;
    }
    // Continuations carry opcode 0, so the first fragment's opcode is what tells text from binary
    // at the end.
    if (opcode_ != 0) messageOpcode_ = opcode_;
    message_ += payload_;
    payload_.clear();
    if (!fin_) return status_;
    const std::uint8_t kind = messageOpcode_;
    std::string text = std::move(message_);
    // A moved-from string has no guaranteed content; the next message must start empty.
    message_.clear();
    messageOpcode_ = 0;
    if (kind == 1) events.push_back({Event::kText, std::move(text)});
    return status_;
}

}  // namespace quorvane
