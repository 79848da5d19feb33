/*
 * Keeps a process-wide set of declared table and column pairs and searches those columns for one
 * encrypted value. The search goes through the pairs in sorted order and stops at the first usable
 * match, so columns have to be declared before it runs.
 */
#include "base/db/secret_probe.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <set>
#include <utility>

#include "base/db/sqlite.hpp"

namespace velmora::db {

namespace {
std::mutex g_mutex;
std::set<std::pair<std::string, std::string>>& columns() {
    static std::set<std::pair<std::string, std::string>> set;
    return set;
}
}  // namespace

void add_secret_column(std::string_view table, std::string_view column) {
    std::lock_guard lock(g_mutex);
    columns().emplace(table, column);
}

std::optional<std::string> find_stored_secret(Connection& conn) {
    std::set<std::pair<std::string, std::string>> list;
    {
        std::lock_guard lock(g_mutex);
        // Copied so that the mutex is not held while the queries run.
        list = columns();
    }
    for (auto& [table, column] : list) {
        // A JSON column holds the stored form as a JSON string, quotes included.
        std::string col = quote_ident(column);
        // The underscore demands at least one character after the prefix, so a bare "enc1:" is
        // passed over.
        std::string sql = "SELECT " + col + " FROM " + quote_ident(table) + " WHERE " + col + " LIKE 'enc1:_%' OR " +
                          col + " LIKE '\"enc1:_%' LIMIT 1";
        try {
            auto st = conn.prepare(sql);
            if (!st.step()) continue;
            std::string value(st.column_text(0));
            if (value.starts_with('"')) {
                // Parsing without exceptions gives a discarded value for malformed JSON, which is
                // no string, so the search moves on to the next column.
                auto j = nlohmann::json::parse(value, nullptr, false);
                if (!j.is_string()) continue;
                value = j.get<std::string>();
            }
            return value;
        } catch (const std::exception&) {
            // The table may not exist yet (new database): nothing is stored there.
        }
    }
    return std::nullopt;
}

}  // namespace velmora::db
