#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace visualizer::osd {

// One TrueType face read whole from a file (the first face of a collection). Immutable once
// loaded, so any number of threads may measure and rasterise with it at once.
class FontFace {
public:
    // None when the file cannot be read, is empty or holds no face stb_truetype can read.
    static std::unique_ptr<FontFace> load(const std::string& path);
    ~FontFace();
    FontFace(const FontFace&) = delete;
    FontFace& operator=(const FontFace&) = delete;

    // 0 is the face's missing-glyph shape.
    int glyphIndex(uint32_t codepoint) const;
    // Scale from font units to pixels for a line of `size` pixels (ascent to descent).
    float scaleFor(float size) const;
    // hhea metrics, font units.
    int ascent() const { return ascent_; }
    int descent() const { return descent_; }
    int lineGap() const { return lineGap_; }
    bool hasKerning() const;
    int kernAdvance(int glyph1, int glyph2) const;
    int advanceWidth(int glyph) const;
    // The glyph's box scaled by `scale`, y down: floor/ceil of the outline's extent.
    void glyphBox(int glyph, float scale, int& left, int& top, int& right, int& bottom) const;
    // 8-bit coverage of exactly the box of glyphBox, rows `stride` bytes apart.
    void renderGlyph(int glyph, float scale, unsigned char* out, int width, int height,
                     int stride) const;

private:
    struct Impl;
    FontFace();

    std::unique_ptr<Impl> impl_;
    int ascent_ = 0;
    int descent_ = 0;
    int lineGap_ = 0;
};

}  // namespace visualizer::osd
