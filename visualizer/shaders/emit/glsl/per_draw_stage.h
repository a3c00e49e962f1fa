#pragma once

namespace visualizer::hlsl::per_draw_stage {

// How a GLSL fragment stage with values computed once per draw (see per_draw_values.h) hands
// its renderer the vertex stage's part. The text ends with that part between kBegin and kEnd,
// which the preprocessor leaves out of the fragment stage; the renderer moves it into the
// vertex stage it links the shader with and calls kFunction first there. The values arrive
// as flat four-component inputs from location kFirstLocation on: the vertex stages place
// their own outputs below it, and kSlots of them keep within the 15 four-component stage
// values every GL 4.3 and GLES 3.0 device passes on.
inline constexpr const char* kBegin = "#ifdef _MD_PER_DRAW_STAGE\n";
inline constexpr const char* kEnd = "#endif  // _MD_PER_DRAW_STAGE\n";
inline constexpr const char* kFunction = "_md_per_draw";
inline constexpr int kFirstLocation = 4;
inline constexpr int kSlots = 8;

}  // namespace visualizer::hlsl::per_draw_stage
