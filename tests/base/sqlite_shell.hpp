// The sqlite3 shell as another process reading a database file, on SQLite's
// own VFS, as a backup tool or a user would.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace velmora::test {

// What the shell prints for `sql` against `file`.
inline std::string sqlite_shell(const std::filesystem::path& file, const std::string& sql) {
    const std::string cmd = "sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return "popen failed";
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    return out;
}

// 0 for a missing file.
inline std::uintmax_t file_size_or_zero(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

}  // namespace velmora::test
