// Loading ahead of first use, for a library that start-up itself needs.
#pragma once

namespace velmora::lazy {

// Loads the HTTP client library (and the TLS stack it brings along) on the
// calling thread, ahead of its first call, which waits for the load when it
// is not done yet. While the dynamic linker works, every thread the process
// starts waits for its lock: call it where the threads start-up needs exist
// already. Without loading on first use it does nothing.
void preload_http() noexcept;

}  // namespace velmora::lazy
