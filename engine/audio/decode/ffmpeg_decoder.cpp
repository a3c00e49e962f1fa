#include "engine/audio/decode/ffmpeg_decoder.h"

#include "engine/audio/decode/mp3_info_tag.h"
#include "engine/audio/decode/mp4_length.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace player {

namespace {

FFmpegDecoder::SampleKind sampleKindOf(AVSampleFormat fmt) {
    switch (av_get_packed_sample_fmt(fmt)) {
        case AV_SAMPLE_FMT_U8:
            return FFmpegDecoder::SampleKind::U8;
        case AV_SAMPLE_FMT_S16:
            return FFmpegDecoder::SampleKind::S16;
        case AV_SAMPLE_FMT_S32:
            return FFmpegDecoder::SampleKind::S32;
        case AV_SAMPLE_FMT_FLT:
            return FFmpegDecoder::SampleKind::Float;
        case AV_SAMPLE_FMT_DBL:
            return FFmpegDecoder::SampleKind::Double;
        case AV_SAMPLE_FMT_S64:
            return FFmpegDecoder::SampleKind::S64;
        default:
            return FFmpegDecoder::SampleKind::Unknown;
    }
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// One FLAC stream from the FLAC demuxer, its STREAMINFO block (34 bytes) in hand.
bool headerDescribesStream(const AVFormatContext* fc) {
    if (!fc || !fc->iformat || !fc->iformat->name || std::strcmp(fc->iformat->name, "flac") != 0)
        return false;
    if (fc->nb_streams != 1) return false;
    const AVCodecParameters* par = fc->streams[0]->codecpar;
    return par->codec_type == AVMEDIA_TYPE_AUDIO && par->codec_id == AV_CODEC_ID_FLAC &&
           par->extradata && par->extradata_size >= 34;
}

}  // namespace

FFmpegDecoder::FFmpegDecoder() {
    static std::once_flag capped;
    std::call_once(capped, [] { av_max_alloc(kMaxAllocationBytes); });
}

FFmpegDecoder::~FFmpegDecoder() { close(); }

void FFmpegDecoder::setError(const char* text) {
    std::snprintf(lastError_, sizeof(lastError_), "%s", text);
}

void FFmpegDecoder::setError(const char* text, int code) {
    if (code == AVERROR(ENOMEM)) {
        std::snprintf(lastError_, sizeof(lastError_),
                      "%s: the file asks for more memory than the decoder allows (%zu MiB in one "
                      "block)",
                      text, kMaxAllocationBytes >> 20);
        return;
    }
    char reason[128] = {};
    av_strerror(code, reason, sizeof(reason));
    std::snprintf(lastError_, sizeof(lastError_), "%s: %s", text, reason);
}

int FFmpegDecoder::interruptCallback(void* opaque) {
    auto* self = static_cast<FFmpegDecoder*>(opaque);
    return self->interruptRequested_.load(std::memory_order_relaxed) ? 1 : 0;
}

int FFmpegDecoder::readPacket(void* opaque, uint8_t* buf, int size) {
    auto* self = static_cast<FFmpegDecoder*>(opaque);
    if (!self->readFn_) return AVERROR(EINVAL);
    // FFmpeg asks its interrupt callback only on its own protocols; a custom input gives up
    // here, before the next blocking read.
    if (self->interruptRequested_.load(std::memory_order_relaxed)) return AVERROR_EXIT;
    int64_t n = self->readFn_(buf, static_cast<size_t>(size));
    if (n == 0) return AVERROR_EOF;
    // A read the interrupt woke is no I/O error: the seek or stop behind it comes next.
    if (n < 0) return self->interruptRequested_.load() ? AVERROR_EXIT : AVERROR(EIO);
    return static_cast<int>(n);
}

int64_t FFmpegDecoder::seekPacket(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<FFmpegDecoder*>(opaque);
    if (whence == AVSEEK_SIZE) {
        if (!self->sizeFn_) return AVERROR(ENOSYS);
        return self->sizeFn_();
    }
    if (!self->seekFn_) return AVERROR(ENOSYS);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    if (!self->seekFn_(offset, whence)) return AVERROR(EIO);
    if (!self->tellFn_) return AVERROR(ENOSYS);
    return self->tellFn_();
}

const char* FFmpegDecoder::demuxerForContentType(const std::string& ct) {
    if (contains(ct, "audio/mpeg") || contains(ct, "audio/mp3")) return "mp3";
    if (contains(ct, "audio/flac")) return "flac";
    if (contains(ct, "audio/ogg")) return "ogg";
    if (contains(ct, "audio/mp4") || contains(ct, "audio/m4a")) return "m4a";
    if (contains(ct, "audio/wav")) return "wav";
    if (contains(ct, "audio/aiff")) return "aiff";
    if (contains(ct, "audio/x-ape") || contains(ct, "audio/ape")) return "ape";
    if (contains(ct, "audio/x-musepack") || contains(ct, "audio/musepack")) return "mpc";
    if (contains(ct, "audio/x-wavpack") || contains(ct, "audio/wavpack")) return "wv";
    return nullptr;
}

std::string FFmpegDecoder::inputNameForUrl(const std::string& url) {
    size_t slash = url.rfind('/');
    size_t q = url.find('?', slash == std::string::npos ? 0 : slash);
    return q == std::string::npos ? url : url.substr(0, q);
}

bool FFmpegDecoder::open(const std::string& path) {
    close();
    formatContext_ = avformat_alloc_context();
    if (!formatContext_) {
        setError("Failed to allocate format context");
        return false;
    }
    formatContext_->interrupt_callback.callback = &FFmpegDecoder::interruptCallback;
    formatContext_->interrupt_callback.opaque = this;
    formatContext_->flags |= AVFMT_FLAG_FAST_SEEK;
    int ret = avformat_open_input(&formatContext_, path.c_str(), nullptr, nullptr);
    if (ret < 0) {
        setError("Failed to open file", ret);
        close();
        return false;
    }
    return commonOpen();
}

bool FFmpegDecoder::openWithCallbacks(ReadFn read, SeekFn seek, TellFn tell, SizeFn size,
                                      const std::string& contentType) {
    return openCallbacksNamed(std::move(read), std::move(seek), std::move(tell), std::move(size),
                              contentType, std::string());
}

bool FFmpegDecoder::openFromDataSource(std::shared_ptr<DataSource> source,
                                       const std::string& contentType) {
    if (!source) {
        close();
        setError("No data source");
        return false;
    }
    std::string type = contentType.empty() ? source->getContentType() : contentType;
    std::string name = source->getSourceUrl();
    std::shared_ptr<DataSource> s = source;
    bool ok =
        openCallbacksNamed([s](uint8_t* buf, size_t n) { return s->read(buf, n); },
                           [s](int64_t off, int whence) { return s->seek(off, whence); },
                           [s]() { return s->tell(); }, [s]() { return s->size(); }, type, name);
    if (ok) source_ = std::move(source);
    return ok;
}

bool FFmpegDecoder::openCallbacksNamed(ReadFn read, SeekFn seek, TellFn tell, SizeFn size,
                                       const std::string& contentType, const std::string& name) {
    close();
    readFn_ = std::move(read);
    seekFn_ = std::move(seek);
    tellFn_ = std::move(tell);
    sizeFn_ = std::move(size);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) {
        setError("Failed to allocate AVIO buffer");
        close();
        return false;
    }
    ioContext_ =
        avio_alloc_context(buffer, static_cast<int>(kIoBufferSize), 0, this,
                           &FFmpegDecoder::readPacket, nullptr, &FFmpegDecoder::seekPacket);
    if (!ioContext_) {
        av_free(buffer);
        setError("Failed to create AVIO context");
        close();
        return false;
    }
    formatContext_ = avformat_alloc_context();
    if (!formatContext_) {
        setError("Failed to allocate format context");
        close();
        return false;
    }
    formatContext_->pb = ioContext_;
    formatContext_->interrupt_callback.callback = &FFmpegDecoder::interruptCallback;
    formatContext_->interrupt_callback.opaque = this;
    formatContext_->flags |= AVFMT_FLAG_FAST_SEEK;

    const AVInputFormat* inputFormat = nullptr;
    if (!contentType.empty()) {
        if (const char* demuxer = demuxerForContentType(contentType))
            inputFormat = av_find_input_format(demuxer);
    }
    const std::string inputName = inputNameForUrl(name);
    auto openInput = [&](const AVInputFormat* fmt) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "scan_all_pmts", "0", 0);
        int r = avformat_open_input(&formatContext_,
                                    inputName.empty() ? nullptr : inputName.c_str(), fmt, &options);
        av_dict_free(&options);
        return r;
    };
    int ret = openInput(inputFormat);
    if (ret < 0 && inputFormat) {
        // A content type can name the wrong container (".aac" files are raw ADTS, not MP4):
        // the bytes themselves decide then.
        formatContext_ = avformat_alloc_context();
        if (formatContext_ && avio_seek(ioContext_, 0, SEEK_SET) == 0) {
            formatContext_->pb = ioContext_;
            formatContext_->interrupt_callback.callback = &FFmpegDecoder::interruptCallback;
            formatContext_->interrupt_callback.opaque = this;
            formatContext_->flags |= AVFMT_FLAG_FAST_SEEK;
            ret = openInput(nullptr);
        }
    }
    if (ret < 0) {
        setError("Failed to open input from callbacks", ret);
        close();
        return false;
    }
    customIo_ = true;
    return commonOpen();
}

bool FFmpegDecoder::commonOpen() {
    formatContext_->probesize = kProbeSize;
    formatContext_->max_analyze_duration = kMaxAnalyzeDurationUs;
    formatContext_->flags |= AVFMT_FLAG_FAST_SEEK;

    // A FLAC stream's header says everything the decoder needs (rate, channels, sample
    // width, length), and opening the decoder reads it. FFmpeg's stream analysis would open
    // a second decoder through its option parser, which alone pulls about 1.4 MiB of the
    // codec library's tables into memory.
    bool analysed = !headerDescribesStream(formatContext_);
    if (analysed) {
        int ret = avformat_find_stream_info(formatContext_, nullptr);
        if (ret < 0) {
            setError("Failed to find stream info", ret);
            close();
            return false;
        }
    }
    AVStream* st = nullptr;
    for (;;) {
        // The one stream of a described header is the audio (FFmpeg's choice of the best
        // stream looks only at analysed streams).
        int ret = analysed
                      ? av_find_best_stream(formatContext_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0)
                      : 0;
        if (ret < 0) {
            setError("No audio stream found");
            close();
            return false;
        }
        streamIndex_ = ret;
        st = formatContext_->streams[streamIndex_];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        if (!codec) {
            setError("No decoder for codec");
            close();
            return false;
        }
        codecContext_ = avcodec_alloc_context3(codec);
        if (!codecContext_) {
            setError("Failed to allocate codec context");
            close();
            return false;
        }
        ret = avcodec_parameters_to_context(codecContext_, st->codecpar);
        if (ret < 0) {
            setError("Failed to copy codec parameters", ret);
            close();
            return false;
        }
        // With the packets' time base the codec moves a frame's timestamp past the samples
        // it drops itself (an MP3's encoder delay after a seek to the start): timestamps then
        // place every frame it hands out.
        codecContext_->pkt_timebase = st->time_base;
        ret = avcodec_open2(codecContext_, codec, nullptr);
        if (ret < 0 && analysed) {
            setError("Failed to open codec", ret);
            close();
            return false;
        }
        const bool described = ret >= 0 && codecContext_->sample_rate > 0 &&
                               codecContext_->ch_layout.nb_channels > 0 &&
                               codecContext_->sample_fmt != AV_SAMPLE_FMT_NONE;
        if (described || analysed) break;
        // The header was not enough after all: the full analysis decides.
        avcodec_free_context(&codecContext_);
        analysed = true;
        ret = avformat_find_stream_info(formatContext_, nullptr);
        if (ret < 0) {
            setError("Failed to find stream info", ret);
            close();
            return false;
        }
    }
    const int channels = codecContext_->ch_layout.nb_channels;
    if (codecContext_->sample_rate <= 0 || channels <= 0 || channels > 255) {
        setError("Unsupported audio format");
        close();
        return false;
    }
    format_ = AudioFormat{static_cast<uint32_t>(codecContext_->sample_rate),
                          static_cast<uint8_t>(channels), 32};

    const AVRational frameBase{1, codecContext_->sample_rate};
    int64_t total = 0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) {
        total = av_rescale_q(st->duration, st->time_base, frameBase);
    } else if (formatContext_->duration != AV_NOPTS_VALUE && formatContext_->duration > 0) {
        total = av_rescale(formatContext_->duration, codecContext_->sample_rate, AV_TIME_BASE);
    }
    if (codecContext_->initial_padding > 0 && codecContext_->initial_padding < total) {
        total -= codecContext_->initial_padding;
    }
    // MP3 decoding drops the encoder's delay and padding that its info tag names; the
    // demuxer's length still counts them.
    if (codecContext_->codec_id == AV_CODEC_ID_MP3 && formatContext_->iformat &&
        std::strcmp(formatContext_->iformat->name, "mp3") == 0) {
        const int64_t trim = mp3TrimmedFrames();
        if (trim > 0 && trim < total) total -= trim;
    }
    if (formatContext_->iformat && std::strstr(formatContext_->iformat->name, "mp4")) {
        // The demuxer's length of an edited MP4 track is the edit list's, often in whole
        // milliseconds; one with a gapless tag and no edit list counts the encoder's priming
        // and padding. Either way the track would end frames early or late.
        if (const uint64_t played = mp4PlayedLength(st); played > 0)
            total = static_cast<int64_t>(played);
    }
    totalFrames_ = total > 0 ? static_cast<uint64_t>(total) : 0;
    // A length worked out from the bit rate (an MP3 without an info tag) is a guess: the
    // decoder plays to the stream's real end instead of stopping there.
    lengthExact_ = totalFrames_ > 0 &&
                   formatContext_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
    // A stream whose timestamps begin at its encoder delay (MP3 with an encoder tag) starts
    // its frames there: seeks convert through that origin.
    originTs_ = st->start_time != AV_NOPTS_VALUE && st->start_time > 0 ? st->start_time : 0;
    // The MP3 demuxer stamps the frame it finds after a seek (by scaling the time to a byte
    // position, or through its table of contents) with the time asked for, up to a frame
    // or more off: its frames are counted instead.
    countedSeeks_ =
        formatContext_->iformat && std::strcmp(formatContext_->iformat->name, "mp3") == 0;

    if (codecContext_->sample_fmt != AV_SAMPLE_FMT_FLT) {
        if (!buildConverter(channels, false)) {
            close();
            return false;
        }
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) {
        setError("Failed to allocate frame/packet");
        close();
        return false;
    }
    position_ = 0;
    frameOffset_ = 0;
    return true;
}

int64_t FFmpegDecoder::mp3TrimmedFrames() {
    AVIOContext* pb = formatContext_->pb;
    if (!pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL)) return 0;
    const int64_t resume = avio_tell(pb);
    if (resume < 0) return 0;
    uint8_t head[10];
    if (avio_seek(pb, 0, SEEK_SET) < 0) return 0;
    const int got = avio_read(pb, head, sizeof head);
    const uint64_t skip = id3v2TagBytes(head, got > 0 ? static_cast<size_t>(got) : 0);
    // The info tag sits in the first frame: a few hundred bytes after the ID3v2 tag, even
    // behind a little junk.
    uint8_t frame[4096];
    int n = 0;
    if (avio_seek(pb, static_cast<int64_t>(skip), SEEK_SET) >= 0)
        n = avio_read(pb, frame, sizeof frame);
    avio_seek(pb, resume, SEEK_SET);
    if (n <= 0) return 0;
    const Mp3EncoderPadding tag = readMp3EncoderPadding(frame, static_cast<size_t>(n));
    if (!tag.found) return 0;
    // Without a frame count the demuxer trims only the start (with the decoder's own delay).
    constexpr int64_t kDecoderDelay = 529;
    return tag.framesKnown ? int64_t{tag.delay} + tag.padding : int64_t{tag.delay} + kDecoderDelay;
}

uint64_t FFmpegDecoder::mp4PlayedLength(const AVStream* stream) {
    // A gapless tag counts from the end of the encoder's priming: it holds only where the
    // demuxer starts the track there (it does for the tag iTunes writes, not for every
    // file that carries the words).
    const int64_t startFrame = stream->start_time == AV_NOPTS_VALUE
                                   ? 0
                                   : av_rescale_q(stream->start_time, stream->time_base,
                                                  AVRational{1, codecContext_->sample_rate});
    for (const AVDictionary* tags : {stream->metadata, formatContext_->metadata}) {
        const AVDictionaryEntry* e = av_dict_get(tags, "iTunSMPB", nullptr, 0);
        if (!e || !e->value) continue;
        const ITunesGaplessInfo info = parseITunSmpb(e->value);
        if (info.found && info.priming > 0 && startFrame == int64_t{info.priming})
            return info.frames;
    }
    AVIOContext* pb = formatContext_->pb;
    if (!pb || !(pb->seekable & AVIO_SEEKABLE_NORMAL) || stream->id <= 0) return 0;
    const int64_t resume = avio_tell(pb);
    if (resume < 0) return 0;
    // The top-level boxes, header by header, up to the movie box.
    constexpr int kMaxTopBoxes = 64;
    constexpr uint64_t kMaxMovieBox = uint64_t{64} << 20;
    std::vector<uint8_t> moov;
    int64_t at = 0;
    for (int i = 0; i < kMaxTopBoxes; ++i) {
        uint8_t head[16];
        if (avio_seek(pb, at, SEEK_SET) < 0 || avio_read(pb, head, 8) != 8) break;
        uint64_t size = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) |
                        (uint64_t{head[2]} << 8) | head[3];
        uint64_t header = 8;
        if (size == 1) {
            if (avio_read(pb, head + 8, 8) != 8) break;
            size = 0;
            for (int k = 8; k < 16; ++k) size = (size << 8) | head[k];
            header = 16;
        }
        if (size < header) break;
        if (std::memcmp(head + 4, "moov", 4) == 0) {
            if (size - header > kMaxMovieBox) break;
            moov.resize(static_cast<size_t>(size - header));
            if (avio_read(pb, moov.data(), static_cast<int>(moov.size())) !=
                static_cast<int>(moov.size()))
                moov.clear();
            break;
        }
        at += static_cast<int64_t>(size);
    }
    avio_seek(pb, resume, SEEK_SET);
    if (moov.empty()) return 0;
    const Mp4TrackTiming timing =
        readMp4TrackTiming(moov.data(), moov.size(), static_cast<uint32_t>(stream->id));
    // Only a track whose media counts in frames of its own rate.
    if (!timing.found || !timing.edited ||
        timing.mediaScale != static_cast<uint32_t>(codecContext_->sample_rate))
        return 0;
    return mp4PlayedFrames(timing);
}

bool FFmpegDecoder::buildConverter(int outChannels, bool defaultLayout) {
    AVChannelLayout inLayout{};
    AVChannelLayout outLayout{};
    const AVChannelLayout& codecLayout = codecContext_->ch_layout;
    if (codecLayout.order == AV_CHANNEL_ORDER_UNSPEC ||
        av_channel_layout_check(&codecLayout) == 0) {
        av_channel_layout_default(&inLayout, codecLayout.nb_channels);
    } else {
        av_channel_layout_copy(&inLayout, &codecLayout);
    }
    if (defaultLayout) {
        av_channel_layout_default(&outLayout, outChannels);
    } else {
        av_channel_layout_copy(&outLayout, &inLayout);
    }
    SwrContext* swr = nullptr;
    int ret = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, codecContext_->sample_rate,
                                  &inLayout, codecContext_->sample_fmt, codecContext_->sample_rate,
                                  0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (ret < 0 || !swr) {
        swr_free(&swr);
        setError("Failed to create resampler", ret < 0 ? ret : AVERROR(ENOMEM));
        return false;
    }
    // To float the downmix matrix is left as built: a 5.1 front channel takes the centre
    // and a surround at 0.707 each on top of its own, 2.4 times full scale when they play in
    // phase, and the output clips. Scaled so that no output channel's weights sum past 1,
    // a downmix cannot clip; an upmix (mono to stereo at 0.707) is left as it is.
    av_opt_set_double(swr, "rematrix_maxval", 1.0, 0);
    ret = swr_init(swr);
    if (ret < 0) {
        swr_free(&swr);
        setError("Failed to init resampler", ret);
        return false;
    }
    converter_ = swr;
    converterInChannels_ = codecLayout.nb_channels;
    converterInFormat_ = codecContext_->sample_fmt;
    planes_.assign(static_cast<size_t>(codecLayout.nb_channels), nullptr);
    return true;
}

void FFmpegDecoder::freeConverter() {
    swr_free(&converter_);
    converterInChannels_ = 0;
    converterInFormat_ = -1;
}

void FFmpegDecoder::dropFrame() {
    if (frame_) av_frame_unref(frame_);
    frameValid_ = false;
    frameOffset_ = 0;
}

void FFmpegDecoder::clearPending() {
    for (AVPacket*& p : pending_) av_packet_free(&p);
    pending_.clear();
    pendingHead_ = 0;
}

void FFmpegDecoder::close() {
    clearPending();
    freeConverter();
    planes_.clear();
    if (codecContext_) avcodec_free_context(&codecContext_);
    if (formatContext_) avformat_close_input(&formatContext_);
    if (ioContext_) {
        av_freep(&ioContext_->buffer);
        avio_context_free(&ioContext_);
    }
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    streamIndex_ = -1;
    customIo_ = false;
    format_ = AudioFormat{44100, 2, 16};
    totalFrames_ = 0;
    lengthExact_ = false;
    position_ = 0;
    frameOffset_ = 0;
    frameValid_ = false;
    eof_ = false;
    failed_ = false;
    drained_ = false;
    seekSyncPending_ = false;
    seekSyncPosition_ = 0;
    seekTarget_ = 0;
    seekLanding_ = 0;
    skipFrames_ = 0;
    originTs_ = 0;
    countedSeeks_ = false;
    frameIndex_.clear();
    countedTs_ = INT64_MIN;
    countedPackets_ = 0;
    readFn_ = nullptr;
    seekFn_ = nullptr;
    tellFn_ = nullptr;
    sizeFn_ = nullptr;
    source_.reset();
    interruptRequested_.store(false, std::memory_order_relaxed);
}

bool FFmpegDecoder::isOpen() const { return formatContext_ != nullptr && codecContext_ != nullptr; }

const AVStream* FFmpegDecoder::stream() const {
    if (!formatContext_ || streamIndex_ < 0) return nullptr;
    return formatContext_->streams[streamIndex_];
}

int64_t FFmpegDecoder::framesToTs(uint64_t frames) const {
    const AVStream* st = formatContext_->streams[streamIndex_];
    return av_rescale_q(static_cast<int64_t>(frames), AVRational{1, codecContext_->sample_rate},
                        st->time_base) +
           originTs_;
}

int64_t FFmpegDecoder::tsToFramesSigned(int64_t ts) const {
    const AVStream* st = formatContext_->streams[streamIndex_];
    return av_rescale_q(ts - originTs_, st->time_base, AVRational{1, codecContext_->sample_rate});
}

uint64_t FFmpegDecoder::tsToFrames(int64_t ts) const {
    const int64_t f = tsToFramesSigned(ts);
    return f > 0 ? static_cast<uint64_t>(f) : 0;
}

FFmpegDecoder::Feed FFmpegDecoder::feedCodec() {
    if (pendingHead_ < pending_.size()) {
        AVPacket* p = pending_[pendingHead_];
        pending_[pendingHead_] = nullptr;
        ++pendingHead_;
        int ret = avcodec_send_packet(codecContext_, p);
        av_packet_free(&p);
        if (pendingHead_ == pending_.size()) clearPending();
        if (ret == AVERROR_EOF || ret == AVERROR_EXIT) return Feed::Stop;
        return ret < 0 ? Feed::Error : Feed::Sent;
    }
    bool resumed = false;
    for (;;) {
        int ret = av_read_frame(formatContext_, packet_);
        if (ret == AVERROR_EOF) return Feed::EndOfInput;
        if (ret == AVERROR_EXIT) {
            if (interruptRequested_.load(std::memory_order_relaxed)) return Feed::Stop;
            // The interrupt that refused a read has been lifted, but AVIO keeps the refusal
            // as its error and would give it for every later read that finds nothing new,
            // the end of the data included: the track would never end. The refused read
            // took nothing, so reading goes on where it stopped.
            if (!resumed && clearReadError()) {
                resumed = true;
                continue;
            }
            setError("Reading the input failed", ret);
            return Feed::ReadError;
        }
        if (ret < 0) {
            setError("Reading the input failed", ret);
            return Feed::ReadError;
        }
        if (packet_->stream_index != streamIndex_ || dropsPacket(packet_)) {
            av_packet_unref(packet_);
            continue;
        }
        countPacket(packet_);
        ret = avcodec_send_packet(codecContext_, packet_);
        av_packet_unref(packet_);
        if (ret == AVERROR_EOF || ret == AVERROR_EXIT) return Feed::Stop;
        return ret < 0 ? Feed::Error : Feed::Sent;
    }
}

bool FFmpegDecoder::onFrameArrived() {
    if (!seekSyncPending_) return true;
    seekSyncPending_ = false;
    int64_t ts = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
    // Frames to drop are counted from the first frame actually decoded, which may lie a
    // packet or more past the landing point (or, for a stream whose timestamps start at
    // its encoder delay, before frame 0).
    const int64_t first =
        ts != AV_NOPTS_VALUE ? tsToFramesSigned(ts) : static_cast<int64_t>(seekLanding_);
    const int64_t target = static_cast<int64_t>(seekTarget_);
    skipFrames_ = first < target ? static_cast<uint64_t>(target - first) : 0;
    position_ = static_cast<uint64_t>(first < target ? target : first);
    seekSyncPosition_ = position_;
    return true;
}

size_t FFmpegDecoder::decode(void* buffer, size_t frames) {
    if (!isOpen() || frames == 0 || !buffer) return 0;
    auto* out = static_cast<float*>(buffer);
    const size_t outChannels = format_.channels;
    size_t written = 0;
    int errors = 0;

    while (written < frames) {
        if (!frameValid_ || frameOffset_ >= frame_->nb_samples) {
            dropFrame();
            int ret = avcodec_receive_frame(codecContext_, frame_);
            if (ret == 0) {
                frameValid_ = true;
                frameOffset_ = 0;
                onFrameArrived();
                if (frame_->nb_samples <= 0) dropFrame();
                continue;
            }
            if (ret == AVERROR(EAGAIN)) {
                Feed f = feedCodec();
                if (f == Feed::Sent) continue;
                if (f == Feed::EndOfInput) {
                    eof_ = true;
                    if (drained_) return written;
                    drained_ = true;
                    // Drain the codec and keep collecting what it still holds.
                    avcodec_send_packet(codecContext_, nullptr);
                    continue;
                }
                if (f == Feed::Stop) return written;
                if (f == Feed::ReadError) {
                    // Trying again would only repeat the error: the track ends here.
                    failed_ = true;
                    return written;
                }
                ret = AVERROR_INVALIDDATA;
            }
            if (ret == AVERROR_EOF) return written;
            if (ret == AVERROR_EXIT) return written;
            if (errors >= kMaxDecodeErrors) return written;
            avcodec_flush_buffers(codecContext_);
            drained_ = false;
            dropFrame();
            ++errors;
            continue;
        }

        size_t avail = static_cast<size_t>(frame_->nb_samples - frameOffset_);
        if (skipFrames_ > 0) {
            size_t d = skipFrames_ < avail ? static_cast<size_t>(skipFrames_) : avail;
            frameOffset_ += static_cast<int32_t>(d);
            skipFrames_ -= d;
            continue;
        }
        size_t n = frames - written < avail ? frames - written : avail;
        if (lengthExact_) {
            if (position_ >= totalFrames_) {
                eof_ = true;
                return written;
            }
            uint64_t left = totalFrames_ - position_;
            if (left < n) n = static_cast<size_t>(left);
        }
        const int frameChannels = frame_->ch_layout.nb_channels;
        float* dst = out + written * outChannels;
        if (converter_) {
            if (frameChannels != converterInChannels_ || frame_->format != converterInFormat_) {
                dropFrame();
                continue;
            }
            const auto fmt = static_cast<AVSampleFormat>(frame_->format);
            const size_t bps = static_cast<size_t>(av_get_bytes_per_sample(fmt));
            if (av_sample_fmt_is_planar(fmt)) {
                for (int c = 0; c < frameChannels; ++c) {
                    planes_[static_cast<size_t>(c)] =
                        frame_->extended_data[c] + static_cast<size_t>(frameOffset_) * bps;
                }
            } else {
                planes_[0] = frame_->extended_data[0] + static_cast<size_t>(frameOffset_) * bps *
                                                            static_cast<size_t>(frameChannels);
            }
            auto* dstBytes = reinterpret_cast<uint8_t*>(dst);
            int got = swr_convert(converter_, &dstBytes, static_cast<int>(n), planes_.data(),
                                  static_cast<int>(n));
            if (got <= 0) {
                // Nothing came out of a frame that matched: give it up rather than spin on it.
                position_ += n;
                dropFrame();
                continue;
            }
            frameOffset_ += static_cast<int32_t>(n);
            position_ += static_cast<uint64_t>(got);
            written += static_cast<size_t>(got);
        } else {
            if (static_cast<size_t>(frameChannels) != outChannels ||
                frame_->format != AV_SAMPLE_FMT_FLT) {
                dropFrame();
                continue;
            }
            const auto* src = reinterpret_cast<const float*>(frame_->extended_data[0]) +
                              static_cast<size_t>(frameOffset_) * outChannels;
            std::memcpy(dst, src, n * outChannels * sizeof(float));
            frameOffset_ += static_cast<int32_t>(n);
            position_ += n;
            written += n;
        }
        errors = 0;
    }
    return written;
}

bool FFmpegDecoder::readTimedPacket(int64_t* ts) {
    for (int i = 0; i < kMaxPacketsPerScan; ++i) {
        int ret = av_read_frame(formatContext_, packet_);
        if (ret < 0) return false;
        if (packet_->stream_index != streamIndex_ || dropsPacket(packet_)) {
            av_packet_unref(packet_);
            continue;
        }
        int64_t t = packet_->pts != AV_NOPTS_VALUE ? packet_->pts : packet_->dts;
        AVPacket* kept = av_packet_alloc();
        if (!kept) {
            av_packet_unref(packet_);
            return false;
        }
        av_packet_move_ref(kept, packet_);
        if (t != AV_NOPTS_VALUE && t >= 0) {
            *ts = t;
            pending_.push_back(kept);
            return true;
        }
        pending_.push_back(kept);
    }
    return false;
}

bool FFmpegDecoder::dropsPacket(const AVPacket* packet) const {
    if (!(packet->flags & AV_PKT_FLAG_CORRUPT)) return false;
    // A damaged packet of a compressed stream would decode to noise. A PCM packet the
    // demuxer marks is one cut short (the end of a truncated file): its whole frames are
    // the track's last, and the decoder takes them and leaves the fragment.
    const AVCodecID id = codecContext_->codec_id;
    return !(id >= AV_CODEC_ID_FIRST_AUDIO && id < AV_CODEC_ID_ADPCM_IMA_QT);
}

bool FFmpegDecoder::clearReadError() {
    AVIOContext* pb = formatContext_ ? formatContext_->pb : nullptr;
    if (!pb || pb->error == 0) return false;
    pb->error = 0;
    pb->eof_reached = 0;
    return true;
}

namespace {

int64_t packetTs(const AVPacket* p) { return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts; }

}  // namespace

bool FFmpegDecoder::trimToPreroll(int64_t targetTs, const SeekPreroll& pre) {
    // The target's packet: the last one queued that starts at or before the target.
    size_t at = pending_.size();
    for (size_t i = pending_.size(); i-- > 0;) {
        const int64_t t = packetTs(pending_[i]);
        if (t != AV_NOPTS_VALUE && t <= targetTs) {
            at = i;
            break;
        }
    }
    if (at == pending_.size()) return false;
    const int64_t atTs = packetTs(pending_[at]);
    const AVStream* st = formatContext_->streams[streamIndex_];
    const int64_t spanTs = av_rescale_q(static_cast<int64_t>(pre.frames),
                                        AVRational{1, codecContext_->sample_rate}, st->time_base);
    // The latest packet with a timestamp from which on the packets before the target's hold
    // the pre-roll: decoding starts there, on a frame whose place is known.
    uint32_t packets = 0;
    uint64_t bytes = 0;
    for (size_t i = at + 1; i-- > 0;) {
        const int64_t t = packetTs(pending_[i]);
        if (t != AV_NOPTS_VALUE && packets >= pre.packets && bytes >= pre.bytes &&
            atTs - t >= spanTs) {
            for (size_t k = 0; k < i; ++k) av_packet_free(&pending_[k]);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
            return true;
        }
        if (i == 0) break;
        ++packets;
        bytes += static_cast<uint64_t>(pending_[i - 1]->size);
    }
    return false;
}

bool FFmpegDecoder::queueAtStart() const {
    if (pending_.empty()) return false;
    const AVStream* st = formatContext_->streams[streamIndex_];
    const int64_t first = packetTs(pending_.front());
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    return first != AV_NOPTS_VALUE && first <= std::min<int64_t>(start, 0);
}

bool FFmpegDecoder::seekDemuxer(int64_t ts) {
    int ret =
        avformat_seek_file(formatContext_, streamIndex_, INT64_MIN, ts, ts, AVSEEK_FLAG_BACKWARD);
    // A demuxer that refuses a time before its first packet starts there.
    if (ret < 0 && ts < 0)
        ret =
            avformat_seek_file(formatContext_, streamIndex_, INT64_MIN, 0, 0, AVSEEK_FLAG_BACKWARD);
    if (ret < 0) setError("Seek failed", ret);
    return ret >= 0;
}

FFmpegDecoder::Landing FFmpegDecoder::landBefore(int64_t fromTs, int64_t targetTs,
                                                 const SeekPreroll& pre) {
    clearPending();
    const int64_t ts = fromTs;
    const uint64_t from = tsToFrames(fromTs);
    if (!seekDemuxer(ts)) return Landing::Failed;

    int64_t landing = 0;
    if (!readTimedPacket(&landing)) {
        clearPending();
        setError("Failed to read packet after seek");
        return Landing::Failed;
    }

    // A container seek that lands far before the target is shortened by a jump in bytes.
    const int64_t inputSize = formatContext_->pb ? avio_size(formatContext_->pb) : -1;
    const uint64_t landingFrames = tsToFrames(landing);
    const uint64_t threeSeconds = 3ull * format_.sampleRate;
    if (inputSize > 0 && totalFrames_ > 0 && from > landingFrames &&
        from - landingFrames > threeSeconds) {
        const double bytesPerFrame =
            static_cast<double>(inputSize) / static_cast<double>(totalFrames_);
        if (bytesPerFrame > 0) {
            const uint64_t gap = from - landingFrames;
            int64_t jump = static_cast<int64_t>(
                bytesPerFrame * static_cast<double>(gap - 2ull * format_.sampleRate));
            const int64_t p = avio_tell(formatContext_->pb);
            if (p + jump >= inputSize) jump = inputSize - p - 1;
            if (jump > kMinByteJump) {
                clearPending();
                avio_seek(formatContext_->pb, p + jump, SEEK_SET);
                // Packets the demuxer parsed before the jump must not pass for ones after it.
                avformat_flush(formatContext_);
                int64_t probe = 0;
                if (!readTimedPacket(&probe) || probe > ts) {
                    clearPending();
                    avformat_seek_file(formatContext_, streamIndex_, INT64_MIN, ts, ts,
                                       AVSEEK_FLAG_BACKWARD);
                    int64_t again = 0;
                    (void)readTimedPacket(&again);
                }
            }
        }
    }

    // Walk forward to the packet after the target's, keeping only the pre-roll behind.
    bool ready = trimToPreroll(targetTs, pre);
    for (;;) {
        int64_t next = 0;
        if (!readTimedPacket(&next)) break;
        if (next > targetTs) break;
        ready = trimToPreroll(targetTs, pre);
    }
    ready = trimToPreroll(targetTs, pre);
    return ready || queueAtStart() ? Landing::Ready : Landing::Short;
}

FFmpegDecoder::Landing FFmpegDecoder::landCounted(int64_t fromTs, int64_t targetTs,
                                                  const SeekPreroll& pre) {
    clearPending();
    // The last recorded frame at or before the start wanted; without one, the start itself,
    // where the demuxer's stamps are the frames' own.
    auto it = std::upper_bound(frameIndex_.begin(), frameIndex_.end(), fromTs,
                               [](int64_t t, const IndexedFrame& f) { return t < f.ts; });
    int64_t nextTs = AV_NOPTS_VALUE;
    const bool fromStart = it == frameIndex_.begin();
    if (!fromStart) {
        --it;
        if (avio_seek(formatContext_->pb, it->pos, SEEK_SET) < 0) {
            setError("Seek failed");
            return Landing::Failed;
        }
        // Packets the demuxer parsed before the jump must not pass for ones after it.
        avformat_flush(formatContext_);
        nextTs = it->ts;
    } else if (!seekDemuxer(0)) {
        return Landing::Failed;
    }
    countedTs_ = nextTs;
    countedPackets_ = 0;
    bool ready = false;
    for (;;) {
        const int ret = av_read_frame(formatContext_, packet_);
        if (ret < 0) break;
        if (packet_->stream_index != streamIndex_ || dropsPacket(packet_)) {
            av_packet_unref(packet_);
            continue;
        }
        countPacket(packet_);
        const int64_t ts = packet_->pts;
        AVPacket* kept = av_packet_alloc();
        if (!kept) {
            av_packet_unref(packet_);
            setError("Failed to read packet after seek");
            return Landing::Failed;
        }
        av_packet_move_ref(kept, packet_);
        pending_.push_back(kept);
        if (ts > targetTs) break;
        ready = trimToPreroll(targetTs, pre);
    }
    if (pending_.empty()) {
        setError("Failed to read packet after seek");
        return Landing::Failed;
    }
    ready = trimToPreroll(targetTs, pre) || ready;
    return ready || fromStart ? Landing::Ready : Landing::Short;
}

void FFmpegDecoder::countPacket(AVPacket* p) {
    if (!countedSeeks_) return;
    // Only where nothing was sought yet (or from the start) is the demuxer's stamp right.
    if (countedTs_ == AV_NOPTS_VALUE) countedTs_ = packetTs(p) != AV_NOPTS_VALUE ? packetTs(p) : 0;
    const int64_t ts = countedTs_;
    if (p->duration > 0) {
        countedTs_ += p->duration;
    } else {
        const AVStream* st = formatContext_->streams[streamIndex_];
        countedTs_ += av_rescale_q(codecContext_->frame_size > 0 ? codecContext_->frame_size : 1152,
                                   AVRational{1, codecContext_->sample_rate}, st->time_base);
    }
    p->pts = p->dts = ts;
    if (p->pos >= 0 && countedPackets_++ % kFrameIndexStep == 0 &&
        (frameIndex_.empty() || frameIndex_.back().ts < ts))
        frameIndex_.push_back({p->pos, ts});
}

bool FFmpegDecoder::seek(uint64_t target) {
    if (!isOpen()) return false;
    failed_ = false;
    // A read refused by an interrupt (the one that announced this seek) or failed before it
    // stays AVIO's error past the seek, and would end the data early or never.
    clearReadError();
    dropFrame();
    clearPending();
    const int64_t ts = framesToTs(target);
    // Decoding starts far enough before the target for the codec to have settled there; its
    // output up to the target is dropped. The demuxer is asked to land the pre-roll's length
    // (at the codec's own frame size, or a guess) before the target, and further back when
    // it lands too late.
    const SeekPreroll pre = seekPrerollFor(getCodecType(), format_.sampleRate);
    const uint64_t packetFrames =
        codecContext_->frame_size > 0 ? static_cast<uint64_t>(codecContext_->frame_size) : 4096;
    uint64_t back = std::max<uint64_t>(pre.frames + packetFrames, (pre.packets + 1) * packetFrames);
    const AVStream* st = formatContext_->streams[streamIndex_];
    // Before frame 0 too, down to the stream's first packet: packets that prime the codec
    // may start before it.
    for (int retreat = 0;; ++retreat) {
        const int64_t fromTs =
            ts - av_rescale_q(static_cast<int64_t>(back), AVRational{1, codecContext_->sample_rate},
                              st->time_base);
        const Landing landing =
            countedSeeks_ ? landCounted(fromTs, ts, pre) : landBefore(fromTs, ts, pre);
        if (landing == Landing::Failed) return false;
        if (landing == Landing::Ready || retreat == kMaxSeekRetreats) break;
        back *= 4;
    }
    if (pending_.empty()) {
        setError("Failed to read packet after seek");
        return false;
    }

    avcodec_flush_buffers(codecContext_);
    dropFrame();
    const int64_t first = packetTs(pending_.front());
    position_ = first != AV_NOPTS_VALUE ? tsToFrames(first) : target;
    seekLanding_ = position_;
    seekTarget_ = target;
    skipFrames_ = target > position_ ? target - position_ : 0;
    eof_ = false;
    drained_ = false;
    seekSyncPending_ = true;
    return true;
}

bool FFmpegDecoder::setOutputChannels(uint8_t channels) {
    if (!codecContext_) return false;
    if (channels == format_.channels) return true;
    if (channels == 0) return false;
    freeConverter();
    dropFrame();
    if (!buildConverter(channels, true)) return false;
    format_.channels = channels;
    return true;
}

uint8_t FFmpegDecoder::getCodecType() const {
    if (!codecContext_) return kCodecUnknown;
    switch (codecContext_->codec_id) {
        case AV_CODEC_ID_FLAC:
        case AV_CODEC_ID_WAVPACK:
            return kCodecFlac;
        case AV_CODEC_ID_MP3:
            return kCodecMp3;
        case AV_CODEC_ID_AAC:
            return kCodecAac;
        case AV_CODEC_ID_VORBIS:
            return kCodecVorbis;
        case AV_CODEC_ID_OPUS:
            return kCodecOpus;
        case AV_CODEC_ID_ALAC:
            return kCodecAlac;
        case AV_CODEC_ID_DSD_LSBF:
        case AV_CODEC_ID_DSD_MSBF:
        case AV_CODEC_ID_DSD_LSBF_PLANAR:
        case AV_CODEC_ID_DSD_MSBF_PLANAR: {
            const int64_t oneBitRate = 8ll * codecContext_->sample_rate;
            if (oneBitRate <= 3000000) return kCodecDsd64;
            if (oneBitRate <= 8000000) return kCodecDsd128;
            if (oneBitRate <= 16000000) return kCodecDsd256;
            return kCodecDsd512;
        }
        case AV_CODEC_ID_PCM_S16LE:
        case AV_CODEC_ID_PCM_S16BE:
        case AV_CODEC_ID_PCM_S24LE:
        case AV_CODEC_ID_PCM_S24BE:
        case AV_CODEC_ID_PCM_S32LE:
        case AV_CODEC_ID_PCM_S32BE:
        case AV_CODEC_ID_PCM_F32LE:
        case AV_CODEC_ID_PCM_F32BE:
        case AV_CODEC_ID_PCM_F64LE:
        case AV_CODEC_ID_PCM_F64BE:
            return kCodecPcm;
        case AV_CODEC_ID_AC3:
            return kCodecAc3;
        case AV_CODEC_ID_DTS:
            return kCodecDts;
        default:
            return kCodecUnknown;
    }
}

uint8_t FFmpegDecoder::getContainerType() const {
    if (!formatContext_ || !formatContext_->iformat || !formatContext_->iformat->name)
        return kContainerUnknown;
    const std::string name = formatContext_->iformat->name;
    if (name == "flac") return kContainerFlac;
    if (name == "mp3" || name == "mp2" || name == "mp1") return kContainerMp3;
    if (contains(name, "mp4") || contains(name, "m4a") || contains(name, "mov"))
        return kContainerMp4;
    if (name == "ogg") return kContainerOgg;
    if (name == "wav") return kContainerWav;
    if (name == "aiff") return kContainerAiff;
    if (name == "caf") return kContainerCaf;
    if (contains(name, "matroska") || contains(name, "webm")) return kContainerMatroska;
    if (name == "ac3") return kContainerAc3;
    if (name == "dts" || name == "dtshd") return kContainerDts;
    return kContainerUnknown;
}

FFmpegDecoder::CodecDetails FFmpegDecoder::codecDetails() const {
    CodecDetails d;
    if (!isOpen()) return d;
    const AVStream* st = formatContext_->streams[streamIndex_];
    d.streamBitRate = st->codecpar->bit_rate;
    d.containerBitRate = formatContext_->bit_rate;
    d.inputSize = formatContext_->pb ? avio_size(formatContext_->pb) : -1;
    d.sampleKind = sampleKindOf(codecContext_->sample_fmt);
    d.planar = av_sample_fmt_is_planar(codecContext_->sample_fmt) != 0;
    d.bitsPerRawSample = codecContext_->bits_per_raw_sample;
    d.channels = codecContext_->ch_layout.nb_channels;
    d.sampleRate = codecContext_->sample_rate;
    if (const AVCodecDescriptor* desc = avcodec_descriptor_get(codecContext_->codec_id)) {
        d.lossless = (desc->props & AV_CODEC_PROP_LOSSLESS) ? 1 : 0;
    }
    d.codecName = avcodec_get_name(codecContext_->codec_id);
    if (formatContext_->iformat && formatContext_->iformat->name)
        d.containerName = formatContext_->iformat->name;
    return d;
}

}  // namespace player
