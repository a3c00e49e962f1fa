#pragma once

#include <string>
#include <string_view>

namespace visualizer {

// The family a preset name belongs to: the name with a remix marker ("rmx") or a short
// variant number at its end cut off, so that "Alpha 2" and "Alpha rmx" join "Alpha".
std::string extractFamilyKey(std::string_view name);

}  // namespace visualizer
