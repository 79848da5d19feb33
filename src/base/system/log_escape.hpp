// Log lines carry request values (ids, names, paths): their control
// characters are escaped, so that one record is always one line and no value
// can forge a line or drive the terminal that shows the log.
#pragma once

#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace velmora {

// C0 controls and DEL as "\n", "\r", "\t" or "\xNN"; C1 controls (as UTF-8) as "\u00NN".
std::string escape_log_controls(std::string_view text);

// Every sink of `logger` writes messages through `escape_log_controls`.
void escape_log_lines(spdlog::logger& logger);

}  // namespace velmora
