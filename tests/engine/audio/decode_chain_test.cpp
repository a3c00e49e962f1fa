/*
 * Runs real files through the whole decoding path: FFmpeg decoder, fill thread, widening to 64-bit
 * samples, then resampling. DecodedStream joins the decoder to BufferedStream, and playOut drains
 * it as a player would. The order is to construct the stream, install the chain, start it, read
 * until it is finished, then stop it. One test judges the sound and the stage report for both
 * resamplers, the other the exact output length over many rates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/audio/core/buffered_stream.h"
#include "engine/audio/decode/ffmpeg_decoder.h"
#include "engine/audio/dsp/dsd_filter_processor.h"
#include "engine/audio/dsp/resampler_processor.h"
#include "engine/audio/dsp/soxr_resampler.h"
#include "engine/audio/dsp/widening_processor.h"
#include "engine/audio/source/file_source.h"
#include "tests/engine/audio/decode_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

// A decoded file behind a fill thread, as the player's decoder stream runs it: the fill
// thread decodes into the chain's buffers and the chain widens and resamples.
class DecodedStream : public player::BufferedStream {
public:
    // The format is read through the member decoder_, since the parameter has already been moved
    // from. This relies on decoder_ being declared before outFormat_.
    DecodedStream(const Config& config, std::shared_ptr<player::FFmpegDecoder> decoder)
        : BufferedStream(config), decoder_(std::move(decoder)), outFormat_(decoder_->getFormat()) {}
    // The fill thread calls fillBuffer, which uses decoder_. It has to be stopped here, because by
    // the time the base destructor runs the decoder member and this override are gone.
    ~DecodedStream() override { stop(); }

    // Passes the decoder's format through each processor in turn, so getFormat reports what the
    // last one puts out; widening followed by 44100 to 48000 gives 48000 Hz with 64-bit samples.
    // This is worked out before the chain is moved away, and the tests call it before start.
    void install(std::vector<std::unique_ptr<player::AudioProcessor>> chain) {
        player::AudioFormat f = decoder_->getFormat();
        for (const auto& p : chain) f = p->getOutputFormat(f);
        outFormat_ = f;
        setProcessors(std::move(chain));
    }
    // Works in whole frames of the decoder's format: the byte limit is rounded down to frames, and
    // the decoded count is turned back into bytes. With 8-byte frames, a limit of 20 bytes asks
    // for 2 frames and returns at most 16.
    size_t fillBuffer(uint8_t* buffer, size_t maxBytes) override {
        const size_t frameBytes = decoder_->getFormat().bytesPerFrame();
        const size_t n = decoder_->decode(buffer, maxBytes / frameBytes);
        return n * frameBytes;
    }
    player::AudioFormat preProcessorFormat() const override { return decoder_->getFormat(); }
    player::AudioFormat getFormat() const override { return outFormat_; }

private:
    std::shared_ptr<player::FFmpegDecoder> decoder_;
    player::AudioFormat outFormat_;
};

// Collects interleaved samples until the stream is finished or the limit runs out. It returns
// normally on a timeout, so the caller has to check isFinished itself. The buffer holds doubles,
// so the installed chain must end in 64-bit samples.
std::vector<double> playOut(DecodedStream& s,
                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::vector<double> out;
    const size_t ch = s.getFormat().channels;
    std::vector<double> buf(1024 * ch);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!s.isFinished() && std::chrono::steady_clock::now() < deadline) {
        size_t n = s.readFrames(reinterpret_cast<uint8_t*>(buf.data()), 1024);
        // No frames only means that the fill thread is behind; the end is told by isFinished
        // alone.
        if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n * ch));
    }
    return out;
}

TEST(DecodeChain, FlacWidenedAndResampledThroughABufferedStream) {
    vtest::TempDir dir;
    const size_t frames = 2 * dtest::kRate + 555;
    const std::string wav = dir.file("s.wav");
    const std::string flac = dir.file("s.flac");
    ASSERT_TRUE(dtest::writeWav(wav, dtest::makePcm(frames, 2), 2, dtest::kRate));
    ASSERT_TRUE(dtest::ffmpegConvert(wav, "-c:a flac", flac));

    // Quality 1 selects soxr and 255 libswresample, as the stage report below confirms.
    for (uint8_t quality : {uint8_t{1}, uint8_t{255}}) {
        auto decoder = std::make_shared<player::FFmpegDecoder>();
        ASSERT_TRUE(decoder->openFromDataSource(std::make_shared<player::FileSource>(flac), ""));
        player::BufferedStream::Config config;
        config.capacityBytes = 1 << 20;
        DecodedStream s(config, decoder);
        std::vector<std::unique_ptr<player::AudioProcessor>> chain;
        chain.push_back(std::make_unique<player::WideningProcessor>());
        chain.push_back(
            std::make_unique<player::ResamplerProcessor<double>>(44100, 48000, quality, 2));
        s.install(std::move(chain));
        ASSERT_EQ(s.getFormat(), (player::AudioFormat{48000, 2, 64}));
        ASSERT_TRUE(s.start());
        std::vector<double> out = playOut(s);
        ASSERT_TRUE(s.isFinished());
        const size_t got = out.size() / 2;
        // soxr hands out its whole tail at the end; libswresample keeps a few frames back.
        EXPECT_NEAR(static_cast<double>(got), frames * 48000.0 / 44100.0,
                    quality == 255 ? 64.0 : 2.0);
        std::vector<float> left(got);
        for (size_t i = 0; i < got; ++i) left[i] = static_cast<float>(out[2 * i]);
        // Fits the tone on the left channel only and leaves out 4800 frames, or 100 ms, at each
        // end, where the resampler's start and tail would disturb the fit.
        dtest::ToneFit fit =
            dtest::fitTone(left.data(), 1, 0, 4800, got - 4800, dtest::toneHz(0), 48000);
        EXPECT_NEAR(fit.amplitude, dtest::kToneAmplitude, 0.005);
        EXPECT_LT(fit.residualDb, -30.0);  // the noise the fixture carries sets this floor

        // The decoder's stage is filled in by hand, as the stream appends only its processors:
        // widening becomes entry 1 and the resampler entry 2.
        std::vector<player::AudioStage> stages(1);
        stages[0].type = player::kStageDecoder;
        stages[0].output = player::StageFormat::from({44100, 2, 32});
        s.appendProcessorStages(stages);
        ASSERT_EQ(stages.size(), 3u);
        EXPECT_EQ(stages[1].output.bitsPerSample, 64);
        EXPECT_EQ(stages[2].type, player::kStageResampler);
        EXPECT_EQ(stages[2].resamplerKind,
                  quality == 255 ? player::kResamplerSwr : player::kResamplerSoxr);
        s.stop();
    }
}

// At every source rate from 1 Hz to 768 kHz and every output rate from 8 to 384 kHz the
// end comes out whole: the decoder's length at the output rate, to the frame, in files
// ffmpeg makes here. None hangs (the read gives up after two minutes).
TEST(DecodeChain, EveryInputRateEndsWholeAtEveryOutputRate) {
    vtest::TempDir dir;
    struct Source {
        uint32_t rate;
        double seconds;
        const char* codec;
        const char* ext;
    } sources[] = {{1, 2, "pcm_s16le", "wav"},      {5, 1, "pcm_s16le", "wav"},
                   {1234, 0.5, "pcm_s16le", "wav"}, {7350, 0.5, "flac", "flac"},
                   {8000, 0.5, "pcm_s16le", "wav"}, {8000, 0.5, "libvorbis", "ogg"},
                   {11025, 0.5, "flac", "flac"},    {44100, 0.5, "flac", "flac"},
                   {96000, 0.3, "flac", "flac"},    {192000, 0.3, "pcm_s24le", "wav"},
                   {384000, 0.2, "flac", "flac"},   {768000, 0.1, "pcm_s16le", "wav"}};
    for (const auto& src : sources) {
        // The codec is part of the name because 8000 Hz occurs twice, as WAV and as Ogg.
        const std::string path =
            dir.file("r" + std::to_string(src.rate) + src.codec + "." + src.ext);
        // The left channel is a tone at a quarter of the source rate, at most 1000 Hz, which stays
        // below half the rate; the right is a constant 0.25. At 1 Hz the integer division gives 0,
        // so the left channel is silent and only the right carries a signal.
        ASSERT_TRUE(dtest::ffmpegRun(
            "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*t*" +
            std::to_string(std::min(src.rate / 4, 1000u)) + ")|0.25:s=" + std::to_string(src.rate) +
            ":d=" + std::to_string(src.seconds) + "' -c:a " + src.codec + " '" + path + "'"));
        for (uint32_t outRate : {8000u, 48000u, 384000u}) {
            SCOPED_TRACE(std::to_string(src.rate) + " Hz " + src.codec + " -> " +
                         std::to_string(outRate) + " Hz");
            auto decoder = std::make_shared<player::FFmpegDecoder>();
            ASSERT_TRUE(
                decoder->openFromDataSource(std::make_shared<player::FileSource>(path), ""));
            // The expected output length is computed from the decoder's frame count, so an
            // estimate would make the comparison below meaningless.
            ASSERT_TRUE(decoder->isLengthExact());
            const uint64_t frames = decoder->getTotalFrames();
            ASSERT_GT(frames, 0u);
            player::BufferedStream::Config config;
            config.capacityBytes = 1 << 20;
            DecodedStream s(config, decoder);
            std::vector<std::unique_ptr<player::AudioProcessor>> chain;
            chain.push_back(std::make_unique<player::WideningProcessor>());
            chain.push_back(
                std::make_unique<player::ResamplerProcessor<double>>(src.rate, outRate, 1, 2));
            s.install(std::move(chain));
            ASSERT_TRUE(s.start());
            const std::vector<double> out = playOut(s, std::chrono::seconds(120));
            EXPECT_TRUE(s.isFinished());
            // Three figures have to agree: the length the chain predicts, the one the resampler's
            // own formula gives, and the frames really read. Two seconds at 1 Hz are 2 frames,
            // which become 768000 at 384000 Hz, so a single source frame lost at the end would be
            // plain to see.
            uint64_t want = 0;
            ASSERT_TRUE(s.chainOutputFrames(frames, want));
            EXPECT_EQ(want, player::SoxrResampler::framesFor(src.rate, outRate, frames));
            EXPECT_EQ(out.size() / 2, want);
            s.stop();
        }
    }
}

}  // namespace
