// Entity service of table `ai_chat_item`, with the per-chat cache of the
// items not (yet) in the table: a chat's view is its stored rows in time
// order, then the items only the cache holds.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dao/dao_ai_chat_item.hpp"
#include "base/service/service_base.hpp"
#include "core/model/ws/resp_event_agent.hpp"

namespace velmora {

// Chat id to that chat's cached rows, in the order they were added. The live
// output chunks of one card are kept for its newest kChunkTextCap bytes: a
// long command would otherwise hold its whole output here until its round
// ends, past the cap its own entry keeps.
class ChatItemCache {
public:
    using Model = entity::ai_chat_item::Model;
    static constexpr std::size_t kChunkTextCap = 8u << 20;

    // `context_text`, when given, is the row's context as JSON text, read into
    // the row only when the cache is read: the streamed kinds are pushed far
    // more often than a chat's cache is read.
    void push(const std::string& chat_id, Model row, std::string context_text = {});
    std::optional<std::vector<Model>> get(const std::string& chat_id) const;
    // Drops the rows with these ids; an emptied list takes its entry with it.
    void remove_ids(const std::string& chat_id, const std::set<std::string, std::less<>>& ids);
    // Drops the rows `drop` picks by their head (id, type, pid, time): their
    // context is not read for it.
    void remove_if(const std::string& chat_id, const std::function<bool(const Model&)>& drop);
    void drop(const std::string& chat_id);
    // Calls `f(row)` for every cached row of the chat, under the chat's lock.
    void for_rows(const std::string& chat_id, const std::function<void(Model&)>& f);

private:
    struct Entry {
        Model row;
        std::string context_text;  // not yet read into `row.context` when not empty
        std::size_t chunk_bytes = 0;  // what a card's chunk counts against its cap
        Model& read();
    };
    struct List {
        std::mutex mu;
        std::vector<Entry> rows;
        std::unordered_map<std::string, std::size_t> chunk_bytes;  // by card (the rows' pid)
        bool dead = false;  // taken out of the map; pushes go to a fresh list
        void add(Entry e);
        void forget(const Entry& e);
    };
    dao::ShardedMap<std::shared_ptr<List>> lists_;
};

class AiChatItemService : public BaseService<AiChatItemDao> {
public:
    using Model = entity::ai_chat_item::Model;
    using IdSet = std::set<std::string, std::less<>>;

    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatItemService"; }
    // Closes the calls and rounds the last process left open; never fails.
    Task<void> start() override;

    // A question (type 77) pushed here marks its chat for the next decline.
    void push_item_2_cache(const std::string& chat_id, Model row, std::string context_text = {}) const;
    // Writes a stored item's row in the background, its context as the given
    // JSON text; the item leaves the cache once its row is in. The rows queued
    // while a write runs go together in the next one, with one commit. A row
    // that fails is logged and stays in the cache; one `dropped` leaves out
    // (asked inside the write) is not written. Must run inside the runtime.
    void persist(std::string chat_id, Model row, std::string context_text,
                 std::function<bool()> dropped = {}) const;
    // Runs `step`, a write of another table, in one transaction with the
    // items queued for the table and not yet being written: the write after a
    // run's last items takes them along instead of waiting for their commit.
    // Throws the step's error; the items' errors are logged as persist's.
    Task<void> write_with_queued(dao_unit::Step step) const;
    // The same for several writes, in order, each under a savepoint of its
    // own: the error of each (none for one written). `rows`, items already
    // cached and not queued, go first, as queued ones.
    Task<std::vector<std::exception_ptr>> write_with_queued(std::vector<dao_unit::Step> steps,
                                                            std::vector<AiChatItemDao::TextRow> rows = {}) const;
    // The first error of the chat's item writes since the last call, if any
    // failed: a round tells its user that part of it was not stored.
    std::optional<std::string> take_write_failure(const std::string& chat_id) const;
    std::optional<std::vector<Model>> get_item_cache(const std::string& chat_id) const;
    void remove_ids_from_cache(const std::string& chat_id, const IdSet& ids) const;
    // The rows of the kinds that never reach the table.
    void remove_transient_from_cache(const std::string& chat_id) const;

    // Stored rows by time (stable), then cache-only rows in cache order,
    // each id once.
    Task<std::vector<Row>> select_by_chat_id(std::string chat_id) const;
    // Every row, oldest first.
    Task<std::vector<Row>> find_all() const override;
    // Cache first, then the table (any chat's rows); the number of rows deleted.
    Task<std::uint64_t> delete_by_ids(std::string chat_id, std::vector<std::string> ids) const;
    // The chat's cache entry goes; the rows go with the chat's deletion unit.
    void drop_item_cache(const std::string& chat_id) const;

    // Writes of questions mark their chats, as the cache's pushes do.
    Task<Row> insert(Model row) const override;
    Task<std::vector<Row>> insert_batch(std::vector<Model> rows) const override;
    Task<Row> update(Model row) const override;

    // The record becomes the item's context, in the cache and the table.
    Task<void> save_question(Model row, RespAgentQuestion question) const;
    Task<std::optional<std::pair<Row, RespAgentQuestion>>> find_question(std::string chat_id,
                                                                         std::string call_id) const;
    // A question a round declined, with the parent item of its item.
    struct Declined {
        RespAgentQuestion question;
        std::optional<std::string> parent_item_id;
    };
    // Every open question of the chat stored as declined; those it declined,
    // in item order. Once the start has marked the chats with open questions
    // in the table, a chat that no question was written to since its last
    // decline is not read.
    Task<std::vector<Declined>> decline_pending_questions(std::string chat_id) const;

    Task<std::vector<std::string>> search_chat_ids(std::string q) const;

    // The repair at start: a closing 69 for each open call, a closing 61
    // for each open round.
    Task<void> settle_interrupted() const;

private:
    struct Writes {
        std::mutex mu;
        std::vector<AiChatItemDao::TextRow> queued;
        bool draining = false;
        std::unordered_map<std::string, std::string> failed;  // chat id, first error
    };
    static Task<void> drain(std::shared_ptr<Writes> writes, std::shared_ptr<AiChatItemDao> dao,
                            std::shared_ptr<ChatItemCache> cache);
    // Writes what is queued, with `along` when given; the items written leave the cache.
    static Task<std::vector<std::exception_ptr>> write_queued(Writes& writes, AiChatItemDao& dao,
                                                              ChatItemCache& cache,
                                                              std::span<const dao_unit::Step> along,
                                                              std::vector<AiChatItemDao::TextRow> rows = {});

    // Per chat that may hold an open question, the count of question writes
    // to it; a decline that read the chat drops its entry unless a write came
    // meanwhile. Until the start has read the table, every chat is read.
    struct QuestionMarks {
        std::mutex mu;
        bool known = false;
        std::unordered_map<std::string, std::uint64_t> writes;
    };
    // After the question's row can be read (cache or table).
    void mark_question(const std::string& chat_id) const;
    // The base insert or update of one row, marking a question's chat.
    Task<Row> write_marking(Model row, bool insert) const;

    std::shared_ptr<QuestionMarks> questions_ = std::make_shared<QuestionMarks>();
    std::shared_ptr<ChatItemCache> cache_ = std::make_shared<ChatItemCache>();
    std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();
};

}  // namespace velmora
