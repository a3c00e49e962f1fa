#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "app/models/art_decoder.h"
#include "app/palette/album_color_extractor.h"
#include "tests/app/support/test_images.h"

namespace {

// Art of the size every caller asks for (800 × 800): smooth gradients with a few blocks of
// colour, so that the median cut has work on every split.
vorlind::ArtImage albumArt() {
    return vtest::paintedImage(800, 800, [](std::uint32_t x, std::uint32_t y) {
        if ((x / 100 + y / 100) % 5 == 0) return vtest::Rgba{200, 40, 60, 255};
        return vtest::Rgba{static_cast<std::uint8_t>(x * 255 / 799),
                           static_cast<std::uint8_t>(y * 255 / 799),
                           static_cast<std::uint8_t>((x + y) * 255 / 1598), 255};
    });
}

// One palette from decoded art: the 32 × 32 drawing, the median cut and the eight picks.
void BM_ExtractPalette800(benchmark::State& state) {
    const vorlind::ArtImage art = albumArt();
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorlind::AlbumColorExtractor::extractPalette(&art, true));
    }
}
BENCHMARK(BM_ExtractPalette800)->Unit(benchmark::kMillisecond);

// Decoding a downloaded 800 × 800 JPEG, as every disk hit and download does.
void BM_DecodeJpeg800(benchmark::State& state) {
    const std::string jpeg = vtest::jpegBytes(albumArt(), 90);
    for (auto _ : state) {
        benchmark::DoNotOptimize(vorlind::decodeArtImage(jpeg));
    }
    state.counters["bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_DecodeJpeg800)->Unit(benchmark::kMillisecond);

}  // namespace
