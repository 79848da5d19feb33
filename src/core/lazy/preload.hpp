// Loading ahead of first use, for a library that start-up itself needs.
#pragma once

namespace velmora::lazy {

// Starts loading the HTTP client library (and the TLS stack it brings along)
// on a short-lived thread of its own, so that the dynamic linker's work runs
// beside start-up instead of before it; the first call waits for the load
// when it is not done yet. Meanwhile a new thread of the process waits too,
// for the loader's lock. Without loading on first use it does nothing.
void preload_http() noexcept;

}  // namespace velmora::lazy
