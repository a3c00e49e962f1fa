#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "visualizer/osd/osd_draw_list.h"

namespace visualizer::osd {

// The rules of the text run cache, apart from the provider so that each is checked alone.

// Sizes above 1 pixel snap to powers of 1.0625 (steps of 6.25 %), so that an animated size
// does not make a new run every frame; 1 or less is kept.
float quantizeSize(float size);

// Code points of a UTF-8 text. Malformed input never stops decoding: a stray byte is a code
// point of its own value, and a sequence cut off by the end keeps the bits gathered so far.
std::vector<uint32_t> decodeUtf8(const std::string& text);

// The cache key of a run. `fontSet` numbers the fonts in use, so that runs made before the
// fonts changed are never handed out after.
std::string runKey(uint64_t fontSet, const std::string& text, float quantizedSize, bool bold,
                   const OsdColor& colour);

// The key size of `key` when it is a run of the same font set, text, face and colour as
// the request; none otherwise.
std::optional<int> substituteSizeOf(const std::string& key, uint64_t fontSet,
                                    const std::string& text, bool bold, const OsdColor& colour);

// Whether a candidate of size `candidate` should replace the best so far (`best`, if any)
// as the substitute for `wanted`: strictly nearer, or equally near and smaller, so that the
// choice does not depend on the cache's iteration order.
bool betterSubstitute(int candidate, std::optional<int> best, float wanted);

}  // namespace visualizer::osd
