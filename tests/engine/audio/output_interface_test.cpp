/*
 * Checks what the abstract output back end supplies on its own, through a subclass that stores its
 * configuration and otherwise returns fixed or empty answers. One test reads the inherited
 * capability and recovery defaults. The other walks the position bookkeeping in order: bind a
 * renderer's epoch, open a render callback, record what was rendered, then what was submitted.
 */
#include <gtest/gtest.h>

#include "engine/audio/output/audio_output_backend.h"

using platform::AudioOutputBackend;

namespace {

// The smallest back end: what the base class gives every implementation.
class BareBackend : public AudioOutputBackend {
public:
    bool init(const Config& c) override {
        config_ = c;
        return true;
    }
    void setCallback(RenderCallback) override {}
    bool start() override { return true; }
    void stop() override {}
    bool isRunning() const override { return false; }
    float getLatencyMs() const override { return 0; }
    std::string getDeviceUID() const override { return {}; }
    std::string getDeviceName() const override { return {}; }
    bool setOutputDevice(const std::string&, const platform::AudioDeviceFormat*) override {
        return false;
    }
    player::AudioStage getAudioStage() const override { return {}; }
    const Config& getConfig() const override { return config_; }
    // Writes the inherited capacity directly, as no device is opened here that could report one.
    void setDeviceChannels(uint8_t c) { deviceMaxChannels = c; }

private:
    Config config_;
};

}  // namespace

TEST(OutputInterface, BaseBehaviour) {
    BareBackend backend;
    AudioOutputBackend::Config c;
    c.channels = 6;
    c.bufferFrames = 777;
    backend.init(c);
    // init() only stores the config in a private member, so the base class can learn these 6
    // channels and the 777 frames below only through getConfig().
    EXPECT_EQ(backend.getDeviceMaxChannels(), 6)
        << "unknown capacity falls back to the configured channels";
    backend.setDeviceChannels(2);
    EXPECT_EQ(backend.getDeviceMaxChannels(), 2);
    EXPECT_EQ(backend.getCallbackFrames(), 777u);
    EXPECT_EQ(backend.clampSampleRate(12345), 12345u);
    EXPECT_EQ(backend.supportedSampleRates(), platform::standardSampleRates());
    EXPECT_EQ(platform::standardSampleRates().size(), 10u);
    EXPECT_TRUE(backend.isAcquired());
    EXPECT_TRUE(backend.acquire());
    EXPECT_FALSE(backend.reinit(c));
    EXPECT_FALSE(backend.isDeviceLost());
    EXPECT_FALSE(backend.recover());
}

TEST(OutputInterface, NoQueueDepthMeansNoHeardPosition) {
    BareBackend backend;
    const uint64_t epoch = player::nextFrameCursorEpoch();
    backend.beginPositionPipeline(epoch, 0);
    backend.beginPositionedRenderCallback();
    EXPECT_EQ(backend.recordFinalRender(epoch, 512).status, player::CursorLookup::kFound);
    // 512 frames were rendered but 256 are submitted, so the block and the running count stop at
    // 256.
    auto block = backend.recordSubmittedFrames(256);
    EXPECT_EQ(block.status, 0u);
    EXPECT_EQ(block.frames, 256u) << "the smaller of rendered and submitted";
    auto heard = backend.estimatedHeardFrameCursor();
    EXPECT_EQ(heard.depth.source, AudioOutputBackend::QueueDepth::kNone);
    EXPECT_EQ(heard.lookup.status, player::CursorLookup::kNotAvailable);
    // An epoch 1000 past the bound one is refused, and its 10 frames leave the count below at 256.
    EXPECT_EQ(backend.recordFinalRender(epoch + 1000, 10).status,
              player::CursorLookup::kOtherEpoch);
    // Rebinding the same renderer keeps the count.
    EXPECT_EQ(backend.beginPositionPipeline(epoch, 0).frame, 256u);
}
