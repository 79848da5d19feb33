// Logging set-up from the [logger] sections of the configuration.
#pragma once

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace velmora {

// Standard error plus, when [logger.file] is enabled, daily files in its `dir`.
// A log folder that cannot be opened is reported on stderr; logging goes on there.
void configure_logging(const toml::table& config);

}  // namespace velmora
