#pragma once

// Reads `.milk` and `.milk2` preset files into a Preset. Static functions with no state
// between calls: any thread may parse, each into a record of its own.
//
// Outside text is bounded: a file larger than kMaxFileBytes is refused and a line longer
// than kMaxLineBytes is skipped, each with a warning that names the file (and line). The
// counts that size per-frame work are clamped while the keys are read: the mesh size to
// 0..kMaxMeshSize (the engine raises small sizes to its own minimum), shape instances to
// 1..kMaxShapeInstances and wave samples to 0..kMaxWaveSamples, which keeps every mesh and
// wave index within 16 bits and a frame's element count bounded. Code is bounded too, each
// with a warning naming the file: a warp or composite shader longer than kMaxShaderBytes is
// left out (the built-in one draws instead), and the custom waves', shapes' and sprite's
// equations, which are compiled when the preset is shown, take kMaxCustomCodeBytes together:
// a block that would go past it is left out, as a block that does not compile is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "visualizer/presets/preset.h"

namespace visualizer {

class PresetParser {
public:
    enum class Milk2Preset : int32_t { Preset1 = 0, Preset2 = 1 };
    using KeyMap = std::unordered_map<std::string, std::string>;

    static constexpr std::size_t kMaxFileBytes = 4u << 20;
    static constexpr std::size_t kMaxLineBytes = 64u << 10;
    static constexpr int32_t kMaxMeshSize = 192;  // (192 + 1)^2 vertices < 65,536
    static constexpr int32_t kMaxShapeInstances = 1024;
    static constexpr int32_t kMaxWaveSamples = 512;
    static constexpr int kMaxNumberedLine = 999;
    // Shipped presets' shaders and custom elements' equations are a few KiB at most.
    static constexpr std::size_t kMaxShaderBytes = 64u << 10;
    static constexpr std::size_t kMaxCustomCodeBytes = 64u << 10;

    // True when the file was read (for a `.milk2`, when the chosen block held text); on
    // false the record is untouched. A path ending in ".milk2" is read as a `.milk2`.
    static bool parseFile(const std::string& path, Preset& preset,
                          Milk2Preset which = Milk2Preset::Preset2);
    static bool parseMilk2File(const std::string& path, Preset& preset,
                               Milk2Preset which = Milk2Preset::Preset2);
    // Preset text without a file: no byte-order-mark removal, `path` and `name` left empty.
    static bool parseString(const std::string& text, Preset& preset);

    // Equation code joined from prefix_1, prefix_2 ... (or prefix1 ...), the bare prefix as
    // line 0; comments dropped, backtick lines ended by a line feed, a gap ends the text.
    static std::string concatNumberedLines(const KeyMap& map, const std::string& prefix);
    // The raw numbered lines joined by line feeds (shader text).
    static std::string concatNumberedLinesOnly(const KeyMap& map, const std::string& prefix);
    static bool stripLeadingBacktick(std::string& line);
    static std::string stripLineComment(const std::string& line);
    // The shader text between the braces after "shader_body", with the functions before it
    // kept behind a "/* helpers */" marker.
    static std::string extractShaderBody(const std::string& text);

    // Key readers, run in this order on the main map; the sprite reader on the sprite map.
    static void parseParams(const KeyMap& map, Preset& preset);
    static void parseCodeBlocks(const KeyMap& map, Preset& preset);
    static void parseShaders(const KeyMap& map, Preset& preset);
    static void parseCustomWaves(const KeyMap& map, Preset& preset);
    static void parseCustomShapes(const KeyMap& map, Preset& preset);
    static void parseMeshSize(const KeyMap& map, Preset& preset);
    static void parseSprite(const KeyMap& map, Preset& preset);
    // Leaves out the code over the caps above, after the readers.
    static void boundCode(const std::string& source, Preset& preset);

    // The display name of a path: the file part without its last extension.
    static std::string nameFromPath(const std::string& path);

private:
    static void parseLines(std::string_view text, bool stripByteOrderMark,
                           const std::string& source, Preset& preset);
};

}  // namespace visualizer
