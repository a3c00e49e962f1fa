// The key readers: which key fills which field of a Preset, and how its text converts.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <variant>

#include "visualizer/presets/preset_parser.h"

namespace visualizer {

namespace {

using KeyMap = PresetParser::KeyMap;

// Returns a pointer into the map, or null for a missing key, so callers can tell a missing key
// from one with empty text. The pointer is good only while the map is left unchanged.
const std::string* find(const KeyMap& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// Reads the number at the start of the text and ignores what follows it: "0.5abc" gives 0.5. Text
// that starts with no number, empty text included, gives 0.
float toFloat(const std::string& text) { return static_cast<float>(std::atof(text.c_str())); }

// atoi without its undefined overflow: out-of-range digits saturate.
int32_t toInt(const std::string& text) {
    // A fraction is cut off at the point, so "1.9" gives 1, and text without a leading number
    // gives 0. The value is clamped before it is narrowed: "99999999999" becomes 2147483647
    // instead of wrapping.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Takes hexadecimal digits with or without a leading 0x: "FF8000" gives 0xFF8000. Text that starts
// with no such digit gives 0, which is also a valid colour, so the result alone cannot report a
// failure.
uint32_t toHex(const std::string& text) {
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// A missing key leaves the field as it was, which is how the defaults in preset.h survive. A key
// that is present with empty text does overwrite it, with 0.
void readFloat(const KeyMap& map, const std::string& key, float& field) {
    if (const std::string* value = find(map, key)) field = toFloat(*value);
}

// Follows the same rule as readFloat: only a present key changes the field. No range is applied
// here; callers that need one clamp the field afterwards.
void readInt(const KeyMap& map, const std::string& key, int32_t& field) {
    if (const std::string* value = find(map, key)) field = toInt(*value);
}

using ParamField = std::variant<float PresetParams::*, int32_t PresetParams::*>;
// Ties a key to a member of PresetParams. The member's type, held in the variant, picks the
// conversion, so changing a field between float and int32_t in preset.h needs no change in the
// table.
struct ParamKey {
    const char* key;
    ParamField field;
};

// In reading order: of two alias keys the later one wins.
const ParamKey kParamKeys[] = {
    {"fdecay", &PresetParams::fdecay},
    {"fgammaadj", &PresetParams::fgammaadj},
    {"zoom", &PresetParams::zoom},
    {"fzoomexponent", &PresetParams::fzoomexponent},
    {"rot", &PresetParams::rot},
    {"warp", &PresetParams::warp},
    {"fwarpanimspeed", &PresetParams::fwarpanimspeed},
    {"fwarpscale", &PresetParams::fwarpscale},
    {"cx", &PresetParams::cx},
    {"cy", &PresetParams::cy},
    {"dx", &PresetParams::dx},
    {"dy", &PresetParams::dy},
    {"sx", &PresetParams::sx},
    {"sy", &PresetParams::sy},
    {"btexwrap", &PresetParams::btexwrap},
    {"bdarkencenter", &PresetParams::bdarkencenter},
    {"bdarken", &PresetParams::bdarken},
    {"binvert", &PresetParams::binvert},
    {"bbrighten", &PresetParams::bbrighten},
    {"bsolarize", &PresetParams::bsolarize},
    {"b1n", &PresetParams::b1n},
    {"b1x", &PresetParams::b1x},
    {"b2n", &PresetParams::b2n},
    {"b2x", &PresetParams::b2x},
    {"b3n", &PresetParams::b3n},
    {"b3x", &PresetParams::b3x},
    {"b1ed", &PresetParams::b1ed},
    {"nwavemode", &PresetParams::nwavemode},
    {"badditivewaves", &PresetParams::badditivewaves},
    {"bwavedots", &PresetParams::bwavedots},
    {"bwavethick", &PresetParams::bwavethick},
    {"fwavealpha", &PresetParams::fwavealpha},
    {"fwavescale", &PresetParams::fwavescale},
    {"fwavesmoothing", &PresetParams::fwavesmoothing},
    {"wave_r", &PresetParams::wave_r},
    {"wave_g", &PresetParams::wave_g},
    {"wave_b", &PresetParams::wave_b},
    {"wave_x", &PresetParams::wave_x},
    {"wave_y", &PresetParams::wave_y},
    {"wave_mystery", &PresetParams::fwaveparam},
    {"fwaveparam", &PresetParams::fwaveparam},
    {"bmaxwavecolor", &PresetParams::bmaximizewavecolor},
    {"bmaximizewavecolor", &PresetParams::bmaximizewavecolor},
    {"nmotionvectorsx", &PresetParams::nmotionvectorsx},
    {"nmotionvectorsy", &PresetParams::nmotionvectorsy},
    {"mv_dx", &PresetParams::mv_dx},
    {"mv_dy", &PresetParams::mv_dy},
    {"mv_l", &PresetParams::mv_l},
    {"mv_r", &PresetParams::mv_r},
    {"mv_g", &PresetParams::mv_g},
    {"mv_b", &PresetParams::mv_b},
    {"mv_a", &PresetParams::mv_a},
    {"ob_size", &PresetParams::ob_size},
    {"ob_r", &PresetParams::ob_r},
    {"ob_g", &PresetParams::ob_g},
    {"ob_b", &PresetParams::ob_b},
    {"ob_a", &PresetParams::ob_a},
    {"ib_size", &PresetParams::ib_size},
    {"ib_r", &PresetParams::ib_r},
    {"ib_g", &PresetParams::ib_g},
    {"ib_b", &PresetParams::ib_b},
    {"ib_a", &PresetParams::ib_a},
    {"fvideoechoalpha", &PresetParams::fvideoechoalpha},
    {"fvideoechozoom", &PresetParams::fvideoechozoom},
    {"nvideoechoorientation", &PresetParams::nvideoechoorientation},
    {"fshader", &PresetParams::fshader},
    {"bmodwavealphabyvolume", &PresetParams::bmodwavealphabyvolume},
    {"fmodwavealphastart", &PresetParams::fmodwavealphastart},
    {"fmodwavealphaend", &PresetParams::fmodwavealphaend},
};

}  // namespace

// Walks the table rather than the map, so the order of keys in the file has no effect and unknown
// keys are ignored. If both wave_mystery and fwaveparam are present, the second is stored last and
// stays. Parameters are stored as converted, without clamping.
void PresetParser::parseParams(const KeyMap& map, Preset& preset) {
    for (const ParamKey& entry : kParamKeys) {
        const std::string* value = find(map, entry.key);
        if (value == nullptr) continue;
        // The type decides, not the prefix of the name: nmotionvectorsx is a float, so "12.5"
        // keeps its fraction, while nwavemode would read the same text as 12.
        if (auto f = std::get_if<float PresetParams::*>(&entry.field)) {
            // Two dereferences: get_if returns a pointer to the stored member pointer, and that
            // one then selects the field.
            preset.params.** f = toFloat(*value);
        } else {
            preset.params.*std::get<int32_t PresetParams::*>(entry.field) = toInt(*value);
        }
    }
}

// Unlike the parameters, these fields are assigned whatever the map holds, so earlier text in the
// preset does not survive the call.
void PresetParser::parseCodeBlocks(const KeyMap& map, Preset& preset) {
    preset.perFrameInitCode = concatNumberedLines(map, "per_frame_init");
    preset.perFrameCode = concatNumberedLines(map, "per_frame");
    preset.perPixelCode = concatNumberedLines(map, "per_pixel");
}

// The bare word warp is also the key of a float parameter in kParamKeys, so the number stored
// under it must not be mistaken for shader text. Both shaders take the same two steps: the
// numbered lines are joined, then the body is extracted from the result.
void PresetParser::parseShaders(const KeyMap& map, Preset& preset) {
    preset.warpShader = extractShaderBody(concatNumberedLinesOnly(map, "warp"));
    preset.compShader = extractShaderBody(concatNumberedLinesOnly(map, "comp"));
}

// Waves count from 0, so the settings are looked up under wavecode_0_ to wavecode_3_. Each wave is
// read on its own; a disabled one does not stop those after it.
void PresetParser::parseCustomWaves(const KeyMap& map, Preset& preset) {
    for (int i = 0; i < Preset::kWaveCount; ++i) {
        CustomWaveData& wave = preset.waves[static_cast<std::size_t>(i)];
        const std::string key = "wavecode_" + std::to_string(i) + "_";
        const std::string* enabled = find(map, key + "enabled");
        // A missing key means disabled, and so does any text that converts to 0, such as "0.9" or
        // "yes".
        wave.enabled = enabled != nullptr && toInt(*enabled) != 0;
        // A disabled wave keeps its other fields untouched: its settings are not read and its code
        // is not joined.
        if (!wave.enabled) continue;
        readInt(map, key + "samples", wave.samples);
        // The clamp follows the read, so it holds for the file's value: -5 becomes 0 and anything
        // above the limit becomes the limit.
        wave.samples = std::clamp(wave.samples, 0, kMaxWaveSamples);
        readInt(map, key + "sep", wave.sep);
        readFloat(map, key + "scaling", wave.scaling);
        readFloat(map, key + "smoothing", wave.smoothing);
        readFloat(map, key + "r", wave.r);
        readFloat(map, key + "g", wave.g);
        readFloat(map, key + "b", wave.b);
        readFloat(map, key + "a", wave.a);
        readInt(map, key + "bspectrum", wave.bspectrum);
        readInt(map, key + "busedots", wave.busedots);
        readInt(map, key + "bdrawthick", wave.bdrawthick);
        readInt(map, key + "badditive", wave.badditive);
        // Code lines use a different prefix from the settings: wave 2 has its settings under
        // wavecode_2_ and its code under wave_2_.
        const std::string code = "wave_" + std::to_string(i) + "_";
        wave.initCode = concatNumberedLines(map, code + "init");
        wave.perFrameCode = concatNumberedLines(map, code + "per_frame");
        wave.perPointCode = concatNumberedLines(map, code + "per_point");
    }
}

// Works like parseCustomWaves: indices from 0, a missing or zero enabled key skips the shape, and
// absent settings keep their defaults.
void PresetParser::parseCustomShapes(const KeyMap& map, Preset& preset) {
    for (int i = 0; i < Preset::kShapeCount; ++i) {
        CustomShapeData& shape = preset.shapes[static_cast<std::size_t>(i)];
        const std::string key = "shapecode_" + std::to_string(i) + "_";
        const std::string* enabled = find(map, key + "enabled");
        shape.enabled = enabled != nullptr && toInt(*enabled) != 0;
        if (!shape.enabled) continue;
        readInt(map, key + "sides", shape.sides);
        readInt(map, key + "additive", shape.additive);
        readInt(map, key + "thickoutline", shape.thickoutline);
        readInt(map, key + "textured", shape.textured);
        readInt(map, key + "num_inst", shape.num_inst);
        // The lower bound is 1, not 0 as for wave samples, so an enabled shape has at least one
        // instance even when the file says 0 or less.
        shape.num_inst = std::clamp(shape.num_inst, 1, kMaxShapeInstances);
        readFloat(map, key + "x", shape.x);
        readFloat(map, key + "y", shape.y);
        readFloat(map, key + "rad", shape.rad);
        readFloat(map, key + "ang", shape.ang);
        readFloat(map, key + "r", shape.r);
        readFloat(map, key + "g", shape.g);
        readFloat(map, key + "b", shape.b);
        readFloat(map, key + "a", shape.a);
        readFloat(map, key + "r2", shape.r2);
        readFloat(map, key + "g2", shape.g2);
        readFloat(map, key + "b2", shape.b2);
        readFloat(map, key + "a2", shape.a2);
        readFloat(map, key + "border_r", shape.border_r);
        readFloat(map, key + "border_g", shape.border_g);
        readFloat(map, key + "border_b", shape.border_b);
        readFloat(map, key + "border_a", shape.border_a);
        readFloat(map, key + "tex_ang", shape.tex_ang);
        readFloat(map, key + "tex_zoom", shape.tex_zoom);
        // As with the waves, the code prefix is shorter than that of the settings: shape_0_ beside
        // shapecode_0_.
        const std::string code = "shape_" + std::to_string(i) + "_";
        shape.initCode = concatNumberedLines(map, code + "init");
        shape.perFrameCode = concatNumberedLines(map, code + "per_frame");
    }
}

// The two sides are independent: a file with only nmeshx keeps the default of 64 for the other.
// Negative sizes become 0, and 0 itself is let through, so users of the mesh size must expect it.
void PresetParser::parseMeshSize(const KeyMap& map, Preset& preset) {
    readInt(map, "nmeshx", preset.meshX);
    readInt(map, "nmeshy", preset.meshY);
    preset.meshX = std::clamp(preset.meshX, 0, kMaxMeshSize);
    preset.meshY = std::clamp(preset.meshY, 0, kMaxMeshSize);
}

void PresetParser::parseSprite(const KeyMap& map, Preset& preset) {
    SpriteData& sprite = preset.sprite;
    const std::string* name = find(map, "spritename");
    // Without a name nothing else is read, so the sprite keeps its defaults and its code is not
    // joined, even if other sprite keys are present.
    if (name == nullptr || name->empty()) return;
    // Both kinds of slash count on every platform, and the last one of either kind decides:
    // "images\fire.png" and "images/fire.png" both give "fire.png".
    const std::size_t separator = name->find_last_of("/\\");
    sprite.name = separator == std::string::npos ? *name : name->substr(separator + 1);
    // Tested after the cut, because a name ending in a slash, such as "images/", leaves nothing.
    // The sprite is then disabled, though the settings below are still read.
    sprite.enabled = !sprite.name.empty();
    readInt(map, "spritelayer", sprite.layer);
    readInt(map, "spriteblend", sprite.blend);
    // The field is a bool, which readInt cannot take by reference, so the conversion is done here.
    // A missing key leaves it true.
    if (const std::string* burn = find(map, "spriteburn")) sprite.burn = toInt(*burn) != 0;
    readFloat(map, "spritealpha", sprite.alpha);
    readFloat(map, "spritex", sprite.x);
    readFloat(map, "spritey", sprite.y);
    readFloat(map, "spritesx", sprite.sx);
    readFloat(map, "spritesy", sprite.sy);
    readFloat(map, "spriterot", sprite.rot);
    readFloat(map, "spritespeed", sprite.speed);
    // Empty text counts as no colour key here, whereas the number readers above would store 0 for
    // it.
    if (const std::string* key = find(map, "spritecolorkey"); key != nullptr && !key->empty()) {
        sprite.colorkey = toHex(*key);
        // The flag is needed because "000000" is a valid key, black, and equals the default of
        // colorkey.
        sprite.hasColorKey = true;
    }
    sprite.code = concatNumberedLines(map, "code");
}

}  // namespace visualizer
