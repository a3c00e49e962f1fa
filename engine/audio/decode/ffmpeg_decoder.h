#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio/decode/decoder.h"
#include "engine/audio/decode/seek_preroll.h"
#include "engine/audio/source/data_source.h"

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct AVStream;
struct SwrContext;

namespace player {

// FFmpeg demuxing and decoding of one track into interleaved 32-bit float frames, from a
// path (FFmpeg's file protocol) or from read and seek callbacks through a custom I/O
// context. Seeks are frame-accurate on top of FFmpeg's coarse seek.
//
// Threads: one thread at a time makes every call (the decoder stream serialises them);
// requestInterrupt() and clearInterrupt() may come from any thread at any time.
class FFmpegDecoder : public Decoder {
public:
    static constexpr size_t kIoBufferSize = 32768;
    static constexpr int kProbeSize = 131072;
    static constexpr int64_t kMaxAnalyzeDurationUs = 500000;
    static constexpr int kMaxDecodeErrors = 100;
    static constexpr int kMaxPacketsPerScan = 100;
    static constexpr int64_t kMinByteJump = 10000;
    // A seek that lands too late for the pre-roll goes this many times further back, each
    // time four times as far, before it settles for what it has.
    static constexpr int kMaxSeekRetreats = 4;
    // The largest single block FFmpeg may allocate, process-wide (av_max_alloc). Audio needs
    // far less (probe and packet buffers, a large cover picture); a header that claims more
    // is a broken or hostile file, refused instead of committing gigabytes.
    static constexpr size_t kMaxAllocationBytes = size_t{256} << 20;

    // The sample layout the codec itself produces, without FFmpeg's types.
    enum class SampleKind : uint8_t { Unknown, U8, S16, S32, Float, Double, S64 };

    // What the decoder stream reads of the demuxer and codec to describe the source stage
    // and to estimate the bit rate.
    struct CodecDetails {
        int64_t streamBitRate = 0;     // the chosen stream's codec bit rate, 0 unknown
        int64_t containerBitRate = 0;  // the container's bit rate, 0 unknown
        int64_t inputSize = -1;        // the input's byte size, -1 unknown
        SampleKind sampleKind = SampleKind::Unknown;
        bool planar = false;
        int bitsPerRawSample = 0;
        int channels = 0;   // the codec's own channel count
        int lossless = -1;  // the codec descriptor's lossless property: 1, 0, or -1 unknown
        int sampleRate = 0;
        std::string codecName;      // FFmpeg's short codec name, such as "wavpack"
        std::string containerName;  // the demuxer FFmpeg chose, such as "wv" or "ogg"
    };

    FFmpegDecoder();
    ~FFmpegDecoder() override;

    FFmpegDecoder(const FFmpegDecoder&) = delete;
    FFmpegDecoder& operator=(const FFmpegDecoder&) = delete;

    bool open(const std::string& path) override;
    bool openWithCallbacks(ReadFn read, SeekFn seek, TellFn tell, SizeFn size,
                           const std::string& contentType) override;
    // The content type is the argument when not empty, else the source's; the input is
    // named after the source's URL. The source stays referenced until close().
    bool openFromDataSource(std::shared_ptr<DataSource> source, const std::string& contentType);
    bool supportsStreaming() const override { return true; }
    void close() override;
    bool isOpen() const override;
    size_t decode(void* buffer, size_t frames) override;
    bool isEof() const override { return eof_; }
    bool hasFailed() const override { return failed_; }
    AudioFormat getFormat() const override { return format_; }
    bool seek(uint64_t frame) override;
    uint64_t getTotalFrames() const override { return totalFrames_; }
    bool isLengthExact() const override { return lengthExact_; }
    uint64_t getPosition() const override { return position_; }
    const char* getLastError() const override { return lastError_; }
    void requestInterrupt() override { interruptRequested_.store(true, std::memory_order_relaxed); }
    void clearInterrupt() override { interruptRequested_.store(false, std::memory_order_relaxed); }

    // Asks for a different output channel count (FFmpeg's default layout for it).
    bool setOutputChannels(uint8_t channels);
    uint8_t getCodecType() const;
    uint8_t getContainerType() const;
    // The media position of the first frame handed out after the last seek.
    uint64_t getSeekSyncPosition() const { return seekSyncPosition_; }
    bool hasConverter() const { return converter_ != nullptr; }
    CodecDetails codecDetails() const;

    // Read access for the owner; null while closed.
    const AVStream* stream() const;
    const AVCodecContext* codecContext() const { return codecContext_; }

    // The demuxer a content type selects, or null to let FFmpeg probe.
    static const char* demuxerForContentType(const std::string& contentType);
    // The input name handed to FFmpeg: a query after the last '/' is cut off.
    static std::string inputNameForUrl(const std::string& url);

private:
    // ReadError: the demuxer could not read its input (reading again cannot help; a seek
    // clears it); Error: one packet did not decode.
    enum class Feed { Sent, EndOfInput, Stop, Error, ReadError };
    // Ready: the packets from the one holding the target on are queued with the pre-roll
    // before them; Short: the demuxer landed too late for the pre-roll (or past the target).
    enum class Landing { Ready, Short, Failed };

    bool openCallbacksNamed(ReadFn read, SeekFn seek, TellFn tell, SizeFn size,
                            const std::string& contentType, const std::string& name);
    bool commonOpen();
    bool buildConverter(int outChannels, bool defaultLayout);
    // Frames of encoder delay and padding an MP3 info tag names (0 without one).
    int64_t mp3TrimmedFrames();
    // A packet the demuxer marks as damaged that is not played.
    bool dropsPacket(const AVPacket* packet) const;
    // An MP4's played length to the frame (its gapless tag, else its media header less the
    // edit list's start: the edit list's own durations are often in milliseconds); 0 when
    // the file does not say. Reads the movie box again, from a seekable input.
    uint64_t mp4PlayedLength(const AVStream* stream);
    void freeConverter();
    void dropFrame();
    void clearPending();
    Feed feedCodec();
    // Forgets the error AVIO keeps from a refused or failed read; false when it had none.
    bool clearReadError();
    bool onFrameArrived();
    // Reads packets of the chosen stream until one with a timestamp; kept for decoding.
    bool readTimedPacket(int64_t* ts);
    // Puts the demuxer on the stream's last seek point at or before `ts` (or its start, for
    // a time before it that it refuses); false with the error set. The packets are only
    // queued on a landing: seek() flushes the codec once before decoding them.
    bool seekDemuxer(int64_t ts);
    // Has the demuxer land at or before `from` and queues the packets from there up to the
    // one after the target's, keeping only the pre-roll before the target's packet.
    Landing landBefore(int64_t fromTs, int64_t targetTs, const SeekPreroll& pre);
    // The same for an input whose demuxer stamps the packets it finds after a seek with
    // the time asked for rather than their own (MP3): packets are counted from the start
    // or from a frame whose place an earlier count recorded.
    Landing landCounted(int64_t fromTs, int64_t targetTs, const SeekPreroll& pre);
    // Counted seeks: stamps a packet of the chosen stream with its place in the count and
    // records every kFrameIndexStep-th in frameIndex_ (reading ahead records the places a
    // later seek starts from).
    void countPacket(AVPacket* p);
    // The queue begins with the stream's first packet: there is nothing before to pre-roll.
    bool queueAtStart() const;
    // Drops the queued packets ahead of the pre-roll the target's packet needs (the last
    // queued one at or before targetTs); false while the queue does not hold that pre-roll.
    bool trimToPreroll(int64_t targetTs, const SeekPreroll& pre);
    int64_t framesToTs(uint64_t frames) const;
    uint64_t tsToFrames(int64_t ts) const;  // 0 for anything before frame 0
    int64_t tsToFramesSigned(int64_t ts) const;
    void setError(const char* text);
    void setError(const char* text, int code);

    static int readPacket(void* opaque, uint8_t* buf, int size);
    static int64_t seekPacket(void* opaque, int64_t offset, int whence);
    static int interruptCallback(void* opaque);

    AVFormatContext* formatContext_ = nullptr;
    AVCodecContext* codecContext_ = nullptr;
    AVIOContext* ioContext_ = nullptr;
    SwrContext* converter_ = nullptr;
    int32_t converterInChannels_ = 0;
    int32_t converterInFormat_ = -1;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    int32_t streamIndex_ = -1;
    bool customIo_ = false;
    AudioFormat format_{44100, 2, 16};
    uint64_t totalFrames_ = 0;
    bool lengthExact_ = false;  // totalFrames_ is the container's count, not a guess
    uint64_t position_ = 0;
    int32_t frameOffset_ = 0;
    bool frameValid_ = false;
    bool eof_ = false;
    bool failed_ = false;
    bool drained_ = false;
    bool seekSyncPending_ = false;
    uint64_t seekSyncPosition_ = 0;
    uint64_t seekTarget_ = 0;
    uint64_t seekLanding_ = 0;
    uint64_t skipFrames_ = 0;
    int64_t originTs_ = 0;  // the stream timestamp of frame 0
    // Seeks count packets (countedSeeks_), from the places recorded here: a packet's byte
    // position and its timestamp, every kFrameIndexStep packets, in order of both.
    static constexpr int kFrameIndexStep = 32;
    struct IndexedFrame {
        int64_t pos;
        int64_t ts;
    };
    bool countedSeeks_ = false;
    std::vector<IndexedFrame> frameIndex_;
    // The count: the timestamp of the next packet read (the lowest value while unknown),
    // and the packets counted since it was last set.
    int64_t countedTs_ = INT64_MIN;
    uint64_t countedPackets_ = 0;
    // Packets read while seeking, from the landing packet on: decoding starts with them so
    // that the frame at the target is decoded rather than read past.
    std::vector<AVPacket*> pending_;
    size_t pendingHead_ = 0;
    // One input pointer per channel for planar conversion, sized with the converter.
    std::vector<const uint8_t*> planes_;
    ReadFn readFn_;
    SeekFn seekFn_;
    TellFn tellFn_;
    SizeFn sizeFn_;
    std::shared_ptr<DataSource> source_;
    std::atomic<bool> interruptRequested_{false};
    char lastError_[256] = {};
};

}  // namespace player
