/*
 * Refuses both kinds of drag with an Error naming the label, in line with has_drag_window
 * answering false, and gives VELMORA_INSTALLER a factory that makes a shared LinuxDesktopDrag.
 */
#include "platform/desktop/desktop_drag.hpp"

#include <fmt/format.h>

#include "base/system/app_registry.hpp"
#include "core/error.hpp"

namespace velmora {

void LinuxDesktopDrag::start_local_drag(std::string_view label, const std::vector<std::string>&) {
    throw Error(fmt::format("window {} not found", label));
}

PromiseDragOutcome LinuxDesktopDrag::run_promise_drag(std::string_view label, double, double) {
    throw Error(fmt::format("window {} not found", label));
}

VELMORA_INSTALLER(DesktopDrag, [](AppRegistry&) { return std::make_shared<LinuxDesktopDrag>(); });

}  // namespace velmora
