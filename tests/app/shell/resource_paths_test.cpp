// Where the program finds what it ships: the share folder beside its executable's folder,
// for an installed program and one run from the build tree alike.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/shell/resource_paths.h"
#include "tests/support/temp_dir.h"

namespace {

namespace paths = vorlind::resource_paths;

TEST(ShellResourcePaths, ShareFolderBesideTheExecutablesFolder) {
    struct Case {
        const char* executable;
        const char* share;
    };
    // The file name and its folder are dropped and "share" is added: "/usr/bin/vorlind" gives
    // "/usr/share". In the row with "..", the path has to be normalised as well, or "bin/.." would
    // remain in the result.
    const Case cases[] = {
        {"/usr/bin/vorlind", "/usr/share"},
        {"/usr/local/bin/vorlind", "/usr/local/share"},
        {"/home/u/vorlind/build/release/app/vorlind", "/home/u/vorlind/build/release/share"},
        {"/opt/v/bin/../libexec/vorlind", "/opt/v/share"},
        {"/opt/My Player/bin/vorlind", "/opt/My Player/share"},
        {"vorlind", ""},  // no absolute path: no folders
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        const paths::Folders f = paths::foldersOf(c.executable);
        EXPECT_EQ(f.share, c.share);
        // Without a share folder the others must be empty too, not "/vorlind" or "/icons" at the
        // root.
        EXPECT_EQ(f.resources, f.share.empty() ? "" : f.share + "/vorlind");
        EXPECT_EQ(f.icons, f.share.empty() ? "" : f.share + "/icons");
    }
    EXPECT_EQ(paths::presetsFolder("/usr/share/vorlind"),
              "/usr/share/vorlind/MilkDrop Data/presets");
    EXPECT_EQ(paths::presetsFolder(""), "");
}

TEST(ShellResourcePaths, TheRunningProgramIsFoundThroughProc) {
    const std::string exe = paths::executablePath();
    // Stops the test here on failure, since the checks below need a path.
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(paths::isFile(exe));
    EXPECT_EQ(paths::foldersOf(exe).share,
              (std::filesystem::path(exe).parent_path().parent_path() / "share").string());
}

TEST(ShellResourcePaths, ShippedFontsElseTheSystemsFaces) {
    vtest::TempDir dir;
    const std::string resources = dir.file("vorlind");
    // Knows only the regular face of the fallback family, so the request for a bold one comes back
    // empty.
    const auto system = [](const std::string& family, bool bold) {
        return family == paths::kSystemFontFamily && !bold ? std::string("/fc/DejaVuSans.ttf")
                                                           : std::string();
    };
    paths::Fonts fonts = paths::fonts(resources, system);
    EXPECT_EQ(fonts.regular, "/fc/DejaVuSans.ttf");
    EXPECT_EQ(fonts.bold, "/fc/DejaVuSans.ttf") << "no bold face: the regular one";
    // A missing lookup function is allowed and yields no font.
    EXPECT_TRUE(paths::fonts(resources, nullptr).regular.empty());

    std::filesystem::create_directories(resources + "/fonts");
    std::ofstream(resources + "/fonts/Roboto-Regular.ttf") << "face";
    fonts = paths::fonts(resources, system);
    EXPECT_EQ(fonts.regular, resources + "/fonts/Roboto-Regular.ttf");
    // Only the regular file was written, yet the bold path points into the shipped folder as well:
    // bold does not fall back to the system's face once the regular one is shipped.
    EXPECT_EQ(fonts.bold, resources + "/fonts/Roboto-Bold.ttf");
}

}  // namespace
