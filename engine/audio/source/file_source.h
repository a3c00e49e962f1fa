#pragma once

#include <cstdio>
#include <string>

#include "engine/audio/source/data_source.h"

namespace player {

// A local file read through stdio. Used by one thread at a time; it has no lock.
class FileSource : public DataSource {
public:
    FileSource() = default;
    explicit FileSource(const std::string& path);
    ~FileSource() override;

    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    bool open(const std::string& path);
    bool isOpen() const { return file_ != nullptr; }

    int64_t read(uint8_t* buffer, size_t length) override;
    bool seek(int64_t offset, int whence) override;
    int64_t tell() const override;
    int64_t size() const override { return size_; }
    bool isEof() const override;
    bool isSeekable() const override { return true; }
    const char* getLastError() const override { return lastError_.c_str(); }
    std::string getContentType() const override;
    std::string getSourceUrl() const override { return path_; }

    // The content type a path's extension stands for; empty when it names none.
    static std::string contentTypeForPath(const std::string& path);

private:
    void close();

    std::FILE* file_ = nullptr;
    std::string path_;
    int64_t size_ = -1;
    std::string lastError_;  // never cleared by a later success
};

}  // namespace player
