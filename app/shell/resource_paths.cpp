#include "app/shell/resource_paths.h"

#include <sys/stat.h>

namespace vorlind::resource_paths {

namespace {

std::string joined(const std::string& folder, const std::string& relative) {
    if (folder.empty()) return relative;
    return folder.back() == '/' ? folder + relative : folder + "/" + relative;
}

}  // namespace

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string presetsFolder(const std::string& resources, const std::string& sourceRoot) {
    const std::string bundled =
        resources.empty() ? std::string() : resources + "/MilkDrop Data/presets";
    if (isDirectory(bundled)) return bundled;
    return joined(sourceRoot, "vendor/MilkDrop Data/presets");
}

Fonts fonts(const std::string& resources, const std::string& sourceRoot,
            const SystemFontLookup& systemFont) {
    for (const std::string& folder : {resources.empty() ? std::string() : resources + "/fonts",
                                      joined(sourceRoot, "vendor/fonts")}) {
        if (!folder.empty() && isFile(folder + "/Roboto-Regular.ttf"))
            return {folder + "/Roboto-Regular.ttf", folder + "/Roboto-Bold.ttf"};
    }
    Fonts system;
    if (systemFont) {
        system.regular = systemFont(kSystemFontFamily, false);
        system.bold = systemFont(kSystemFontFamily, true);
        if (system.bold.empty()) system.bold = system.regular;
    }
    return system;
}

}  // namespace vorlind::resource_paths
