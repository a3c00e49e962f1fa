// An empty registry, taken from the library only when the program links no generated one.
// Its own unit, so that the lookup cannot fold these values.

#include "visualizer/presets/aot_registry.h"

extern "C" {
__attribute__((weak)) extern const eel2_aot_preset_t* const eel2_aot_presets = nullptr;
__attribute__((weak)) extern const int32_t eel2_aot_preset_count = 0;
__attribute__((weak)) extern const char* const* const eel2_aot_sources = nullptr;
}
