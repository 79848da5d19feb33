/*
 * Both helpers look for the window first and call the shell directly on the caller's thread; each
 * request has its own catch, so one failing cannot skip the next.
 */
#include "platform/desktop/main_window.hpp"

#include "platform/desktop/desktop_shell.hpp"

namespace velmora {

void show_main_window(DesktopShell& shell) {
    if (!shell.has_window(kMainWindow)) return;
    try { shell.show_window(kMainWindow); } catch (...) {}
    try { shell.unminimize_window(kMainWindow); } catch (...) {}
    try { shell.focus_window(kMainWindow); } catch (...) {}
}

void show_main_window_with_attention(DesktopShell& shell) {
    show_main_window(shell);
    if (!shell.has_window(kMainWindow)) return;
    try { shell.request_attention(kMainWindow, Attention::Informational); } catch (...) {}
}

}  // namespace velmora
