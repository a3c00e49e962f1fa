/*
 * Returns the build's version and commit macros and joins them as "version (commit)" for display.
 */
#include "app/version/build_info.h"

#include "vorlind_build_info.h"

namespace vorlind::build_info {

const char* version() { return VORLIND_VERSION; }
const char* commit() { return VORLIND_COMMIT; }
std::string versionText() { return std::string(version()) + " (" + commit() + ")"; }

}  // namespace vorlind::build_info
