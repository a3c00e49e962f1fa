#pragma once

#include <functional>
#include <string>

// Where the visualizer window finds its presets and the overlay's fonts: the program's
// resource folder (installed beside it), else the source tree's "vendor" folder of a
// development run, and for the fonts at last the system's own faces.
namespace vorlind::resource_paths {

struct Fonts {
    std::string regular;
    std::string bold;
};

// A font family's file (regular or bold) on this system, empty when not installed.
using SystemFontLookup = std::function<std::string(const std::string& family, bool bold)>;

inline constexpr const char* kSystemFontFamily = "DejaVu Sans";

// resources + "/MilkDrop Data/presets" when that folder exists, else sourceRoot +
// "/vendor/MilkDrop Data/presets" (without further checks).
std::string presetsFolder(const std::string& resources, const std::string& sourceRoot);
// Roboto from resources + "/fonts" when its regular face is there, else from sourceRoot +
// "/vendor/fonts" when it is there, else the system's DejaVu Sans (when installed).
Fonts fonts(const std::string& resources, const std::string& sourceRoot,
            const SystemFontLookup& systemFont);

bool isDirectory(const std::string& path);
bool isFile(const std::string& path);

}  // namespace vorlind::resource_paths
