// Finds one stored secret, so that a recovery phrase can be checked against
// the data before it replaces the master key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::db {

class Connection;

// Declares a column that holds values in the cipher's stored form.
void add_secret_column(std::string_view table, std::string_view column);
// One stored "enc1:" value of any declared column, or nothing.
std::optional<std::string> find_stored_secret(Connection& conn);

}  // namespace velmora::db
