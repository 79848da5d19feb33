// Bringing the main window forward: for the tray, a second launch and a
// completed sign-in.
#pragma once

namespace velmora {

class DesktopShell;

// Shows, un-minimises and focuses the window "main" when it exists; each
// request is made even when the one before failed, and failures are ignored.
void show_main_window(DesktopShell& shell);

// The same, then a request for the user's attention of the informational kind.
void show_main_window_with_attention(DesktopShell& shell);

}  // namespace velmora
