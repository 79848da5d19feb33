// The desktop layer of this system: elements over the AT-SPI accessibility
// bus, windows from X11. libatspi and its GLib context are not thread-safe,
// so every call here runs on one thread ("desktop-a11y") while the caller
// waits; callers are blocking threads, never the asynchronous workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/desktop_model.hpp"
#include "desktop/linux/ax_snapshot.hpp"

namespace velmora::desktop_linux {

// Each fails with `DesktopError` (Unsupported without a display or an accessibility bus).
std::vector<DesktopWindow> list_windows();
DesktopSnapshot snapshot(const std::optional<std::string>& window_id, ax::SnapshotOptions options);
void focus_window(const std::string& window_id);
void activate_window(const std::optional<std::string>& window_id);
ElementBox element_box(std::uint64_t eid);
std::string press_element(std::uint64_t eid);
void focus_element(std::uint64_t eid);
void set_element_text(std::uint64_t eid, const std::string& text);

// The X11 view of the windows, front to back (also the tests' oracle for ids).
std::optional<std::vector<ax::CgWindow>> x_window_list();

}  // namespace velmora::desktop_linux
