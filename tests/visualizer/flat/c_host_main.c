/* A host written in C against the visualizer's C header alone: a headless EGL context, a
 * folder of presets written here, generated audio pushed every frame, 120 frames rendered
 * into the host's framebuffer object and the last written as a PNG. With the test reset the
 * output depends on nothing but this program.
 *
 * usage: visualizer_flat_c_host <work folder> <out.png>; exit 0 on success, 77 without EGL. */

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include "tests/visualizer/flat/egl_host.h"
#include "tests/visualizer/flat/test_presets.h"
#include "visualizer/flat/visualizer_flat.h"

enum { kWidth = 320, kHeight = 180, kFrames = 120, kPairsPerFrame = 735 };

static const double kPi = 3.14159265358979323846;

static int writePresets(const char* folder) {
    for (size_t i = 0; i < sizeof kFlatPresets / sizeof kFlatPresets[0]; ++i) {
        char path[4096];
        snprintf(path, sizeof path, "%s/%s", folder, kFlatPresets[i][0]);
        FILE* f = fopen(path, "wb");
        if (f == NULL) return 0;
        const size_t n = strlen(kFlatPresets[i][1]);
        const int ok = fwrite(kFlatPresets[i][1], 1, n, f) == n;
        if (fclose(f) != 0 || !ok) return 0;
    }
    return 1;
}

/* 0.4 sin 80 Hz on the left, 0.3 sin 1.2 kHz with a slow tremolo on the right. */
static void audioBlock(float* out, long first) {
    for (int i = 0; i < kPairsPerFrame; ++i) {
        const double t = (double)(first + i) / 44100.0;
        out[2 * i] = (float)(0.4 * sin(2.0 * kPi * 80.0 * t));
        out[2 * i + 1] = (float)(0.3 * sin(2.0 * kPi * 1200.0 * t) * (0.6 + 0.4 * sin(t * 3.0)));
    }
}

/* The first preset is compiled in the background: frames until it is on screen. */
static int activateFirst(VisualizerEngine* v, const VisualizerGlTarget* target) {
    const struct timespec pause = {0, 2000000};
    for (int i = 0; i < 15000; ++i) {
        visualizer_try_activate_pending(v);
        if (visualizer_get_active_preset_name(v)[0] != '\0') return 1;
        visualizer_render_frame(v, target);
        nanosleep(&pause, NULL);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <work folder> <out.png>\n", argv[0]);
        return 2;
    }
    EglHost host;
    if (!egl_host_open(&host, kWidth, kHeight)) {
        fprintf(stderr, "no surfaceless EGL with OpenGL 4.5 core\n");
        egl_host_close(&host);
        return 77;
    }
    if (!writePresets(argv[1])) {
        fprintf(stderr, "cannot write the presets\n");
        return 1;
    }
    VisualizerEngine* v = visualizer_create(NULL);
    if (v == NULL || !visualizer_init(v, kWidth, kHeight)) {
        fprintf(stderr, "no visualizer\n");
        return 1;
    }
    const VisualizerGlTarget target = {host.framebuffer, kWidth, kHeight};
    visualizer_set_auto_advance(v, false);
    visualizer_set_shuffle_enabled(v, false);
    visualizer_set_lookahead_enabled(v, false);
    visualizer_set_audio_delay(v, 0.0f, 44100);
    visualizer_set_preset_directory(v, argv[1]);
    visualizer_start_first_preset(v);
    if (visualizer_get_preset_count(v) != 3 || !activateFirst(v, &target)) {
        fprintf(stderr, "the first preset did not come up (%d presets)\n",
                visualizer_get_preset_count(v));
        return 1;
    }
    printf("active: %s\n", visualizer_get_active_preset_name(v));

    visualizer_reset_for_test(v, 20261216u);
    float block[2 * kPairsPerFrame];
    for (int frame = 0; frame < kFrames; ++frame) {
        audioBlock(block, (long)frame * kPairsPerFrame);
        visualizer_push_audio(v, block, 2 * kPairsPerFrame);
        visualizer_try_activate_pending(v);
        visualizer_render_frame(v, &target);
    }
    unsigned char* pixels = malloc((size_t)kWidth * kHeight * 4);
    if (pixels == NULL) return 1;
    egl_host_read(&host, pixels);
    for (size_t i = 3; i < (size_t)kWidth * kHeight * 4; i += 4) pixels[i] = 255;
    const int written = stbi_write_png(argv[2], kWidth, kHeight, 4, pixels, kWidth * 4);
    free(pixels);

    VisualizerAudioHealth health;
    visualizer_get_audio_health(v, &health);
    printf("analyzed frames: %u\n", health.analyzedFrames);
    visualizer_destroy(v);
    egl_host_close(&host);
    return written ? 0 : 1;
}
