#pragma once

#include <functional>
#include <string>

// Where the program finds what it ships: its share folder lies beside the folder of its
// executable (<prefix>/bin/vorlind -> <prefix>/share; a program run from the build tree,
// <build>/app/vorlind, finds the build's staged copy at <build>/share). The program's own
// resources are share/vorlind (the presets folder "MilkDrop Data/presets", fonts when it
// ships any), its status icons a theme folder share/icons. The overlay's faces are the
// system's, found through fontconfig, unless the resources carry fonts of their own.
namespace vorlind::resource_paths {

struct Folders {
    std::string share;      // empty when the executable's path is unknown
    std::string resources;  // share + "/vorlind"
    std::string icons;      // share + "/icons"
};

struct Fonts {
    std::string regular;
    std::string bold;
};

// A font family's file (regular or bold) on this system, empty when not installed.
using SystemFontLookup = std::function<std::string(const std::string& family, bool bold)>;

inline constexpr const char* kSystemFontFamily = "DejaVu Sans";

// The running program's own executable (/proc/self/exe), empty when it cannot be read.
std::string executablePath();
// The folders of a program whose executable is at `executable` (an absolute path; "." and
// ".." taken out, symbolic links as they are).
Folders foldersOf(const std::string& executable);
// resources + "/MilkDrop Data/presets"; empty without a resource folder.
std::string presetsFolder(const std::string& resources);
// Roboto from resources + "/fonts" when its regular face is there, else the system's
// DejaVu Sans (when installed).
Fonts fonts(const std::string& resources, const SystemFontLookup& systemFont);

bool isDirectory(const std::string& path);
bool isFile(const std::string& path);

}  // namespace vorlind::resource_paths
