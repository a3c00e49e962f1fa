#ifndef VORLIND_TESTS_FLAT_PRESETS_H
#define VORLIND_TESTS_FLAT_PRESETS_H

/* The presets the flat-interface tests write into their folders (file name, text): a warp and
 * composite shader with per-pixel motion, a shape over the built-in shaders, and a plain one. */

static const char* const kFlatPresets[][2] __attribute__((unused)) = {
    {"Alpha Drift.milk",
     "[preset00]\nfDecay=0.97\nzoom=1.02\nrot=0.01\nnWaveMode=2\nfWaveAlpha=0.9\n"
     "wave_r=1.0\nwave_g=0.6\nwave_b=0.2\nob_size=0.01\nob_a=0.5\n"
     "per_frame_1=rot = 0.02 * sin(time * 0.7); wave_g = 0.5 + 0.5 * bass_att;\n"
     "per_pixel_1=zoom = zoom + 0.02 * sin(rad * 10 - time);\n"
     "warp_1=`shader_body\nwarp_2=`{\n"
     "warp_3=`  ret = tex2D(sampler_main, uv).xyz * 0.97 + GetBlur1(uv) * 0.02;\nwarp_4=`}\n"
     "comp_1=`shader_body\ncomp_2=`{\ncomp_3=`  ret = tex2D(sampler_main, uv).xyz * 1.4;\n"
     "comp_4=`}\n"},
    {"Beta Rings.milk",
     "[preset00]\nfDecay=0.95\nzoom=0.98\nnWaveMode=0\nwave_r=0.2\nwave_g=0.8\nwave_b=1.0\n"
     "shapecode_0_enabled=1\nshapecode_0_sides=5\nshapecode_0_rad=0.1\n"
     "shape_0_per_frame1=x = 0.5 + 0.2 * sin(time); y = 0.5 + 0.2 * cos(time);\n"},
    {"Gamma Field.milk", "[preset00]\nzoom=1.01\nwarp=0.3\nnWaveMode=5\n"},
};

enum { kFlatPresetCount = sizeof kFlatPresets / sizeof kFlatPresets[0] };

#endif
