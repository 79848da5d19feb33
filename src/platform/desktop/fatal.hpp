// The fatal page and the panic hook: a start-up that ends in a fatal error is
// recorded and told to the web interface, which offers a restart and, when the
// master key is broken, its recovery.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/resp_fatal.hpp"

namespace velmora {

class DesktopShell;

// Records every fatal report (any thread) for the fatal page, then prints it.
void install_panic_hook();

namespace fatal_page {

// Builds the record from the last recorded report, keeps it, sends
// "velmora://fatal" to every window and returns it.
RespFatalError raise(DesktopShell& shell);
// The record in words for a user without a window: what is wrong and, for a
// broken master key, which file and how to recover.
std::string describe(const RespFatalError& record);
// The record raised last, if any.
std::optional<RespFatalError> fatal_error();
void restart_app(DesktopShell& shell);
// Imports the recovery phrase and restarts; on failure the error's full text.
std::optional<std::string> recover_master_key(DesktopShell& shell, std::string_view phrase);
// Registers fatal_error, restart_app, take_last_crash and recover_master_key.
void register_commands(DesktopShell& shell);

}  // namespace fatal_page
}  // namespace velmora
