#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/dao/dao_chat_indexed.hpp"
#include "base/dao/dao_unit.hpp"
#include "core/entity/ai_chat_item.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_chat_item::Model>;

class AiChatItemDao : public ChatIndexedDao<entity::ai_chat_item::Model> {
public:
    using ChatIndexedDao::ChatIndexedDao;

    // The distinct chats with a user message or answer text holding the
    // keyword literally (ASCII letters in any case); a blank keyword finds none.
    Task<std::vector<std::string>> find_chat_ids_by_keyword(std::string keyword);

    // A row to insert whose context is given as its JSON text, so that the
    // text made once for the room is what the table keeps.
    struct TextRow {
        Model row;  // its `context` is not written
        std::string context;
        // Asked inside the write's transaction: true leaves the row out.
        std::function<bool()> dropped;
    };
    // The error of each row, in order (none for a row written), and that of
    // each write along.
    struct Written {
        std::vector<std::optional<std::string>> errors;
        std::vector<std::exception_ptr> along_errors;
    };
    // Inserts the rows in one transaction, each under a savepoint of its own:
    // a row that fails is left out alone and the others are kept; one that
    // `dropped` leaves out is no error. Nothing is read back. `along` are
    // writes of other tables that go in the same transaction after the rows,
    // in order, each under a savepoint too, their caches changed once the
    // transaction has committed.
    Task<Written> insert_texts(std::vector<TextRow> rows, std::span<const dao_unit::Step> along = {});
};

}  // namespace velmora
