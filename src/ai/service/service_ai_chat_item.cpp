/*
 * Stores chat items in the table and keeps the transient and not yet stored ones in a per-chat
 * cache. Rows given to persist are queued, and one background worker writes the queue in batches,
 * removes stored ids from the cache and keeps a chat's first failure for take_write_failure. Reads
 * of a chat combine table and cache. A count per chat records writes of question items (type 77),
 * so that decline_pending_questions can skip chats with nothing open. On start, calls and rounds
 * that were left open get closing rows.
 */
#include "ai/service/service_ai_chat_item.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/service/service_component.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"

namespace velmora {

// ---- per-chat cache

ChatItemCache::Model& ChatItemCache::Entry::read() {
    // The context is parsed on the first read, so an item that is dropped unread costs no parse.
    // Text that is not JSON gives a discarded value instead of an exception. Clearing the text
    // marks the parse as done; as this changes the entry, callers hold the list's mutex.
    if (!context_text.empty()) {
        row.context = nlohmann::json::parse(context_text, nullptr, false);
        context_text.clear();
    }
    return row;
}

namespace {
constexpr std::int16_t kChunkType = 70;  // a tool call's live output
}  // namespace

void ChatItemCache::List::add(Entry e) {
    // Other kinds are neither counted nor trimmed.
    if (e.row.type != kChunkType) {
        rows.push_back(std::move(e));
        return;
    }
    // At least 1, because a chunk_bytes of 0 means "not a counted chunk" in the trim below and in
    // forget.
    e.chunk_bytes = std::max<std::size_t>(1, e.context_text.empty() ? e.row.context.dump().size() : e.context_text.size());
    // Chunks without a card share one cap.
    const std::string card = e.row.pid.value_or("");
    // A reference into the map, so the subtractions during the trim update the card's total
    // directly.
    std::size_t& held = chunk_bytes[card];
    held += e.chunk_bytes;
    rows.push_back(std::move(e));
    // Trimmed in steps of half the cap, the oldest chunks of the card first:
    // each step moves the list once.
    if (held <= kChunkTextCap + kChunkTextCap / 2) return;
    // Stops removing as soon as the total is back within the cap. With a cap of 100 and chunks of
    // 40, the totals 80 and 120 pass; at 160 the two oldest go (120, then 80) and two remain.
    std::erase_if(rows, [&](const Entry& r) {
        if (held <= kChunkTextCap || r.chunk_bytes == 0 || r.row.pid.value_or("") != card) return false;
        held -= r.chunk_bytes;
        return true;
    });
}

// Keeps a card's total true when remove_if erases an entry; the trim in add does its own
// subtraction. The min stops the unsigned total from wrapping, and a card at 0 leaves the map so
// that finished cards do not pile up.
void ChatItemCache::List::forget(const Entry& e) {
    if (e.chunk_bytes == 0) return;
    const auto it = chunk_bytes.find(e.row.pid.value_or(""));
    if (it == chunk_bytes.end()) return;
    it->second -= std::min(it->second, e.chunk_bytes);
    if (it->second == 0) chunk_bytes.erase(it);
}

void ChatItemCache::push(const std::string& chat_id, Model row, std::string context_text) {
    // The list is fetched before its mutex is taken, so it can die in between, and an item pushed
    // into a dead list would be lost. The flag and the removal from the map happen under that same
    // mutex, so the next turn gets another list.
    for (;;) {
        auto list = lists_.get_or_insert(chat_id, [] { return std::make_shared<List>(); });
        std::lock_guard lock(list->mu);
        if (list->dead) continue;  // emptied and removed meanwhile
        // Moved from only once the list is known to be alive, so a repeated turn still has the row
        // intact.
        list->add({std::move(row), std::move(context_text)});
        return;
    }
}

std::optional<std::vector<ChatItemCache::Model>> ChatItemCache::get(const std::string& chat_id) const {
    auto list = lists_.get(chat_id);
    if (!list) return std::nullopt;
    std::lock_guard lock((*list)->mu);
    if ((*list)->dead) return std::nullopt;
    std::vector<Model> out;
    out.reserve((*list)->rows.size());
    // Copies are made under the mutex. Reading also parses contexts still held as text, so it
    // changes the entries.
    for (auto& e : (*list)->rows) out.push_back(e.read());
    return out;
}

void ChatItemCache::remove_ids(const std::string& chat_id, const std::set<std::string, std::less<>>& ids) {
    remove_if(chat_id, [&](const Model& row) { return ids.contains(row.id); });
}

// The predicate runs under the list's mutex and sees the row as it lies in the cache, where the
// context may not be parsed yet. It should decide by fields such as id or type.
void ChatItemCache::remove_if(const std::string& chat_id, const std::function<bool(const Model&)>& drop) {
    auto list = lists_.get(chat_id);
    if (!list) return;
    std::lock_guard lock((*list)->mu);
    auto& rows = (*list)->rows;
    std::erase_if(rows, [&](const Entry& e) {
        if (!drop(e.row)) return false;
        (*list)->forget(e);
        return true;
    });
    // Tested and removed under the list's lock: a push waiting for it sees
    // the list dead and starts a fresh one.
    if (rows.empty() && !(*list)->dead) {
        (*list)->dead = true;
        lists_.remove(chat_id);
    }
}

// Marks the list dead without clearing its rows, which are freed with the last holder of the list.
// A push that was waiting for the mutex starts a fresh list.
void ChatItemCache::drop(const std::string& chat_id) {
    auto list = lists_.get(chat_id);
    if (!list) return;
    std::lock_guard lock((*list)->mu);
    if ((*list)->dead) return;
    (*list)->dead = true;
    lists_.remove(chat_id);
}

// Hands out the cached rows themselves with their contexts parsed, so f can change them in place,
// as save_question does.
void ChatItemCache::for_rows(const std::string& chat_id, const std::function<void(Model&)>& f) {
    auto list = lists_.get(chat_id);
    if (!list) return;
    std::lock_guard lock((*list)->mu);
    for (auto& e : (*list)->rows) f(e.read());
}

// ---- service

namespace {
constexpr std::int16_t kQuestionType = 77;
}  // namespace

void AiChatItemService::push_item_2_cache(const std::string& chat_id, Model row, std::string context_text) const {
    const bool question = row.type == kQuestionType;
    cache_->push(chat_id, std::move(row), std::move(context_text));
    // Marked after the item is in the cache. In the other order decline_pending_questions could
    // see the mark, read the chat without the question and erase the mark, and the question would
    // later be passed over.
    if (question) mark_question(chat_id);
}

// A count rather than a flag, so that decline_pending_questions can tell whether another question
// was written while it was reading.
void AiChatItemService::mark_question(const std::string& chat_id) const {
    std::lock_guard lock(questions_->mu);
    ++questions_->writes[chat_id];
}

// Type and chat id are taken first because the row is moved into the write. The mark follows the
// write, and a write that throws leaves none.
AiChatItemService::Task<AiChatItemService::Row> AiChatItemService::write_marking(Model row, bool insert) const {
    const bool question = row.type == kQuestionType;
    const std::string chat_id = row.chat_id;
    std::optional<Row> written;
    if (insert) {
        written.emplace(co_await BaseService::insert(std::move(row)));
    } else {
        written.emplace(co_await BaseService::update(std::move(row)));
    }
    if (question) mark_question(chat_id);
    co_return std::move(*written);
}

AiChatItemService::Task<AiChatItemService::Row> AiChatItemService::insert(Model row) const {
    co_return co_await write_marking(std::move(row), true);
}

AiChatItemService::Task<std::vector<AiChatItemService::Row>> AiChatItemService::insert_batch(
    std::vector<Model> rows) const {
    // Gathered before the rows are moved away. A chat with two questions is listed twice and its
    // count rises by two, which still reads as marked.
    std::vector<std::string> chats;
    for (const auto& r : rows) {
        if (r.type == kQuestionType) chats.push_back(r.chat_id);
    }
    auto written = co_await BaseService::insert_batch(std::move(rows));
    for (const auto& chat_id : chats) mark_question(chat_id);
    co_return written;
}

AiChatItemService::Task<AiChatItemService::Row> AiChatItemService::update(Model row) const {
    co_return co_await write_marking(std::move(row), false);
}

std::optional<std::vector<AiChatItemService::Model>> AiChatItemService::get_item_cache(const std::string& chat_id) const {
    return cache_->get(chat_id);
}

void AiChatItemService::remove_ids_from_cache(const std::string& chat_id, const IdSet& ids) const {
    cache_->remove_ids(chat_id, ids);
}

void AiChatItemService::remove_transient_from_cache(const std::string& chat_id) const {
    // Stored kinds that are still waiting for their write stay cached; kinds that are not stored
    // end here.
    cache_->remove_if(chat_id, [](const Model& row) { return !RespEventAgent::is_stored(row.type); });
}

void AiChatItemService::drop_item_cache(const std::string& chat_id) const { cache_->drop(chat_id); }

void AiChatItemService::persist(std::string chat_id, Model row, std::string context_text,
                                std::function<bool()> dropped) const {
    row.chat_id = std::move(chat_id);
    {
        // Finding draining false and setting it happen under one lock, so at most one worker runs.
        // Other callers just leave their rows in the queue for it.
        std::lock_guard lock(writes_->mu);
        writes_->queued.push_back({std::move(row), std::move(context_text), std::move(dropped)});
        if (writes_->draining) return;
        writes_->draining = true;
    }
    // Holds shared pointers instead of this, so the worker can finish even if the service is gone.
    auto spawn = [writes = writes_, dao = dao(), cache = cache_] {
        boost::asio::co_spawn(runtime::io(), drain(writes, dao, cache), boost::asio::detached);
    };
    // On a serving thread the worker is woken once that thread has run what
    // it has in hand: a round's first row leaves its model request first.
    if (auto here = runtime::serving_here()) {
        boost::asio::post(*here, std::move(spawn));
    } else {
        spawn();
    }
}

AiChatItemService::Task<void> AiChatItemService::drain(std::shared_ptr<Writes> writes,
                                                       std::shared_ptr<AiChatItemDao> dao,
                                                       std::shared_ptr<ChatItemCache> cache) {
    for (;;) {
        {
            // The empty test and the reset of draining share one lock. Otherwise a row queued
            // between them would rely on a worker about to end and would wait until the next
            // persist.
            std::lock_guard lock(writes->mu);
            if (writes->queued.empty()) {
                writes->draining = false;
                co_return;
            }
        }
        co_await write_queued(*writes, *dao, *cache, {});
    }
}

// Writes the waiting rows along with the caller's step. Only the step's own error is thrown; a
// failed row is logged and kept for take_write_failure.
AiChatItemService::Task<void> AiChatItemService::write_with_queued(dao_unit::Step step) const {
    std::vector<dao_unit::Step> steps;
    steps.push_back(std::move(step));
    auto errors = co_await write_queued(*writes_, *dao(), *cache_, steps);
    if (errors.front()) std::rethrow_exception(errors.front());
}

// Gives back the errors of the steps instead of throwing them, and puts the given rows ahead of
// the queued ones.
AiChatItemService::Task<std::vector<std::exception_ptr>> AiChatItemService::write_with_queued(
    std::vector<dao_unit::Step> steps, std::vector<AiChatItemDao::TextRow> rows) const {
    co_return co_await write_queued(*writes_, *dao(), *cache_, steps, std::move(rows));
}

AiChatItemService::Task<std::vector<std::exception_ptr>> AiChatItemService::write_queued(
    Writes& writes, AiChatItemDao& dao, ChatItemCache& cache, std::span<const dao_unit::Step> along,
    std::vector<AiChatItemDao::TextRow> rows) {
    std::vector<AiChatItemDao::TextRow> batch = std::move(rows);
    {
        // The queue is emptied under the mutex, so a row lands in one batch even when the worker
        // and write_with_queued run at the same time.
        std::lock_guard lock(writes.mu);
        if (batch.empty()) {
            batch.swap(writes.queued);
        } else {
            for (auto& r : writes.queued) batch.push_back(std::move(r));
            writes.queued.clear();
        }
    }
    // The batch is moved into the DAO, so the ids are kept here to match its results by position.
    std::vector<std::pair<std::string, std::string>> keys;  // chat id, item id
    keys.reserve(batch.size());
    for (const auto& r : batch) keys.emplace_back(r.row.chat_id, r.row.id);
    AiChatItemDao::Written written;
    std::optional<std::string> failed;
    try {
        written = co_await dao.insert_texts(std::move(batch), along);
    } catch (const std::exception& e) {
        failed = loggable(e);
        // An exception from the whole call counts as the failure of each row and each step in it.
        written.along_errors.assign(along.size(), std::current_exception());
    }
    std::map<std::string, IdSet> stored;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto& [chat_id, item_id] = keys[i];
        // The per-row errors are read only when the call returned, and need one slot per row in
        // the order of the batch.
        const auto& error = failed ? failed : written.errors[i];
        if (!error) {
            stored[chat_id].insert(item_id);
            continue;
        }
        spdlog::warn("[ai] 保存ai_chat_item 失败: chat_id=[{}] item_id=[{}] error={}", chat_id, item_id, *error);
        std::lock_guard lock(writes.mu);
        // Keeps the first error of a chat until take_write_failure fetches it; later ones are only
        // logged.
        writes.failed.try_emplace(chat_id, *error);
    }
    // Done after the write has returned, so an item does not vanish from both places meanwhile.
    // Failed items are not in stored and stay cached, where select_by_chat_id still finds them.
    for (const auto& [chat_id, ids] : stored) cache.remove_ids(chat_id, ids);
    co_return std::move(written.along_errors);
}

// Extracting takes the error out under the lock, so one failure is reported once.
std::optional<std::string> AiChatItemService::take_write_failure(const std::string& chat_id) const {
    std::lock_guard lock(writes_->mu);
    auto node = writes_->failed.extract(chat_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

namespace {

// Oldest first. The sort runs on extracted timestamps and the handles are moved into place
// afterwards; items of equal time keep their order.
void sort_by_time(std::vector<Shared<entity::ai_chat_item::Model>>& rows) {
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(rows[i].read()->timestamp, i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Shared<entity::ai_chat_item::Model>> out;
    out.reserve(rows.size());
    for (const auto& [_, i] : keys) out.push_back(std::move(rows[i]));
    rows = std::move(out);
}

}  // namespace

AiChatItemService::Task<std::vector<AiChatItemService::Row>> AiChatItemService::select_by_chat_id(
    std::string chat_id) const {
    // The cache first: an item stored and dropped from the cache between the
    // two reads is then in the table's answer, never in neither.
    auto cached = cache_->get(chat_id);
    auto rows = co_await dao()->find_by_chat_id(chat_id);
    sort_by_time(rows);
    if (!cached) co_return rows;
    IdSet seen;
    for (const auto& r : rows) seen.insert(r.read()->id);
    for (auto& m : *cached) {
        // The table's version wins when both have an id, and items found only in the cache follow
        // the stored ones. Stored a, b and cached b, c give a, b, c.
        if (seen.insert(m.id).second) rows.emplace_back(std::move(m));
    }
    co_return rows;
}

AiChatItemService::Task<std::vector<AiChatItemService::Row>> AiChatItemService::find_all() const {
    auto rows = co_await dao()->find_all();
    sort_by_time(rows);
    co_return rows;
}

AiChatItemService::Task<std::uint64_t> AiChatItemService::delete_by_ids(std::string chat_id,
                                                                       std::vector<std::string> ids) const {
    cache_->remove_ids(chat_id, IdSet(ids.begin(), ids.end()));
    co_return co_await dao()->delete_by_ids(std::move(ids));
}

AiChatItemService::Task<void> AiChatItemService::save_question(Model row, RespAgentQuestion question) const {
    nlohmann::json value = std::move(json::to_value(question).raw());
    row.context = value;
    // The question may be cached, stored or both. The cached copy is changed as well, so a read
    // that comes before the item leaves the cache shows the new state; without a match nothing
    // changes there.
    cache_->for_rows(row.chat_id, [&](Model& cached) {
        if (cached.id == row.id) cached.context = value;
    });
    const std::string chat_id = row.chat_id;
    co_await dao()->update(std::move(row));
    // A question that has a state needs no later look, so only one still open marks its chat.
    if (!question.state) mark_question(chat_id);
}

namespace {

RespAgentQuestion decode_question(const entity::ai_chat_item::Model& item) {
    return json::from_value<RespAgentQuestion>(json::Value(item.context));
}

}  // namespace

AiChatItemService::Task<std::optional<std::pair<AiChatItemService::Row, RespAgentQuestion>>>
AiChatItemService::find_question(std::string chat_id, std::string call_id) const {
    // Reading table and cache together also finds a question whose row has not been written yet.
    auto items = co_await select_by_chat_id(std::move(chat_id));
    for (auto& item : items) {
        auto copy = *item.read();
        if (copy.type != 77) continue;
        auto question = decode_question(copy);
        if (question.call_id == call_id) co_return std::make_pair(item, std::move(question));
    }
    co_return std::nullopt;
}

AiChatItemService::Task<std::vector<AiChatItemService::Declined>> AiChatItemService::decline_pending_questions(
    std::string chat_id) const {
    std::optional<std::uint64_t> seen;
    {
        std::lock_guard lock(questions_->mu);
        const auto it = questions_->writes.find(chat_id);
        if (it != questions_->writes.end()) {
            seen = it->second;
        } else if (questions_->known) {
            // With the marks known to be complete, a chat without one has no open question and
            // needs no read. Until settle_interrupted has set known, a missing mark proves nothing
            // and the chat is read.
            co_return std::vector<Declined>{};
        }
    }
    const std::string chat = chat_id;
    auto items = co_await select_by_chat_id(std::move(chat_id));
    std::vector<Declined> declined;
    for (auto& item : items) {
        auto copy = *item.read();
        if (copy.type != 77) continue;
        auto question = decode_question(copy);
        if (question.state) continue;
        // Saved one at a time; if a save throws, the mark is still there and the next call reads
        // the chat again.
        question.state = "declined";
        auto pid = copy.pid;
        co_await save_question(std::move(copy), question);
        declined.push_back({std::move(question), std::move(pid)});
    }
    if (seen) {
        std::lock_guard lock(questions_->mu);
        const auto it = questions_->writes.find(chat);
        // If the count was 1 at the start and a question arrived during the read, it is now 2 and
        // the mark stays for the next call. An unchanged count means the open questions found have
        // been dealt with.
        if (it != questions_->writes.end() && it->second == *seen) questions_->writes.erase(it);
    }
    co_return declined;
}

AiChatItemService::Task<std::vector<std::string>> AiChatItemService::search_chat_ids(std::string q) const {
    co_return co_await dao()->find_chat_ids_by_keyword(std::move(q));
}

// ---- repair of interrupted items

namespace {

// Gives a pointer into the context itself, valid while that context is unchanged. A context that
// is no object, a missing key and a value that is no string all give null, so callers can pass
// over such rows.
const std::string* text_key(const nlohmann::json& context, const char* key) {
    if (!context.is_object()) return nullptr;
    auto it = context.find(key);
    if (it == context.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

AiChatItemService::Task<void> AiChatItemService::start() { co_await settle_interrupted(); }

AiChatItemService::Task<void> AiChatItemService::settle_interrupted() const {
    std::vector<Row> handles;
    std::optional<std::string> failed;
    try {
        handles = co_await dao()->find_all();
    } catch (const std::exception& e) {
        failed = loggable(e);
    }
    if (failed) {
        spdlog::warn("[ai] 收尾上次中断的记录失败: {}", *failed);
        // Leaves known unset, so decline_pending_questions goes on reading chats that have no
        // mark.
        co_return;
    }
    // Copied out of the shared handles because calls and rounds below keep pointers into this
    // vector. It must not grow or be reordered once the matching starts.
    std::vector<Model> rows;
    rows.reserve(handles.size());
    for (const auto& h : handles) rows.push_back(*h.read());
    handles.clear();
    {
        // The open questions the last process left: their chats are read at their next round.
        std::lock_guard lock(questions_->mu);
        for (const auto& r : rows) {
            // A state that is missing or null counts as open.
            if (r.type == kQuestionType && !text_key(r.context, "state")) ++questions_->writes[r.chat_id];
        }
        questions_->known = true;
    }
    // The matching below is a single pass that needs openers before their closers.
    std::stable_sort(rows.begin(), rows.end(), [](const Model& a, const Model& b) { return a.timestamp < b.timestamp; });

    // Calls: a 68 opens, a later 69 of the same call id closes.
    std::vector<const Model*> calls;
    for (const auto& r : rows) {
        const auto* call_id = text_key(r.context, "callId");
        if (!call_id) continue;
        if (r.type == 68) {
            calls.push_back(&r);
        } else if (r.type == 69) {
            // Calls X and Y followed by a result for X leave Y open. Entries in calls passed the
            // callId test above, so the inner lookup is not null.
            std::erase_if(calls, [&](const Model* c) { return *text_key(c->context, "callId") == *call_id; });
        }
    }
    for (const auto* c : calls) {
        const auto& call_id = *text_key(c->context, "callId");
        Model closing;
        closing.id = id_factory::uuid();
        closing.chat_id = c->chat_id;
        closing.pid = c->pid;
        // One past the call's own time, so that a read in time order puts it behind its opener.
        // The stored closing row also keeps the next start from closing the same call again.
        closing.timestamp = c->timestamp + 1;
        closing.type = 69;
        auto tool = c->context.find("toolId");
        closing.context = {{"callId", call_id},
                           {"interrupted", true},
                           {"result", "exit_code=interrupted"},
                           {"toolId", tool != c->context.end() ? *tool : nlohmann::json(nullptr)}};
        std::optional<std::string> err;
        // A failed insert is logged and the loop goes on; that call stays open in the table and is
        // found again at the next start.
        try {
            co_await dao()->insert(std::move(closing));
        } catch (const std::exception& e) {
            err = loggable(e);
        }
        if (err) spdlog::warn("[ai] 收尾中断的工具调用失败 chat_id={} call_id={} error={}", c->chat_id, call_id, *err);
    }

    // Rounds: a 65 opens, a 61 or 63 of the same request closes, anything
    // else of the request moves its last activity.
    struct Round {
        const Model* opener;
        std::string req_id;
        std::int64_t last;
    };
    std::vector<Round> rounds;
    for (const auto& r : rows) {
        const auto* req_id = text_key(r.context, "reqId");
        if (!req_id) continue;
        if (r.type == 61 || r.type == 63) {
            std::erase_if(rounds, [&](const Round& o) { return o.req_id == *req_id; });
        } else if (r.type == 65) {
            // A round's last activity begins at its opener, so a round with no further items
            // closes right after it.
            rounds.push_back({&r, *req_id, r.timestamp});
        } else {
            for (auto& o : rounds) {
                if (o.req_id == *req_id) o.last = std::max(o.last, r.timestamp);
            }
        }
    }
    for (const auto& o : rounds) {
        Model closing;
        closing.id = id_factory::uuid();
        closing.chat_id = o.opener->chat_id;
        // With the opener at 100 and a later item of the same request at 140, last is 140 and the
        // closing row gets 141, behind the round's own activity.
        closing.timestamp = o.last + 1;
        closing.type = 61;
        closing.context = {{"interrupted", true}, {"reqId", o.req_id}};
        // Copied only when the opener has it, so the closing row names the same parent request.
        if (auto p = o.opener->context.find("parentReqId"); p != o.opener->context.end()) {
            closing.context["parentReqId"] = *p;
        }
        std::optional<std::string> err;
        try {
            co_await dao()->insert(std::move(closing));
        } catch (const std::exception& e) {
            err = loggable(e);
        }
        if (err) spdlog::warn("[ai] 收尾中断的对话轮次失败 chat_id={} req_id={} error={}", o.opener->chat_id, o.req_id, *err);
    }
    // Counts what was found open, including entries whose closing row could not be stored.
    if (!calls.empty() || !rounds.empty()) {
        spdlog::info("[ai] 收尾上次中断的工具调用 {} 条, 对话轮次 {} 轮", calls.size(), rounds.size());
    }
}

VELMORA_SERVICE_COMPONENT(AiChatItemService, AiChatItemDao);

}  // namespace velmora
