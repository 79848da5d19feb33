// The main window: built once, on the shell's main thread, after every
// ordinary service has started and before the desktop service watches it.
#pragma once

#include <memory>

#include "base/base_app.hpp"
#include "platform/desktop/desktop_shell.hpp"

namespace velmora {

class WindowService : public BaseApp {
public:
    explicit WindowService(std::shared_ptr<DesktopShell> shell) : shell_(std::move(shell)) {}
    std::string_view name() const override { return "WindowService"; }
    std::int16_t phase() const override { return 300; }
    // Builds "main"; fails with the shell's error text. Awaits the main
    // thread's reply without holding a runtime worker.
    boost::asio::awaitable<void> start() override;

    // "main" with the web interface's page, titled "Velmora", 1280x800 and at
    // least 1024x720, on #0D1117.
    static WindowSpec main_window_spec();

private:
    std::shared_ptr<DesktopShell> shell_;
};

}  // namespace velmora
