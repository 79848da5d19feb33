/*
 * Builds the main window in start(), which hands a closure to the shell's main thread and awaits
 * its completion.
 */
#include "platform/desktop/service_window.hpp"

#include "base/system/app_registry.hpp"
#include "platform/desktop/main_thread.hpp"

namespace velmora {

WindowSpec WindowService::main_window_spec() {
    return {std::string(kMainWindow), "index.html", "Velmora", {13, 17, 23, 255}, 1280, 800, 1024, 720};
}

namespace {

std::function<void()> build_main(std::shared_ptr<DesktopShell> shell) {
    // The closure holds its own reference, so the shell lives at least as long as the closure
    // does.
    return [shell = std::move(shell)] { shell->build_window(WindowService::main_window_spec()); };
}

}  // namespace

boost::asio::awaitable<void> WindowService::start() {
    co_await on_main_void(*shell_, build_main(shell_));
}

VELMORA_COMPONENT(WindowService, 1100, [](AppRegistry& app) {
    return std::make_shared<WindowService>(app.require<DesktopShell>());
});

}  // namespace velmora
