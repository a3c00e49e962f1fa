#pragma once

// A host's GL context with its framebuffer, and a visualizer over it on a folder of the test
// presets, with the first preset on screen. Frames are pumped the host's way.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/poll.h"
#include "tests/support/temp_dir.h"
#include "tests/visualizer/flat/egl_host.h"
#include "tests/visualizer/flat/test_presets.h"
#include "visualizer/flat/visualizer_flat.h"

namespace vtest {

class FlatGlHost {
public:
    static constexpr uint32_t kWidth = 320;
    static constexpr uint32_t kHeight = 180;
    static constexpr int kPairsPerFrame = 735;

    FlatGlHost() {
        open_ = egl_host_open(&host_, kWidth, kHeight);
        target_.framebuffer = host_.framebuffer;
    }
    ~FlatGlHost() {
        visualizer_destroy(viz_);
        egl_host_close(&host_);
    }
    FlatGlHost(const FlatGlHost&) = delete;
    FlatGlHost& operator=(const FlatGlHost&) = delete;

    bool open() const { return open_; }
    VisualizerEngine* viz() const { return viz_; }
    const VisualizerGlTarget& target() const { return target_; }
    std::string folder() const { return dir_.file("presets"); }

    using PresetFiles = std::vector<std::pair<std::string, std::string>>;

    // The presets (all, or the first `count`) in a folder, and a visualizer showing the first.
    bool start(int count = kFlatPresetCount) {
        PresetFiles files;
        for (int i = 0; i < count; ++i) files.emplace_back(kFlatPresets[i][0], kFlatPresets[i][1]);
        if (!create(files)) return false;
        return vtest::eventually([&] {
            frame();
            return visualizer_get_active_preset_name(viz_)[0] != '\0';
        });
    }

    // A visualizer on the folder with these presets (file name, text) added to whatever it
    // holds already, asked for its first preset in name order; no frame rendered yet.
    bool create(const PresetFiles& files) {
        std::filesystem::create_directories(folder());
        for (const auto& [name, text] : files) std::ofstream(folder() + "/" + name) << text;
        viz_ = visualizer_create(nullptr);
        if (viz_ == nullptr || !visualizer_init(viz_, kWidth, kHeight)) return false;
        visualizer_set_auto_advance(viz_, false);
        visualizer_set_shuffle_enabled(viz_, false);
        visualizer_set_transitions_enabled(viz_, false);
        visualizer_set_audio_delay(viz_, 0.0f, 44100);
        visualizer_set_preset_directory(viz_, folder().c_str());
        visualizer_start_first_preset(viz_);
        return true;
    }

    // One frame the host's way: a block of audio, pending work, the frame.
    void frame() {
        std::vector<float> block(2 * kPairsPerFrame);
        for (int i = 0; i < kPairsPerFrame; ++i) {
            const double t = static_cast<double>(sample_++) / 44100.0;
            block[2 * i] = static_cast<float>(0.4 * std::sin(2.0 * M_PI * 80.0 * t));
            block[2 * i + 1] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 1200.0 * t));
        }
        visualizer_push_audio(viz_, block.data(), static_cast<uint32_t>(block.size()));
        visualizer_try_activate_pending(viz_);
        visualizer_render_frame(viz_, &target_);
    }

    // From the test reset: `frames` frames with the audio from its start, then the picture.
    std::vector<uint8_t> framesFromReset(int frames, uint32_t seed = 7) {
        visualizer_flush_delay_buffer(viz_);
        visualizer_reset_for_test(viz_, seed);
        sample_ = 0;
        for (int i = 0; i < frames; ++i) frame();
        return read();
    }

    std::vector<uint8_t> read() const {
        std::vector<uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
        egl_host_read(&host_, pixels.data());
        return pixels;
    }

private:
    TempDir dir_;
    EglHost host_{};
    bool open_ = false;
    VisualizerEngine* viz_ = nullptr;
    VisualizerGlTarget target_{0, kWidth, kHeight};
    long sample_ = 0;
};

}  // namespace vtest
