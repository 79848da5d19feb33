// The check of an existing database file before the application opens it.
#pragma once

#include <optional>
#include <string>

namespace velmora::db {

// How much of the file the check reads.
enum class DamageCheck {
    // The header and the schema: what a file closed by its last run needs,
    // at a cost that does not grow with the file.
    Schema,
    // Every page, as SQLite's quick check reads them: for a file whose last
    // run did not end (its write-ahead log is left), at the cost of reading
    // it all.
    Pages,
};

// What is wrong with the existing database file at `path`, as the check
// finds it: nothing when it is whole. Other failures (no file, no access)
// are not damage and are left to the open. The file is not changed.
std::optional<std::string> damage_of(const std::string& path, DamageCheck check);

}  // namespace velmora::db
