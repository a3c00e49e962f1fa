/*
 * Derives resource locations from the executable's own path by path arithmetic, and probes the
 * disk only to choose fonts. The executable's path yields the folders, and the resource folder in
 * turn yields the presets and font paths. An empty string means "unknown" and is passed along, so
 * a later step never builds a path from the filesystem root by accident.
 */
#include "app/shell/resource_paths.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

namespace vorlind::resource_paths {

bool isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a directory counts as one.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string executablePath() {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : exe.string();
}

Folders foldersOf(const std::string& executable) {
    const std::filesystem::path exe(executable);
    // A relative path would make the result depend on the working directory, so it gives empty
    // folders. "/opt/v/bin/vorlind" climbs two levels to "/opt/v" and yields "/opt/v/share".
    if (!exe.is_absolute() || !exe.has_parent_path()) return {};
    const std::filesystem::path share =
        (exe.parent_path().parent_path() / "share").lexically_normal();
    return {share.string(), (share / "vorlind").string(), (share / "icons").string()};
}

std::string presetsFolder(const std::string& resources) {
    return resources.empty() ? std::string() : resources + "/MilkDrop Data/presets";
}

Fonts fonts(const std::string& resources, const SystemFontLookup& systemFont) {
    const std::string folder = resources.empty() ? std::string() : resources + "/fonts";
    if (!folder.empty() && isFile(folder + "/Roboto-Regular.ttf"))
        return {folder + "/Roboto-Regular.ttf", folder + "/Roboto-Bold.ttf"};
    Fonts system;
    if (systemFont) {
        system.regular = systemFont(kSystemFontFamily, false);
        system.bold = systemFont(kSystemFontFamily, true);
        // A family without a bold file uses its regular face for both.
        if (system.bold.empty()) system.bold = system.regular;
    }
    return system;
}

}  // namespace vorlind::resource_paths
