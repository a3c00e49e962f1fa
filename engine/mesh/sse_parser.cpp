/*
 * Decodes a streamed HTTP body in two independent steps: ChunkedDecoder strips the chunk framing,
 * and SseParser cuts the resulting text into events. Both take input byte ranges of any size and
 * keep their position in members between calls, so a read may end in the middle of a line, a size
 * or a chunk. Both also stay failed once they have failed, until reset is called, which has to
 * happen before bytes of a new connection are fed in.
 */
#include "engine/mesh/sse_parser.h"

#include <algorithm>

namespace quorvane {

void SseParser::reset() {
    line_.clear();
    type_.clear();
    data_.clear();
    overflowed_ = false;
}

bool SseParser::feed(const char* data, std::size_t length, std::vector<Event>& events) {
    for (std::size_t i = 0; i < length && !overflowed_; ++i) {
        const char c = data[i];
        // Dropping the carriage return lets "\r\n" and "\n" end a line alike, even when a read
        // ends between the two.
        if (c == '\r') continue;
        if (c == '\n') {
            completeLine(events);
            continue;
        }
        // A line of exactly kMaxLineBytes still passes; one byte more trips the cap. Events
        // completed earlier in the same call stay in the caller's vector.
        if (line_.size() >= kMaxLineBytes) {
            overflowed_ = true;
            break;
        }
        line_.push_back(c);
    }
    return !overflowed_;
}

void SseParser::completeLine(std::vector<Event>& events) {
    if (line_.empty()) {
        if (!data_.empty() && type_ != "ping") events.push_back({type_, data_});
        type_.clear();
        data_.clear();
        return;
    }
    const auto colon = line_.find(':');
    // A colon at position 0 marks a comment line; such lines and those without a colon fall
    // through and are only cleared.
    if (colon != std::string::npos && colon > 0) {
        const std::string_view field(line_.data(), colon);
        std::string_view value(line_.data() + colon + 1, line_.size() - colon - 1);
        // Only one space belongs to the separator: "data:  x" yields " x".
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (field == "event") {
            type_.assign(value);
        } else if (field == "data") {
            // The extra 1 accounts for the joining line feed and is counted for the first data
            // line as well. Checking before the append keeps data_ within the cap.
            if (data_.size() + value.size() + 1 > kMaxEventBytes) {
                overflowed_ = true;
            } else {
                if (!data_.empty()) data_.push_back('\n');
                data_.append(value);
            }
        }
    }
    // Cleared last, since field and value are views into line_.
    line_.clear();
}

void ChunkedDecoder::reset() {
    state_ = State::kSize;
    remaining_ = 0;
    sizeDigits_ = 0;
    lineBytes_ = 0;
    trailerLine_ = 0;
}

ChunkedDecoder::Status ChunkedDecoder::feed(const char* data, std::size_t length,
                                            std::string& out) {
    constexpr std::size_t kMaxLine = 1024;  // a size line with extensions, or a trailer line
    std::size_t i = 0;
    while (i < length) {
        const char c = data[i];
        switch (state_) {
            case State::kSize: {
                int digit = -1;
                if (c >= '0' && c <= '9')
                    digit = c - '0';
                else if (c >= 'a' && c <= 'f')
                    digit = c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    digit = c - 'A' + 10;
                if (digit >= 0) {
                    // Fifteen hex digits are 60 bits, so remaining_ cannot overflow; leading zeros
                    // count as digits too.
                    if (++sizeDigits_ > 15) {
                        state_ = State::kError;  // a chunk of a petabyte is not an event
                        break;
                    }
                    // For "1A" this gives 1, then 1 * 16 + 10 = 26. The sum starts from 0 for each
                    // chunk because kData is left only when remaining_ has reached 0.
                    remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
                } else if (sizeDigits_ > 0 && (c == ';' || c == ' ' || c == '\t')) {
                    state_ = State::kSizeExtension;
                    lineBytes_ = 0;
                } else if (sizeDigits_ > 0 && c == '\r') {
                    state_ = State::kSizeLf;
                } else {
                    state_ = State::kError;
                    break;
                }
                ++i;
                break;
            }
            case State::kSizeExtension:
                if (c == '\r')
                    state_ = State::kSizeLf;
                else if (++lineBytes_ > kMaxLine || c == '\n')
                    state_ = State::kError;
                ++i;
                break;
            case State::kSizeLf:
                if (c != '\n') {
                    state_ = State::kError;
                    break;
                }
                ++i;
                sizeDigits_ = 0;
                // A zero-sized chunk ends the data; what follows is the trailer section.
                if (remaining_ == 0) {
                    state_ = State::kTrailer;
                    trailerLine_ = 0;
                } else {
                    state_ = State::kData;
                }
                break;
            case State::kData: {
                // The chunk may extend past this read; the rest stays in remaining_ for the next
                // call.
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, length - i));
                out.append(data + i, take);
                i += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::kDataCr;
                break;
            }
            case State::kDataCr:
                if (c != '\r') {
                    state_ = State::kError;
                    break;
                }
                state_ = State::kDataLf;
                ++i;
                break;
            case State::kDataLf:
                if (c != '\n') {
                    state_ = State::kError;
                    break;
                }
                state_ = State::kSize;
                ++i;
                break;
            case State::kTrailer:
                // Trailer lines up to the empty line that ends the body.
                ++i;
                if (c == '\n') {
                    // The count skips '\r', so 0 at a line feed means an empty line: "0\r\n\r\n"
                    // ends here at its last byte.
                    if (trailerLine_ == 0) state_ = State::kEnd;
                    trailerLine_ = 0;
                } else if (c != '\r' && ++trailerLine_ > kMaxLine) {
                    state_ = State::kError;
                }
                break;
            case State::kEnd:
            case State::kError:
                // Bytes after the end of the body are discarded, and later calls keep returning
                // kEnd.
                i = length;
                break;
        }
        if (state_ == State::kError) return Status::kError;
    }
    // Reached when a call with no bytes follows an earlier error, as the loop body does not run
    // then.
    if (state_ == State::kError) return Status::kError;
    return state_ == State::kEnd ? Status::kEnd : Status::kOk;
}

}  // namespace quorvane
