#pragma once

#include <cstddef>

namespace player::net {

// The number of descriptors the process may hold open, its soft limit first raised toward
// the hard limit, up to 65536 (once per process, any thread): a server that holds many clients must
// not leave the rest of the program short. Nothing here uses select(), so a limit above 1024 is
// safe.
std::size_t openDescriptorLimit();

}  // namespace player::net
