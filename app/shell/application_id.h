#pragma once

namespace vorlind {

// The desktop's one name for the program: its desktop entry (<id>.desktop), its icon in the
// icon theme, its bus name as a GApplication, the entry MPRIS names, and its AppStream
// component (resources/ carries the files under these names).
inline constexpr const char* kApplicationId = "org.vorlind.Music";

}  // namespace vorlind
