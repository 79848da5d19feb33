#include "desktop/linux/x_connection.hpp"

#include <mutex>
#include <set>

namespace velmora::x_connection {

namespace {

// Our connections are recognised by the handlers through this set; others
// keep the handlers they had. A multiset: a connection opened on another
// thread while one closes may get the freed address before it leaves the set.
std::mutex g_mutex;
std::multiset<Display*> g_ours;
XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

bool is_ours(Display* d) {
    std::lock_guard g(g_mutex);
    return g_ours.count(d) != 0;
}

// A requestor that went away before its answer (BadWindow) must not end the process.
int on_x_error(Display* d, XErrorEvent* e) {
    if (is_ours(d)) return 0;
    return g_previous_error_handler ? g_previous_error_handler(d, e) : 0;
}

// Xlib's own handler ends the process; ours returns, and the connection's
// exit handler flags it as lost.
int on_io_error(Display* d) {
    if (is_ours(d)) return 0;
    return g_previous_io_handler ? g_previous_io_handler(d) : 0;
}

void on_io_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

Display* open(std::atomic<bool>& lost) {
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous_error_handler = XSetErrorHandler(on_x_error);
        g_previous_io_handler = XSetIOErrorHandler(on_io_error);
    });
    Display* d = XOpenDisplay(nullptr);
    if (!d) return nullptr;
    XSetIOErrorExitHandler(d, on_io_exit, &lost);
    std::lock_guard g(g_mutex);
    g_ours.insert(d);
    return d;
}

void close(Display* d, bool lost) {
    // Still ours while it closes: a server found gone only now must not end the process.
    if (!lost) XCloseDisplay(d);
    std::lock_guard g(g_mutex);
    g_ours.erase(g_ours.find(d));
}

}  // namespace velmora::x_connection
