/*
 * Reads a font file whole into memory and answers glyph questions from it through stb_truetype. A
 * face can only come from load, which hands one out after reading, parsing and the line-height
 * check have all succeeded. Callers turn a code point into a glyph index and pass that to the
 * metric and drawing calls, with scaleFor giving the factor from font units to pixels.
 */
#include "visualizer/osd/font_face.h"

#include <cstdio>
#include <vector>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb_truetype.h>

namespace visualizer::osd {

struct FontFace::Impl {
    // stb_truetype keeps a pointer to these bytes instead of copying them, so they must outlive
    // info and must not be resized once the font is initialised.
    std::vector<unsigned char> data;
    stbtt_fontinfo info{};
};

FontFace::FontFace() : impl_(std::make_unique<Impl>()) {}
FontFace::~FontFace() = default;

std::unique_ptr<FontFace> FontFace::load(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return nullptr;
    }
    std::unique_ptr<FontFace> face(new FontFace());
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
    }
    bool read = false;
    // A failed seek or tell leaves size at -1 and an empty file gives 0; both skip the read, and
    // the file is still closed below.
    if (size >= 1 && std::fseek(file, 0, SEEK_SET) == 0) {
        face->impl_->data.resize(static_cast<size_t>(size));
        read = std::fread(face->impl_->data.data(), 1, face->impl_->data.size(), file) ==
               face->impl_->data.size();
    }
    std::fclose(file);
    if (!read) {
        return nullptr;
    }
    const int offset = stbtt_GetFontOffsetForIndex(face->impl_->data.data(), 0);
    if (offset < 0 || !stbtt_InitFont(&face->impl_->info, face->impl_->data.data(), offset)) {
        return nullptr;
    }
    stbtt_GetFontVMetrics(&face->impl_->info, &face->ascent_, &face->descent_, &face->lineGap_);
    if (face->ascent_ - face->descent_ <= 0) {
        // A face without a line height would scale every glyph by infinity.
        return nullptr;
    }
    return face;
}

int FontFace::glyphIndex(uint32_t codepoint) const {
    return stbtt_FindGlyphIndex(&impl_->info, static_cast<int>(codepoint));
}

float FontFace::scaleFor(float size) const { return stbtt_ScaleForPixelHeight(&impl_->info, size); }

// Both fields are table offsets within the font, and 0 means that the table is absent.
bool FontFace::hasKerning() const { return impl_->info.kern != 0 || impl_->info.gpos != 0; }

int FontFace::kernAdvance(int glyph1, int glyph2) const {
    return stbtt_GetGlyphKernAdvance(&impl_->info, glyph1, glyph2);
}

int FontFace::advanceWidth(int glyph) const {
    int advance = 0;
    int bearing = 0;
    stbtt_GetGlyphHMetrics(&impl_->info, glyph, &advance, &bearing);
    return advance;
}

void FontFace::glyphBox(int glyph, float scale, int& left, int& top, int& right,
                        int& bottom) const {
    stbtt_GetGlyphBitmapBox(&impl_->info, glyph, scale, scale, &left, &top, &right, &bottom);
}

void FontFace::renderGlyph(int glyph, float scale, unsigned char* out, int width, int height,
                           int stride) const {
    stbtt_MakeGlyphBitmap(&impl_->info, out, width, height, stride, scale, scale, glyph);
}

}  // namespace visualizer::osd
