#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "engine/flat/brisken_flat.h"
#include "engine/flat/flat_handle.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"

namespace {

// Every output, format, live-stream and mesh call with a null handle: nothing happens and
// the answer is the neutral one.
TEST(FlatAudioNullHandle, EveryCallGivesItsNeutralValue) {
    BriskenEngine* h = nullptr;
    const std::pair<const char*, std::function<bool()>> rows[] = {
        {"devices",
         [&] {
             BriskenAudioDevice d[2];
             return brisken_get_output_devices(h, d, 2) == 0;
         }},
        {"set_device", [&] { return !brisken_set_output_device(h, "x", 0, 0, false); }},
        {"active_uid",
         [&] { return std::strcmp(brisken_get_active_output_device_uid(h), "") == 0; }},
        {"mixer_rate", [&] { return brisken_get_mixer_sample_rate(h) == 0; }},
        {"mixer_channels", [&] { return brisken_get_mixer_channels(h) == 2; }},
        {"signal_path",
         [&] {
             BriskenSignalPath p;
             // The stale count shows that the call resets the record even without an engine behind
             // it; the stages themselves are not read here.
             p.stage_count = 5;
             brisken_get_signal_path(h, &p);
             return p.stage_count == 0;
         }},
        {"ovra_start", [&] { return !brisken_ovra_start(h, 1, 100, "239.1.1.1"); }},
        {"ovra_running", [&] { return !brisken_ovra_is_running(h); }},
        {"ovra_stats",
         [&] {
             BriskenOvraStats st{};
             // A marker value: on a null handle this call leaves the record alone, unlike the
             // signal path above, which is reset.
             st.packets_received = 3;
             brisken_ovra_get_stats(h, &st);
             return st.packets_received == 3;  // untouched
         }},
        {"mesh_speakers",
         [&] {
             // The address of h serves only as a non-null starting value, so the check passes only
             // if the call itself writes null to out.
             BriskenMeshSpeaker* out = reinterpret_cast<BriskenMeshSpeaker*>(&h);
             return brisken_get_mesh_speakers(h, &out) == 0 && out == nullptr;
         }},
        {"osd_art",
         [&] {
             int32_t w = 7, ht = 7;
             return brisken_osd_mesh_take_art(h, &w, &ht) == nullptr;
         }},
        {"osd_seekprint",
         [&] {
             float f[4];
             return brisken_osd_mesh_take_seekprint(h, f, 4) == -1;
         }},
        {"setters",
         [&] {
             // These calls return nothing, so the row passes by reaching its return.
             brisken_set_sample_rate_mode(h, 0, 48000);
             brisken_set_channel_mode(h, 0, 2);
             brisken_set_exclusive_mode(h, true);
             brisken_set_loudness_leveling(h, false);
             brisken_set_sweet_fades(h, false);
             brisken_set_sweet_fade_max_ms(h, 2500);
             brisken_set_max_stream_bitrate_wifi(h, 320);
             brisken_set_conversion_bitrate(h, 256);
             brisken_set_downmix_to_stereo(h, false);
             brisken_set_ovra_buffer_ms(h, 80);
             brisken_ovra_stop(h);
             brisken_start_quorvane(h, "x");
             brisken_set_mesh_sinks(h, "a,b");
             brisken_set_mesh_speaker_volume(h, "a", 50);
             brisken_osd_mesh_tick(h);
             brisken_set_visualizer_tap(h, nullptr, nullptr);
             return true;
         }},
    };
    for (const auto& [name, check] : rows) EXPECT_TRUE(check()) << name;
}

class FlatAudio : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(standin_.running());
        ::setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1);
        ::setenv("XDG_STATE_HOME", state_.path().c_str(), 1);
        const std::string origin = standin_.url("");
        ASSERT_TRUE(brisken_set_account_service(origin.c_str(), origin.c_str()));
        BriskenConfig c{};
        c.token = "acct-token-123";
        c.mixer_buffer_ms = 100;
        c.max_mixer_inputs = 8;
        h_ = brisken_create(&c);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override {
        // The handle can still be null here, because gtest runs TearDown even after a failed
        // assert in SetUp.
        if (h_ != nullptr) brisken_destroy(h_);
        (void)brisken_drain_main_queue();
    }

    vtest::TempDir config_;
    vtest::TempDir cache_;
    vtest::TempDir state_;
    vtest::Standin standin_{vtest::Standin::withModules({"plex_account.py"})};
    BriskenEngine* h_ = nullptr;
};

// The streaming limits reach the store the engine's getters read.
TEST_F(FlatAudio, StreamingSettingsReachTheEngine) {
    player::BriskenEngine* e = h_->engine();
    brisken_set_max_stream_bitrate_wifi(h_, 320);
    brisken_set_conversion_bitrate(h_, 192);
    brisken_set_downmix_to_stereo(h_, false);
    EXPECT_EQ(e->getMaxStreamBitrateWiFi(), 320);
    EXPECT_EQ(e->getConversionBitrate(), 192);
    EXPECT_FALSE(e->getDownmixToStereo());
    // Set both ways, so that at least one of the two checks sees a real change whatever the
    // default is.
    brisken_set_downmix_to_stereo(h_, true);
    EXPECT_TRUE(e->getDownmixToStereo());
}

// Without a running receiver the statistics come back zeroed.
TEST_F(FlatAudio, StatsWithoutAReceiverAreZero) {
    ASSERT_FALSE(brisken_ovra_is_running(h_));
    BriskenOvraStats st;
    // The fill makes every byte non-zero, so a zero read afterwards must have been written by the
    // call.
    std::memset(&st, 0x5a, sizeof st);
    brisken_ovra_get_stats(h_, &st);
    EXPECT_EQ(st.packets_received, 0);
    EXPECT_EQ(st.underruns, 0);
    EXPECT_EQ(st.state, 0);
    EXPECT_EQ(st.buffer_ms, 0.0);
}

// The device records mirror the engine's list, texts included, and stay within the caller's
// room.
TEST_F(FlatAudio, DeviceRecordsMirrorTheEnginesList) {
    // Serves as the expected list, so the comparison relies on the devices staying the same until
    // the C call below.
    const auto devices = h_->engine()->defaultSession()->getOutputDevices();
    BriskenAudioDevice out[BRISKEN_DEVICE_STORE];
    const int32_t n = brisken_get_output_devices(h_, out, BRISKEN_DEVICE_STORE);
    // An assert, since the loop indexes both lists up to n. With more devices than the store
    // holds, n is the store's size and the leading entries are compared.
    ASSERT_EQ(static_cast<size_t>(n), std::min<size_t>(devices.size(), BRISKEN_DEVICE_STORE));
    for (int32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(devices[i].uid);
        EXPECT_EQ(std::string(out[i].uid), devices[i].uid);
        EXPECT_EQ(std::string(out[i].name), devices[i].name);
        EXPECT_EQ(out[i].is_default, devices[i].isDefault);
        EXPECT_EQ(static_cast<size_t>(out[i].format_count),
                  std::min<size_t>(devices[i].formats.size(), BRISKEN_DEVICE_FORMATS));
    }
    // A machine may have no device or one, so the cut to a room of one is checked only where two
    // or more were listed.
    if (n > 1) EXPECT_EQ(brisken_get_output_devices(h_, out, 1), 1);
    EXPECT_EQ(brisken_get_output_devices(h_, out, 0), 0);
}

// The signal path record copies the engine's stages with their texts.
TEST_F(FlatAudio, SignalPathCopiesTheEnginesStages) {
    const auto stages = h_->engine()->defaultSession()->getSignalPath();
    BriskenSignalPath p;
    brisken_get_signal_path(h_, &p);
    // The stages are cut to the record's room as well, and the loop below relies on the count
    // staying within both lists.
    ASSERT_EQ(static_cast<size_t>(p.stage_count),
              std::min<size_t>(stages.size(), BRISKEN_SIGNAL_PATH_STAGES));
    for (int32_t i = 0; i < p.stage_count; ++i) {
        EXPECT_EQ(std::string(p.stages[i].label), stages[i].label);
        EXPECT_EQ(std::string(p.stages[i].detail), stages[i].detail);
        EXPECT_EQ(p.stages[i].output_sample_rate, stages[i].outputSampleRate);
    }
}

}  // namespace
