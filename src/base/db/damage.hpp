// The check of an existing database file before the application opens it.
#pragma once

#include <optional>
#include <string>

namespace velmora::db {

// What is wrong with the existing database file at `path`, as SQLite's full
// page check finds it: nothing when it is whole. Other failures (no file, no
// access) are not damage and are left to the open. The file is not changed.
std::optional<std::string> damage_of(const std::string& path);

}  // namespace velmora::db
