#pragma once

namespace platform {

// curl's process-wide initialisation, exactly once per process; any thread, any time.
void ensureCurlGlobalInit();

}  // namespace platform
