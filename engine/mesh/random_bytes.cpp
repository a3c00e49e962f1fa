#include "engine/mesh/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace quorvane {

void randomBytes(std::uint8_t* out, std::size_t length) {
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t n = ::getrandom(out + filled, length - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // Only a kernel without getrandom gets here (Linux < 3.17); a predictable key or
            // mask would be worse than stopping.
            std::abort();
        }
    }
}

}  // namespace quorvane
