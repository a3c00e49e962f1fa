/*
 * Checks when the output mixer is swapped for one in another format, and what becomes of the
 * streams on the old one. Output plays the owner's role through callbacks: it keeps the installed
 * mixer, notes each format asked for and collects the streams handed back. The table drives
 * followSource() through these callbacks, and the last test calls rebuild() directly. The first
 * mixer stays referenced after a swap, so both sides of it can be inspected.
 */
#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "engine/playback/controller/mixer_reconfigure.h"
#include "engine/playback/controller/stream_slots.h"
#include "engine/playback/controller/transport_observers.h"
#include "engine/playback/controller/transport_state.h"
#include "tests/engine/audio/mixer_test_stream.h"

namespace reconfigure_part_test {

using player::MixerReconfigure;
using Mixer = MixerReconfigure::Mixer;
using Asked = std::vector<std::pair<uint32_t, uint8_t>>;
namespace format_rules = player::reconfigure_rules;
// The same two modes serve the sample rate and the channel count, which are set independently.
constexpr uint8_t kFixedMode = format_rules::kFixed;
constexpr uint8_t kMatchMode = format_rules::kMatchSource;
constexpr uint32_t kOutputRate = 48000;

// An input whose stop has begun: it fades out and holds no output.
class FadingStream : public vtest::RampStream {
public:
    FadingStream() : RampStream(kOutputRate, 2, kOutputRate, constant(0.1)) {}
    // True from the start without any stop call, so the mixer holds an input that does not count
    // as playing.
    bool isStopping() const override { return true; }
};

// The part over a real stereo 48 kHz mixer; the rebuild makes a real mixer at the asked
// format (or fails), and the installed mixer and the retired streams are what the owner
// would hold.
struct Output {
    player::StreamSlots slots;
    player::TransportState state;
    player::TransportObservers observers;
    std::shared_ptr<Mixer> first = Mixer::create({4, 100, kOutputRate, 2});
    // Starts as the same object as first, so comparing the two pointers shows whether a swap took
    // place.
    std::shared_ptr<Mixer> installed = first;
    Asked asked;
    std::vector<std::shared_ptr<player::Stream>> retired;
    bool rebuildFails = false;

    // The callbacks capture this, so the Output must stay in place and outlive the part made from
    // it; the tests declare it first, so it is destroyed last.
    MixerReconfigure make(uint8_t rateMode, uint8_t channelMode, bool canRebuild) {
        MixerReconfigure::Config c;
        c.settings = [this, rateMode, channelMode, canRebuild] {
            MixerReconfigure::Settings s;
            s.sampleRateMode = rateMode;
            s.sampleRate = kOutputRate;
            s.channelMode = channelMode;
            s.channels = 2;
            if (canRebuild)
                s.rebuildAudio = [this](uint32_t rate, uint8_t channels) {
                    // Noted before the outcome is decided, so a failed rebuild still shows up as
                    // asked for.
                    asked.emplace_back(rate, channels);
                    return rebuildFails ? nullptr : Mixer::create({4, 100, rate, channels});
                };
            return s;
        };
        c.mixer = [this] { return installed; };
        c.setMixer = [this](std::shared_ptr<Mixer> fresh) { installed = std::move(fresh); };
        c.retire = [this](std::vector<std::shared_ptr<player::Stream>> streams) {
            for (auto& s : streams) retired.push_back(std::move(s));
        };
        c.positionMs = [] { return 0u; };
        c.buildChain = [](const std::shared_ptr<player::DataSourceDecoderStream>&) {};
        c.guarded = [](std::function<void()> fn) { return fn; };
        c.shuttingDown = [] { return false; };
        return MixerReconfigure(std::move(c), slots, state, observers);
    }
};

// A track about to start rebuilds the output for its format only under "Match Source",
// only when nothing plays on the mixer, and keeps the old mixer when the rebuild fails.
TEST(MixerReconfigure, ATrackStartRebuildsTheOutputOnlyWhenNothingPlays) {
    // FadingOut is separate from None because the mixer still has an input then, yet the rebuild
    // has to go ahead.
    enum class Input { None, Playing, FadingOut };
    struct Case {
        const char* what;
        uint8_t rateMode, channelMode;
        uint32_t sourceRate;
        uint8_t sourceChannels;
        Input input;
        bool canRebuild, rebuildFails;
        // Kept apart from rebuilt: a failing rebuild asks for 44100 Hz stereo and still leaves the
        // first mixer installed. A request carries both rate and channels even when just one of
        // them differs, as in 48000 Hz with 6 channels for the 5.1 source.
        Asked asked;
        bool rebuilt;
    };
    const Case cases[] = {
        {"fixed settings", kFixedMode, kFixedMode, 44100, 2, Input::None, true, false, {}, false},
        {"rate follows, empty mixer",
         kMatchMode,
         kFixedMode,
         44100,
         2,
         Input::None,
         true,
         false,
         {{44100, 2}},
         true},
        {"channels follow a 5.1 source",
         kFixedMode,
         kMatchMode,
         48000,
         6,
         Input::None,
         true,
         false,
         {{48000, 6}},
         true},
        {"the source has the output's format",
         kMatchMode,
         kMatchMode,
         48000,
         2,
         Input::None,
         true,
         false,
         {},
         false},
        {"a track still plays",
         kMatchMode,
         kFixedMode,
         44100,
         2,
         Input::Playing,
         true,
         false,
         {},
         false},
        {"the last track fades out",
         kMatchMode,
         kFixedMode,
         44100,
         2,
         Input::FadingOut,
         true,
         false,
         {{44100, 2}},
         true},
        {"the rebuild fails",
         kMatchMode,
         kFixedMode,
         44100,
         2,
         Input::None,
         true,
         true,
         {{44100, 2}},
         false},
        {"nothing known of the source",
         kMatchMode,
         kMatchMode,
         0,
         0,
         Input::None,
         true,
         false,
         {},
         false},
        {"no rebuild callback",
         kMatchMode,
         kMatchMode,
         44100,
         2,
         Input::None,
         false,
         false,
         {},
         false},
    };
    for (const auto& c : cases) {
        // A fresh set for each case, so requests and retired streams do not carry over.
        Output out;
        out.rebuildFails = c.rebuildFails;
        std::shared_ptr<player::Stream> input;
        if (c.input == Input::Playing)
            input = std::make_shared<vtest::RampStream>(kOutputRate, 2, kOutputRate,
                                                        vtest::RampStream::constant(0.1));
        if (c.input == Input::FadingOut) input = std::make_shared<FadingStream>();
        if (input) ASSERT_TRUE(out.first->addInput(input)) << c.what;
        MixerReconfigure part = out.make(c.rateMode, c.channelMode, c.canRebuild);

        EXPECT_EQ(part.followSource(c.sourceRate, c.sourceChannels), c.rebuilt) << c.what;
        EXPECT_EQ(out.asked, c.asked) << c.what;
        EXPECT_EQ(out.installed != out.first, c.rebuilt) << c.what;
        // Past this point asked has an entry, which back() needs; the cases that expect no request
        // stop here.
        if (!c.rebuilt) continue;
        EXPECT_EQ(out.installed->getFormat().sampleRate, c.asked.back().first) << c.what;
        EXPECT_EQ(out.installed->getFormat().channels, c.asked.back().second) << c.what;
        // What still fades out on the old mixer is heard no more: it goes with the old one.
        EXPECT_EQ(out.first->inputCount(), 0u) << c.what;
        // Among the rebuilt cases just the fading one has an input. It must be handed to retire
        // once, and as the same object.
        if (input) {
            ASSERT_EQ(out.retired.size(), 1u) << c.what;
            EXPECT_EQ(out.retired.front(), input) << c.what;
        }
    }
}

// Without a current track there is nothing to move: a rebuild asks for no new output and
// the mixer stays.
TEST(MixerReconfigure, WithoutACurrentTrackNothingIsRebuilt) {
    // Playing is set, a rebuild callback exists and 44100 differs from the output's 48000, so none
    // of these can be the reason for the refusal.
    Output out;
    out.state.setPlaying(true);
    MixerReconfigure part = out.make(kFixedMode, kFixedMode, true);
    EXPECT_FALSE(part.rebuild(44100, 2, false));
    // A refused call must not leave the part marked as busy with a rebuild.
    EXPECT_FALSE(part.rebuilding());
    EXPECT_TRUE(out.asked.empty());
    EXPECT_EQ(out.installed, out.first);
}

}  // namespace reconfigure_part_test
