/*
 * Reads a local file through one stdio handle, which also holds the read position. open() measures
 * the size once and rewinds; reads and seeks then move the handle until close() or another open().
 * Without an open file, reads and seeks fail with a message instead of touching the handle.
 */
#include "engine/audio/source/file_source.h"

#include <sys/types.h>

namespace player {

FileSource::FileSource(const std::string& path) { open(path); }

FileSource::~FileSource() { close(); }

void FileSource::close() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    path_.clear();
    size_ = -1;
}

bool FileSource::open(const std::string& path) {
    // The old file goes first, so a failed open leaves the source closed with no path and an
    // unknown size.
    close();
    file_ = std::fopen(path.c_str(), "rb");
    if (!file_) {
        lastError_ = "Failed to open file: " + path;
        return false;
    }
    path_ = path;
    // A file whose end cannot be found still reads; its size just stays unknown.
    if (fseeko(file_, 0, SEEK_END) == 0) {
        off_t end = ftello(file_);
        if (end >= 0) size_ = static_cast<int64_t>(end);
    }
    // Measuring left the position at the end; reads must start at byte 0.
    fseeko(file_, 0, SEEK_SET);
    return true;
}

int64_t FileSource::read(uint8_t* buffer, size_t length) {
    if (!file_) {
        lastError_ = "File not open";
        return -1;
    }
    if (length == 0) return 0;
    size_t n = std::fread(buffer, 1, length, file_);
    // Bytes that arrived before an error are still returned; failure is reported only when a read
    // yields nothing.
    if (n == 0 && std::ferror(file_) && !std::feof(file_)) {
        lastError_ = "Read error";
        return -1;
    }
    return static_cast<int64_t>(n);
}

bool FileSource::seek(int64_t offset, int whence) {
    if (!file_) {
        lastError_ = "File not open";
        return false;
    }
    // Seeking past the end succeeds, and the next read then returns 0. A successful seek also
    // clears the end-of-file mark.
    if (fseeko(file_, static_cast<off_t>(offset), whence) != 0) {
        lastError_ = "Seek failed";
        return false;
    }
    return true;
}

int64_t FileSource::tell() const {
    if (!file_) return -1;
    return static_cast<int64_t>(ftello(file_));
}

// Turns true only after a read has tried to go past the end, so reading exactly the last byte is
// not enough.
bool FileSource::isEof() const { return !file_ || std::feof(file_) != 0; }

std::string FileSource::getContentType() const { return contentTypeForPath(path_); }

std::string FileSource::contentTypeForPath(const std::string& path) {
    // Searches the whole path, so a dot in a folder name yields something like "b/song", which
    // matches no type.
    size_t dot = path.rfind('.');
    if (dot == std::string::npos) return std::string();
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "mp3") return "audio/mpeg";
    if (ext == "m4a" || ext == "mp4" || ext == "aac") return "audio/mp4";
    if (ext == "flac") return "audio/flac";
    if (ext == "wav") return "audio/wav";
    if (ext == "ogg") return "audio/ogg";
    if (ext == "opus") return "audio/opus";
    if (ext == "aiff" || ext == "aif") return "audio/aiff";
    return std::string();
}

}  // namespace player
