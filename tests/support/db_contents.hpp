// What makes one database file the same as another: every schema entry with
// its root page, in the order made, and the header's settings; with `rows`,
// the row count of every table as well.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::test {

// Opens the file read-only and returns one string per fact, in a fixed order, so two files can be
// compared as plain vectors. An open failure throws, but a query failure becomes an "error: ..."
// entry in the result.
inline std::vector<std::string> db_contents(const std::filesystem::path& file, bool rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when the open fails, and it must still be closed.
        sqlite3_close(db);
        throw std::runtime_error("open " + file.string());
    }
    auto column = [&](const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::vector<std::string> out;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            out.push_back(std::string("error: ") + sqlite3_errmsg(db));
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out.emplace_back(text ? text : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    };
    // `ifnull` matters because automatic indexes have NULL `sql`, and `||` with NULL would turn
    // the whole entry into NULL. A table entry looks like "table|t|t|2|CREATE TABLE t(x)".
    auto out = column("SELECT type || '|' || name || '|' || tbl_name || '|' || rootpage || '|' || ifnull(sql, '') "
                      "FROM sqlite_master ORDER BY rowid");
    for (auto pragma : {"user_version", "page_size", "journal_mode", "application_id", "encoding", "auto_vacuum"})
        for (auto& value : column(std::string("PRAGMA ") + pragma)) out.push_back(std::string(pragma) + "=" + value);
    if (rows) {
        // These two counts change as data comes and goes, so they are compared only along with the
        // rows.
        for (auto pragma : {"page_count", "freelist_count"})
            for (auto& value : column(std::string("PRAGMA ") + pragma)) out.push_back(std::string(pragma) + "=" + value);
        for (auto& table : column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
            for (auto& n : column("SELECT COUNT(*) FROM \"" + table + "\"")) out.push_back(table + " rows=" + n);
    }
    sqlite3_close(db);
    return out;
}

}  // namespace velmora::test
