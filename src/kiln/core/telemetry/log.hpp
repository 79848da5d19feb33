// Structured log events of the model client: a level, a target (the module
// path, "kiln_core::streaming::parts"), a message and named fields. They go to
// the process logger; a per-target filter can lower or raise the level.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::kiln_core::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// Targets starting with `prefix` log from `level` up (the longest prefix wins).
void set_filter(std::string prefix, Level level);
void clear_filters();
bool enabled(Level level, std::string_view target);

using Field = std::pair<std::string_view, std::string>;
// "message field=value ..." at the level, when the target is enabled.
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace velmora::kiln_core::log
