// X connections that outlive their server. Xlib's own handlers end the process
// on a lost server or a protocol error; connections opened here ignore
// protocol errors and have a lost server flagged instead, so that a killed or
// restarted X server costs an error, never the process.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

namespace velmora::x_connection {

// XOpenDisplay of DISPLAY, or null. `lost` turns true once Xlib sees the
// server gone; it must outlive the connection.
Display* open(std::atomic<bool>& lost);
// A lost connection is left open (its socket too): Xlib, whose display lock
// may still be held by a reader the loss interrupted, must not touch it again.
void close(Display* d, bool lost);

}  // namespace velmora::x_connection
