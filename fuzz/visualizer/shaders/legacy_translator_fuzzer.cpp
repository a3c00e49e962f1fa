// The legacy translator on arbitrary text, as a warp and as a composite shader. Every pass
// scans forward and stops at the end of the text, so each input must finish quickly (the
// fuzzer's timeout catches a loop) and its output must stay within a bound of its input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "visualizer/shaders/legacy/legacy_translator.h"

namespace {

// The fixed frame is about 20 KiB; the wrappers and swizzles the passes add grow with the
// number of statements, never without limit.
constexpr size_t kFrameBytes = 64 * 1024;
constexpr size_t kGrowthPerInputByte = 512;

void check(const std::string& text, bool isWarp) {
    std::vector<std::string> extras;
    const std::string out = visualizer::ShaderTranslatorOld::translateToMSL(text, isWarp, &extras);
    if (text.empty()) {
        if (!out.empty()) std::abort();
        return;
    }
    if (out.size() > kFrameBytes + kGrowthPerInputByte * text.size()) std::abort();
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "}\n") != 0) std::abort();
    std::vector<std::string> sorted = extras;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, true);
    check(text, false);
    return 0;
}
