#pragma once

// The engine's diagnostic aids, all off unless their environment variables are set: trace
// files (frames, custom waves, custom shapes), dumps of translated shader text, PNG dumps of
// render surfaces, the warp-mesh dump, and the engine's one log entry.
//
// Threads: any. The trace files are opened once per process under one-time initialisation
// and never closed; lines are written in the order the callers produce them.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "visualizer/engine/renderer.h"
#include "visualizer/presets/preset_state.h"

namespace visualizer {

bool milkdropTraceEnabled();
void milkdropTracePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline double traceValue(const double* value) { return value != nullptr ? *value : 0.0; }
// Writes a whole line at once and flushes it, serialised against every other trace writer.
void milkdropTraceWriteLine(std::FILE* file, const std::string& line);
void traceAppendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::FILE* milkdropWaveTraceFile();
std::FILE* milkdropShapeTraceFile();
bool milkdropShouldTraceWave(unsigned frame);
bool milkdropShouldTraceShape(unsigned frame, int instance);

// Whether a frame lies in a filter of numbers and ranges "a-b" separated by commas or
// semicolons; an item that does not start with a number ends the scan with no match.
bool frameFilterMatches(const char* filter, unsigned frame);
// A number from the environment variable `name`: false, `out` untouched, when unset or empty.
bool diagnosticNumber(const char* name, float& out);
// True when the variable is set, not empty and not exactly "0".
bool milkdropEnvEnabled(const char* name);
// A traced variable's value without registering it: 0 for a name the engine never bound.
double traceSlotOr0(const ExpressionContext* context, const char* name);

void traceWaveStats(const char* renderer, const char* stage, unsigned frame, double time, float fps,
                    const float* left, const float* right, std::size_t count, const char* extra);
void dumpTranslatedShaderIfRequested(const std::string& shaderText, bool isWarp,
                                     ShaderLanguage language);
void dumpMilkDropTextureIfRequested(Renderer* renderer, unsigned frame, const char* name,
                                    unsigned texture);
void dumpWarpMeshIfRequested(const char* path, const std::vector<MeshVertex>& vertices,
                             int gridWidth, int gridHeight, unsigned frame);

// The engine's log line (levels 0 debug, 1 info, 2 warning, 3 error), written once to the
// process log with the tag "Viz".
void viz_log_bridge(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace visualizer
