#pragma once

// Pure rules of preset switching and background compilation.

#include <cstdint>
#include <string>

namespace visualizer {

// Switches closer together than this are held back; only the last one is compiled.
inline constexpr int64_t kQuietPeriodNs = 150'000'000;
// Automatic advance prepares the next preset this long before the preset's time is up.
inline constexpr float kPrepareAheadSeconds = 3.0f;
// The preset on screen is given up once its equations have run out of a frame's work
// budget in this many frames (its set-up counting as one).
inline constexpr int32_t kFramesOverBudgetToGiveUp = 3;
// The preset on screen is given up once its own shaders have held the GPU this long in this
// many frames in a row: several times what a whole frame of a heavy preset takes on a software
// rasteriser at 1920 x 1080, and two frames a second at best.
inline constexpr float kSlowShaderFrameMs = 500.0f;
inline constexpr int32_t kSlowShaderFramesToGiveUp = kFramesOverBudgetToGiveUp;
// The side of the square in which a new preset's loops are tried: a software rasteriser
// shades it as one block, so the trial costs what a few pixels of the shader cost.
inline constexpr uint32_t kLoopTrialSide = 4;

// A preset waits this long at most for the rehearsal of its draws before it shows, and the
// render thread's part of a rehearsal takes about this long a frame.
inline constexpr int64_t kRehearsalLimitNs = 3'000'000'000;
inline constexpr float kRehearsalBudgetMs = 3.0f;

// True once a whole quiet period has passed since the last request.
inline bool quietPeriodOver(int64_t elapsedNs) { return elapsedNs > kQuietPeriodNs - 1; }

// KX_DISABLE_LOOKAHEAD's value (null: not set): off when set and its first character is
// neither '0' nor the end of the text.
bool lookaheadDisabledBy(const char* value);

// The compile metrics' text hash: FNV-1a 64 from 0x14650fb0739d0383.
uint64_t compileTextHash(const std::string& text);

// The texture and sprite folders of a preset folder: beside it, or inside it when the
// folder is given with a trailing separator.
struct PresetSideFolders {
    std::string textures;
    std::string sprites;
};
PresetSideFolders presetSideFolders(const std::string& presetDir);

}  // namespace visualizer
