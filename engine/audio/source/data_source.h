#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace player {

// A sequential byte source with seek: what every decoded track is read from.
//
// read() returns the bytes copied (at least 1), 0 when no more data will come, and -1 on
// failure with getLastError() telling why; it may block. seek() takes whence 0 (start),
// 1 (current) or 2 (end). Only one thread reads and seeks a source at a time; size() and
// tell() may be asked from other threads where an implementation says so.
class DataSource {
public:
    virtual ~DataSource() = default;

    virtual int64_t read(uint8_t* buffer, size_t length) = 0;
    virtual bool seek(int64_t offset, int whence) = 0;
    virtual int64_t tell() const = 0;
    virtual int64_t size() const = 0;  // -1 when unknown
    virtual bool isEof() const = 0;
    virtual bool isSeekable() const = 0;
    // Valid until the next call on the source; empty when nothing failed.
    virtual const char* getLastError() const = 0;
    // A MIME type such as "audio/flac", or empty when unknown.
    virtual std::string getContentType() const = 0;
    // A path or URL naming the data; the decoder passes it to the demuxer as the input name.
    virtual std::string getSourceUrl() const { return std::string(); }
    // Called once the whole content is available locally; a complete source calls at once.
    virtual void onReady(std::function<void()> callback) {
        if (callback) callback();
    }
};

}  // namespace player
