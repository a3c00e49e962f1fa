#pragma once

#include <string>
#include <vector>

#include "engine/facade/discovered_lib.h"

namespace player {

// The library list as the text of "libraries.json": an array of objects with the members
// in ascending key order, two-space indent, UTF-8 as is, one closing newline.
std::string encodeLibraryList(const std::vector<DiscoveredLib>& libs);

struct DecodedLibraryList {
    std::vector<DiscoveredLib> libs;  // in file order; entries without ids skipped
    bool list = false;                // the text is an array (or broke off as one)
    bool failed = false;              // a syntax or type error stopped the reading
};
// Empty text or a top level that is not an array gives an empty list that is no list.
DecodedLibraryList decodeLibraryList(const std::string& text);

}  // namespace player
