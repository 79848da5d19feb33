/*
 * Searches the stored chat texts and inserts batches of chat rows. insert_texts() seals the rows,
 * gathers the write locks of this table and of the steps along, then runs one transaction in which
 * each row and step has its own savepoint. Errors are kept at the index of their row or step, and
 * the steps' after_commit() calls wait until the commit has succeeded.
 */
#include "base/dao/dao_ai_chat_item.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/dao/dao_component.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_item::Model>;
VELMORA_DAO_COMPONENT(AiChatItemDao, 120);

AiChatItemDao::Task<std::vector<std::string>> AiChatItemDao::find_chat_ids_by_keyword(std::string keyword) {
    const auto q = utf8_util::trim(keyword);
    if (q.empty()) co_return std::vector<std::string>{};
    std::string pattern = "%";
    for (char ch : q) {
        // LIKE wildcards in the keyword are escaped so that they match themselves: 50%_a is
        // searched as %50\%\_a%.
        if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            auto st = c.cached(R"(SELECT DISTINCT "chat_id" FROM "ai_chat_item" )"
                               R"(WHERE "type" IN (65, 71) AND "context" LIKE ?1 ESCAPE '\')");
            st->bind(1, pattern);
            std::vector<std::string> out;
            while (st->step()) out.emplace_back(st->column_text(0));
            return out;
        });
    });
}

AiChatItemDao::Task<AiChatItemDao::Written> AiChatItemDao::insert_texts(std::vector<TextRow> rows,
                                                                       std::span<const dao_unit::Step> along) {
    Written out;
    out.errors.resize(rows.size());
    out.along_errors.resize(along.size());
    if (rows.empty() && along.empty()) co_return out;
    std::size_t bytes = 0;
    for (auto& r : rows) {
        // Cleared before sealing, since the stored context is the JSON text bound separately in
        // the write below.
        r.row.context = nullptr;
        r.row = sealed_for_insert(std::move(r.row));
        bytes += r.context.size();
    }
    auto db = get_conn();
    // One transaction writes all these tables, so their locks are handed to write_under together.
    std::vector<std::mutex*> locks{write_lock().get()};
    for (const auto& step : along) locks.push_back(step.lock.get());
    auto write = [&] {
        // SQL parameters count from 1: a column at index 2 is parameter 3. Looked up once, on the
        // first write.
        static const int context_param = [] {
            const auto& cols = Table::columns();
            return static_cast<int>(std::find(cols.begin(), cols.end(), "context") - cols.begin()) + 1;
        }();
        // `part` under a savepoint: on failure it alone is undone. A failure
        // that undid the whole transaction fails the rollback too, and with
        // it the whole write.
        auto saved = [](db::Connection& c, auto&& part) -> std::exception_ptr {
            c.exec("SAVEPOINT part");
            std::exception_ptr error;
            try {
                part();
            } catch (...) {
                error = std::current_exception();
            }
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to
            // follow or savepoints would pile up from row to row.
            c.exec(error ? "ROLLBACK TO part; RELEASE part" : "RELEASE part");
            return error;
        };
        try {
            db->with([&](db::Connection& c) {
                db::Transaction tx(c);
                auto st = c.cached(Table::insert_row_sql());
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    if (rows[i].dropped && rows[i].dropped()) continue;
                    auto error = saved(c, [&] {
                        Table::bind_row(*st, rows[i].row);
                        // Must come after bind_row, which binds the cleared context of the model;
                        // the later binding wins.
                        st->bind(context_param, rows[i].context);
                        while (st->step()) {
                        }
                        st->reset();
                    });
                    if (!error) continue;
                    // A row that failed skipped the reset inside the savepoint, and the same
                    // statement is bound again for the next row.
                    st->reset();
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        out.errors[i] = loggable(e);
                    }
                }
                for (std::size_t i = 0; i < along.size(); ++i) {
                    out.along_errors[i] = saved(c, [&] { along[i].write(c); });
                }
                tx.commit();
            });
        } catch (const std::exception& e) {
            // Refused to wait, before anything began: it runs again on the pool.
            if (db::Immediate::refused()) throw;
            // Nothing was committed, so rows and steps that had succeeded under their savepoints
            // take this error as well. Those that failed earlier keep their own, more exact one.
            for (auto& error : out.errors) {
                if (!error) error = loggable(e);
            }
            for (auto& error : out.along_errors) {
                if (!error) error = std::current_exception();
            }
            return;
        }
        // Reached only after a successful commit. A step undone by its savepoint is skipped, so
        // its cache is not changed for a write that the table does not hold.
        for (std::size_t i = 0; i < along.size(); ++i) {
            if (!out.along_errors[i]) along[i].after_commit();
        }
    };
    // All three limits must hold; a batch of exactly kShortBatch rows still counts as short, one
    // row more does not.
    const bool short_write =
        rows.size() <= kShortBatch && bytes <= dao_unit::kShortBytes && dao_unit::short_unit(along);
    co_await db::write_under(db, std::move(locks), short_write, write);
    co_return out;
}

}  // namespace velmora
