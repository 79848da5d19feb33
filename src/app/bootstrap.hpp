// The framework thread: builds the runtime and the framework application on it.
#pragma once

#include <memory>

namespace velmora {

class DesktopShell;

// Starts the framework thread (32 MiB stack) and returns at once.
void spawn_framework_thread(std::shared_ptr<DesktopShell> shell);

}  // namespace velmora
