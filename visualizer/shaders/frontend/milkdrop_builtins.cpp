/*
 * Fills a symbol table with the variables, textures, samplers and helper functions that preset
 * code uses without declaring them. Parser::parse calls it before reading any text, so the helper
 * section and the body both see the names. Most names are listed in groups by type, while numbered
 * and prefixed ones are built in loops.
 */
#include "visualizer/shaders/frontend/milkdrop_builtins.h"

#include <initializer_list>
#include <string>

namespace visualizer::hlsl {

namespace {

// Each prefix is combined with each name of the two lists below, which gives 4 x (7 + 2) = 36
// samplers. Parser::trackExtraTexture holds its own copy of these prefixes and names; one added
// only here would be taken for an extra texture when a shader declares it.
constexpr const char* kSamplerPrefixes[] = {"fw_", "fc_", "pw_", "pc_"};
constexpr const char* kPrefixed2D[] = {"main",  "noise_lq", "noise_mq", "noise_hq",
                                       "blur1", "blur2",    "blur3"};
constexpr const char* kPrefixed3D[] = {"noisevol_lq", "noisevol_hq"};

}  // namespace

void declareMilkDropBuiltins(SymbolTable& table) {
    const Type f1(BaseType::Float, 1);
    const Type f2(BaseType::Float, 2);
    const Type f3(BaseType::Float, 3);
    const Type f4(BaseType::Float, 4);
    const Type f3x3(BaseType::Float, 3, 3);
    const Type tex2d(BaseType::Texture2D, 1);
    const Type tex3d(BaseType::Texture3D, 1);
    const Type s2d(BaseType::Sampler2D, 1);
    const Type s3d(BaseType::Sampler3D, 1);

    auto all = [&table](std::initializer_list<const char*> names, const Type& type) {
        for (const char* n : names) table.declare(n, type);
    };
    all({"uv", "uv_orig"}, f2);
    all({"ret"}, f3);
    all({"time", "fps", "frame", "bass", "mid", "treb", "vol", "vol_att", "bass_att", "mid_att",
         "treb_att"},
        f1);
    all({"texsize", "texsize_noise_lq", "texsize_noise_mq", "texsize_noise_hq",
         "texsize_noise_vol_lq", "texsize_noise_vol_hq", "texsize_noisevol_lq",
         "texsize_noisevol_hq", "aspect"},
        f4);
    all({"rad", "ang"}, f1);
    // Declares the scalars q1 to q32, and the next loop the eight float4 values _qa to _qh.
    for (int i = 1; i <= 32; ++i) table.declare("q" + std::to_string(i), f1);
    for (char c = 'a'; c <= 'h'; ++c) table.declare(std::string("_q") + c, f4);
    all({"rand_frame", "rand_preset", "roam_cos", "roam_sin", "slow_roam_cos", "slow_roam_sin"},
        f4);
    all({"rot_s1", "rot_s2", "rot_s3", "rot_s4", "rot_d1", "rot_d2", "rot_d3", "rot_d4"}, f4);
    all({"rot_f3"}, f3x3);
    all({"_c0", "_c1", "_c2", "_c3"}, f4);
    all({"hue_shader", "avg_col"}, f3);
    all({"COLOR"}, f4);
    all({"meshx", "meshy", "pixelsx", "pixelsy"}, f1);
    all({"texMain", "texBlur1", "texBlur2", "texBlur3", "texNoiseLQ", "texNoiseMQ", "texNoiseHQ"},
        tex2d);
    all({"texNoiseVolLQ", "texNoiseVolHQ"}, tex3d);
    all({"sampler_main", "sampler_noise_lq", "sampler_noise_mq", "sampler_noise_hq"}, s2d);
    all({"sampler_noisevol_lq", "sampler_noisevol_hq"}, s3d);
    all({"sampler_blur1", "sampler_blur2", "sampler_blur3"}, s2d);
    // Builds names such as sampler_fw_main. The volume noise names need their own loop because
    // they get the 3D sampler type.
    for (const char* prefix : kSamplerPrefixes) {
        for (const char* name : kPrefixed2D)
            table.declare(std::string("sampler_") + prefix + name, s2d);
        for (const char* name : kPrefixed3D)
            table.declare(std::string("sampler_") + prefix + name, s3d);
    }

    // These five are also in IntrinsicTable, with one argument and the same result types, so a
    // change of signature has to be made in both places.
    table.declareFunction("lum", f1, {f4});
    table.declareFunction("GetPixel", f4, {f2});
    table.declareFunction("GetBlur1", f3, {f2});
    table.declareFunction("GetBlur2", f3, {f2});
    table.declareFunction("GetBlur3", f3, {f2});
}

}  // namespace visualizer::hlsl
