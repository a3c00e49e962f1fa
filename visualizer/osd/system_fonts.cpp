/*
 * Asks fontconfig for its best match to a family and weight, then accepts that match only if one
 * of its own family names equals the requested one, ignoring case.
 */
#include "visualizer/osd/system_fonts.h"

#include <fontconfig/fontconfig.h>

#include <cstring>

namespace visualizer::osd {

std::string findSystemFont(const std::string& family, bool bold) {
    if (family.empty()) {
        return {};
    }
    // A configuration of its own, released again: lookups are rare (set-up), and the
    // library's process-wide one would stay allocated to the end.
    FcConfig* config = FcInitLoadConfigAndFonts();
    if (config == nullptr) {
        return {};
    }
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) {
        FcConfigDestroy(config);
        return {};
    }
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontMatch expects a pattern that has been through both substitutions: the configuration's
    // rules first, then defaults for properties still unset.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcPatternDestroy(pattern);
    if (match == nullptr) {
        FcConfigDestroy(config);
        return {};
    }
    std::string path;
    bool sameFamily = false;
    FcChar8* name = nullptr;
    // A font can list several family names, so index i runs until the pattern has no more. Without
    // this test the path of a merely similar font would be returned.
    for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &name) == FcResultMatch; ++i) {
        if (FcStrCmpIgnoreCase(name, reinterpret_cast<const FcChar8*>(family.c_str())) == 0) {
            sameFamily = true;
            break;
        }
    }
    FcChar8* file = nullptr;
    if (sameFamily && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        // The string belongs to the match, so it is copied into path before FcPatternDestroy.
        path = reinterpret_cast<const char*>(file);
    }
    FcPatternDestroy(match);
    FcConfigDestroy(config);
    return path;
}

}  // namespace visualizer::osd
