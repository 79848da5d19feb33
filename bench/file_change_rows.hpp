// SQLite's own floor under the file-change record: the same rows inserted by
// one prepared statement in one transaction, what committing their texts
// takes on this disk.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/db/database.hpp"

namespace velmora::bench {

inline void insert_change_rows(const db::DbConn& conn, const std::vector<std::string>& texts, int& serial) {
    conn->with([&](db::Connection& c) {
        db::Transaction tx(c);
        auto st = c.cached("INSERT INTO ai_file_change (id, state, path, req_id, timestamp, chat_id, after_text, "
                           "device_id, before_text) VALUES (?1, 0, ?2, 'raw', 0, 'raw', ?3, 'raw', ?3)");
        for (const auto& t : texts) {
            st->bind(1, fmt::format("raw-{}", ++serial));
            st->bind(2, fmt::format("/raw/{}", serial));
            st->bind(3, t);
            while (st->step()) {
            }
            st->reset();
        }
        tx.commit();
    });
}

}  // namespace velmora::bench
