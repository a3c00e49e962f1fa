#pragma once

#include <string>

// What this build of the program is: the project's version ("1.0.0") and the commit of the
// source tree it was built from ("unknown" outside a git checkout).
namespace vorlind::build_info {

const char* version();
const char* commit();
// "1.0.0 (3f2a9c1d0b7e)": the form the program shows.
std::string versionText();

}  // namespace vorlind::build_info
