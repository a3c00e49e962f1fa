#pragma once

#include <cstdint>
#include <string>

namespace vtest {

// The bytes the stand-in serves for /bytes/<n>, from `offset` on: a function of the
// offset only, with a prime period, so a misplaced range shows as different bytes.
std::string standinBytes(uint64_t offset, size_t count);

}  // namespace vtest
