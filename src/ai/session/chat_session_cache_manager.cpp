/*
 * Tracks running requests and lets late writes for a deleted chat be left out. insert() puts a
 * request's entry in `chats`, its claim in `holds` and its id in the per-chat list; remove()
 * undoes all three, and look-ups by chat go from the list back to `chats`. Claims and deletions
 * meet in one DeletedChatMarks, which the manager and its claims share. A deletion calls
 * mark_deleting() first and then either finish_deleting() or unmark_deleting(). Tool cancel tokens
 * live in the request's entry or, for calls that may outlast it, in a process-wide store.
 */
#include "ai/session/chat_session_cache_manager.hpp"

#include "ai/session/round_gate.hpp"
#include "ai/session/tool_cancel.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "ai/derived/derived_store.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/system/app_registry.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"

namespace velmora {

namespace {

// Per chat with a claim or a mark: how many claims, how many deletions run.
struct DeletedChatMarks {
    struct Record {
        std::size_t holds = 0;
        // A count, not a flag, so that deletions of one chat may overlap: with two running, one
        // that fails lowers it to 1 and the chat stays marked for the other.
        std::size_t deletions = 0;
        bool deleted = false;  // a deletion finished
        bool marked() const { return deletions > 0 || deleted; }
    };
    std::mutex mu;
    // Guarded by `mu`. Holds a record only while the chat has a claim or a running deletion, so it
    // does not grow with the number of chats ever deleted.
    std::unordered_map<std::string, Record> chats;
    // Changed under `mu`, read without it: every streamed event asks, and
    // there is mostly no mark at all.
    std::atomic<std::size_t> marked{0};

    // `change` on the chat's record; a record with no claim and no running
    // deletion goes, and with it a deleted chat's mark.
    bool is_marked(const std::string& chat_id) {
        // Zero settles the answer for every chat without the lock. Once any chat is marked, a
        // question about any other chat takes the lock too.
        if (marked.load() == 0) return false;
        std::lock_guard lock(mu);
        // find() and not operator[], so that asking about a chat leaves no empty record behind.
        auto it = chats.find(chat_id);
        return it != chats.end() && it->second.marked();
    }

    // The one place where records are made, changed and dropped, so the count in `marked` stays in
    // step with them. Example: a claim makes holds 1; mark_deleting() makes deletions 1 and
    // `marked` 1; finish_deleting() makes deletions 0 with `deleted` set, and the record stays for
    // the claim; releasing the claim makes holds 0, the record goes and `marked` is 0 again.
    // `change` runs under `mu`, so it must not call back into this object.
    template <class F>
    void update(const std::string& chat_id, F&& change) {
        std::optional<std::size_t> dropped;
        {
            std::lock_guard lock(mu);
            auto it = chats.try_emplace(chat_id).first;
            const bool before = it->second.marked();
            change(it->second);
            const bool gone = it->second.holds == 0 && it->second.deletions == 0;
            // Worked out before the erase below, which invalidates `it`. A record about to go
            // counts as unmarked even when `deleted` is set.
            const bool after = !gone && it->second.marked();
            if (gone) chats.erase(it);
            // `marked` counts chats, not deletions, so it moves only when this chat goes from
            // marked to unmarked or back. A second deletion of a marked chat leaves it alone.
            if (before && !after) dropped = --marked;
            if (!before && after) ++marked;
        }
        // Logged after the lock is released, with the count taken under it, so that writing the
        // log does not hold up other threads.
        if (dropped) spdlog::info("[ai] 已删除对话的标记已清除 chat_id={} 剩余标记={}", chat_id, *dropped);
    }
};

}  // namespace

// One counted claim, shared by the copies of a ChatHold; the last copy to go runs the destructor.
// It owns a share of the marks, so it may outlive the manager that gave it. Not copyable, because
// each Claim object lowers `holds` once and a copy would lower it twice for one rise.
struct ChatHold::Claim {
    std::shared_ptr<DeletedChatMarks> marks;
    std::string chat_id;
    Claim(std::shared_ptr<DeletedChatMarks> m, std::string id) : marks(std::move(m)), chat_id(std::move(id)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        // May erase the record and with it a finished deletion's mark. It takes `mu`, so a claim
        // must not be let go while that mutex is held.
        marks->update(chat_id, [](DeletedChatMarks::Record& r) { --r.holds; });
    }
};

bool ChatHold::chat_deleted() const { return claim_ && claim_->marks->is_marked(claim_->chat_id); }

// The write closure asks for the mark when it runs, not when the step is built, and tells the
// after-commit closure through a shared flag. `hold` moves into the write closure, so the claim
// lasts at least as long as that closure. With an empty hold the write is never left out.
dao_unit::Step unless_deleted(ChatHold hold, dao_unit::Step step) {
    auto left_out = std::make_shared<bool>(false);
    return {std::move(step.lock),
            [hold = std::move(hold), left_out, write = std::move(step.write)](db::Connection& c) {
                *left_out = hold.chat_deleted();
                if (!*left_out) write(c);
            },
            [left_out, after = std::move(step.after_commit)] {
                if (!*left_out) after();
            },
            step.bulk};
}

// Everything the manager changes sits behind one pointer, which is why its const methods can still
// record tokens and take claims.
struct ChatSessionCacheManager::State {
    std::shared_ptr<DeletedChatMarks> marks = std::make_shared<DeletedChatMarks>();
    dao::ShardedMap<EntryPtr> chats;
    // The claim of each registered request on its chat.
    dao::ShardedMap<ChatHold> holds;
    // By chat id, not request id. remove() leaves it alone, so the last measured size is still
    // there between the rounds of a chat.
    dao::ShardedMap<std::uint64_t> context_tokens;
    // The requests registered for each chat: a look-up by chat reads its
    // list, where it walked every shard of `chats` (a message's opening asks).
    mutable std::mutex by_chat_mu;
    // Guarded by `by_chat_mu`. Only an index: the entry in `chats` decides whether a listed id
    // counts.
    std::unordered_map<std::string, std::vector<std::string>> by_chat;

    void list(const std::string& chat_id, const std::string& req_id) {
        std::lock_guard lock(by_chat_mu);
        // Two registrations of one id at once list it once.
        auto& ids = by_chat[chat_id];
        if (std::find(ids.begin(), ids.end(), req_id) == ids.end()) ids.push_back(req_id);
    }
    void unlist(const std::string& chat_id, const std::string& req_id) {
        std::lock_guard lock(by_chat_mu);
        auto it = by_chat.find(chat_id);
        if (it == by_chat.end()) return;
        std::erase(it->second, req_id);
        // An emptied list goes at once, so the map has keys only for chats with registered
        // requests.
        if (it->second.empty()) by_chat.erase(it);
    }
    // The chat's registered requests with their entries.
    std::vector<std::pair<std::string, EntryPtr>> of_chat(const std::string& chat_id) const {
        // The ids are copied under the lock and their entries fetched after it, so `by_chat_mu` is
        // not held while `chats` is read. The price is that the copy may be stale, which the check
        // on each entry makes up for.
        std::vector<std::string> ids;
        {
            std::lock_guard lock(by_chat_mu);
            if (auto it = by_chat.find(chat_id); it != by_chat.end()) ids = it->second;
        }
        std::vector<std::pair<std::string, EntryPtr>> out;
        for (auto& id : ids) {
            // Removed, or registered again elsewhere, since the list was read.
            auto e = chats.get(id);
            // Example: an id listed for chat A and registered again for chat B after the copy now
            // has an entry whose chat is B, so it is skipped here.
            if (e && (*e)->chat_id() == chat_id) out.emplace_back(std::move(id), std::move(*e));
        }
        return out;
    }
};

namespace {

Error unknown_req(const std::string& req_id) { return Error(fmt::format("unknown req_id: {}", req_id)); }

// Made twice for every call of a loop: joined by hand, not formatted.
std::string call_key(const std::string& req_id, const std::string& run_id, const std::string& call_id) {
    std::string key;
    // The 2 is for the two separators. They keep the parts apart: without them, request "ab" with
    // run "c" and request "a" with run "bc" would give the same key.
    key.reserve(req_id.size() + run_id.size() + call_id.size() + 2);
    key += req_id;
    key += '\x1f';
    key += run_id;
    key += '\x1f';
    key += call_id;
    return key;
}

// Tokens of calls made on behalf of a request that may have ended (a loop's
// calls). Their call ids are fresh, so one store serves every manager.
dao::ShardedMap<CancellationToken>& outliving() {
    // A function-local static is built on first use, and C++ makes that initialization
    // thread-safe.
    static dao::ShardedMap<CancellationToken> store;
    return store;
}

}  // namespace

// A null `derived` is replaced here, so render_materials() can use the pointer without a check.
ChatSessionCacheManager::ChatSessionCacheManager(std::shared_ptr<const DerivedStore> derived)
    : state_(std::make_shared<State>()), derived_(derived ? std::move(derived) : std::make_shared<DerivedStore>()) {}

// `entry` must not be null: its chat id is read first, before the entry is moved into the map.
void ChatSessionCacheManager::insert(std::string req_id, EntryPtr entry) {
    const std::string chat_id = entry->chat_id();
    // The new claim is counted before the put replaces an old one. Registering an id again for the
    // same chat therefore never takes `holds` down to 0 in between, which would drop the mark of a
    // deleted chat.
    state_->holds.put(req_id, hold(chat_id));
    // An id registered again leaves the list of the chat it had.
    if (auto before = get(req_id)) state_->unlist(before->chat_id(), req_id);
    state_->chats.put(req_id, std::move(entry));
    state_->list(chat_id, req_id);
}

void ChatSessionCacheManager::remove(const std::string& req_id) {
    // Fetched before the removal, because the chat id needed for the list is known only from the
    // entry.
    auto entry = get(req_id);
    state_->chats.remove(req_id);
    // This may be the chat's last claim; if its deletion has finished, the mark goes here.
    state_->holds.remove(req_id);
    if (entry) state_->unlist(entry->chat_id(), req_id);
}

ChatSessionCacheManager::EntryPtr ChatSessionCacheManager::get(const std::string& req_id) const {
    auto e = state_->chats.get(req_id);
    return e ? *e : nullptr;
}

std::optional<std::string> ChatSessionCacheManager::chat_id(const std::string& req_id) const {
    if (auto e = get(req_id)) return e->chat_id();
    return std::nullopt;
}

std::shared_ptr<RoundGate> ChatSessionCacheManager::shut_gate(const std::string& req_id) const {
    auto e = get(req_id);
    if (!e || !e->gate() || e->gate()->open()) return nullptr;
    return e->gate();
}

std::optional<std::string> ChatSessionCacheManager::get_req_id_by_chat_id(const std::string& chat_id) const {
    // A nested request (a sub-agent) runs under its round or in the
    // background: either way it is no round of the chat.
    for (auto& [req_id, e] : state_->of_chat(chat_id)) {
        // of_chat() returned a list of its own, so the id can be moved out of it.
        if (!e->parent_req_id()) return std::move(req_id);
    }
    return std::nullopt;
}

std::vector<std::string> ChatSessionCacheManager::req_ids_by_chat_id(const std::string& chat_id) const {
    std::vector<std::string> out;
    for (auto& [req_id, e] : state_->of_chat(chat_id)) out.push_back(std::move(req_id));
    return out;
}

std::vector<std::string> ChatSessionCacheManager::req_ids() const {
    std::vector<std::string> out;
    state_->chats.for_each([&](const std::string& req_id, const EntryPtr&) { out.push_back(req_id); });
    return out;
}

std::size_t ChatSessionCacheManager::size() const { return state_->chats.size(); }

bool ChatSessionCacheManager::is_deleting(const std::string& chat_id) const {
    return state_->marks->is_marked(chat_id);
}

ChatHold ChatSessionCacheManager::hold(const std::string& chat_id) const {
    // Counted here and not in Claim's constructor; the Claim made on the next line is what lowers
    // it again.
    state_->marks->update(chat_id, [](DeletedChatMarks::Record& r) { ++r.holds; });
    return ChatHold(std::make_shared<ChatHold::Claim>(state_->marks, chat_id));
}

void ChatSessionCacheManager::mark_deleting(const std::string& chat_id) {
    // Call this before the deletion starts to remove data, so that a write that runs later finds
    // the mark.
    state_->marks->update(chat_id, [](DeletedChatMarks::Record& r) { ++r.deletions; });
}

// Needs a mark_deleting() before it, as does unmark_deleting(): the count is unsigned and would
// wrap below 0. Both changes happen in one update(), so no reader sees the chat unmarked between
// them.
void ChatSessionCacheManager::finish_deleting(const std::string& chat_id) {
    state_->marks->update(chat_id, [](DeletedChatMarks::Record& r) {
        --r.deletions;
        r.deleted = true;
    });
}

// Leaves `deleted` as it is, so a chat that an earlier deletion finished with stays marked while
// claims last.
void ChatSessionCacheManager::unmark_deleting(const std::string& chat_id) {
    state_->marks->update(chat_id, [](DeletedChatMarks::Record& r) { --r.deletions; });
}


void ChatSessionCacheManager::cancel(const std::string& req_id) const {
    auto e = get(req_id);
    if (!e) throw unknown_req(req_id);
    // Walks the runs and then the calls of each run, and only in the request's own entry; tokens
    // in outliving() are not visited.
    e->tool_cancels.for_each([](const std::string&, const std::shared_ptr<ChatSessionCacheEntry::CancelMap>& calls) {
        calls->for_each([](const std::string&, const CancellationToken& t) { t.cancel(); });
    });
    e->cancel_token.cancel();
}

std::uint8_t ChatSessionCacheManager::confirm_mode(const std::string& req_id) const {
    if (auto e = get(req_id)) return static_cast<std::uint8_t>(e->confirm_mode().get());
    return 3;
}

std::optional<ConfirmModeWatch::Receiver> ChatSessionCacheManager::watch_confirm_mode(const std::string& req_id) const {
    if (auto e = get(req_id)) return e->confirm_mode().subscribe();
    return std::nullopt;
}

std::vector<std::string> ChatSessionCacheManager::set_confirm_mode(const std::string& chat_id, ConfirmMode mode) const {
    std::vector<std::string> changed;
    for (auto& [req_id, e] : state_->of_chat(chat_id)) {
        // A nested request keeps the mode it was opened with.
        if (e->parent_req_id()) continue;
        if (e->confirm_mode().send_if_changed(mode)) changed.push_back(std::move(req_id));
    }
    return changed;
}

// The plain getters and setters from here on do not fail for a request that is not registered:
// getters give an empty value and setters drop what they are given. Work that reports after
// remove() therefore needs no check. Methods that must hand back or store something new for a call
// throw instead.
std::string ChatSessionCacheManager::summary(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->summary() : std::string();
}
void ChatSessionCacheManager::set_summary(const std::string& req_id, std::string text) const {
    if (auto e = get(req_id)) e->set_summary(std::move(text));
}
std::vector<entity::ai_chat_memory::MemoryTurn> ChatSessionCacheManager::turns(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->turns() : std::vector<entity::ai_chat_memory::MemoryTurn>{};
}
void ChatSessionCacheManager::set_turns(const std::string& req_id,
                                        std::vector<entity::ai_chat_memory::MemoryTurn> turns) const {
    if (auto e = get(req_id)) e->set_turns(std::move(turns));
}
std::optional<entity::ai_chat_memory::ChatScene> ChatSessionCacheManager::scene(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->scene() : std::nullopt;
}
void ChatSessionCacheManager::set_scene(const std::string& req_id, entity::ai_chat_memory::ChatScene scene) const {
    if (auto e = get(req_id)) e->set_scene(std::move(scene));
}
std::optional<std::string> ChatSessionCacheManager::todo_snapshot(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->todo_snapshot() : std::nullopt;
}
void ChatSessionCacheManager::set_todo_snapshot(const std::string& req_id, std::string text) const {
    if (auto e = get(req_id)) e->set_todo_snapshot(std::move(text));
}
std::optional<std::string> ChatSessionCacheManager::parent_req_id(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->parent_req_id() : std::nullopt;
}
std::vector<std::pair<std::string, std::string>> ChatSessionCacheManager::agents_docs(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->agents_docs() : std::vector<std::pair<std::string, std::string>>{};
}
void ChatSessionCacheManager::add_agents_doc(const std::string& req_id, std::string path, std::string text) const {
    if (auto e = get(req_id)) e->add_agents_doc(std::move(path), std::move(text));
}
std::vector<std::string> ChatSessionCacheManager::changed_paths(const std::string& req_id) const {
    auto e = get(req_id);
    return e ? e->changed_paths() : std::vector<std::string>{};
}
void ChatSessionCacheManager::add_changed_path(const std::string& req_id, std::string path) const {
    if (auto e = get(req_id)) e->add_changed_path(std::move(path));
}
void ChatSessionCacheManager::set_addon_messages(const std::string& req_id,
                                                 std::vector<kiln_core::Message> messages) const {
    if (auto e = get(req_id)) e->set_addon_messages(std::move(messages));
}
// Goes by chat id straight to the derived store, so it works with no request running.
std::optional<std::string> ChatSessionCacheManager::render_materials(const std::string& chat_id) const {
    return derived_->render_materials(chat_id);
}

void ChatSessionCacheManager::set_tool_id(const std::string& req_id, const std::string& call_id,
                                          std::string tool_id) const {
    if (auto e = get(req_id)) e->tool_ids.put(call_id, std::move(tool_id));
}
std::optional<std::string> ChatSessionCacheManager::get_tool_id(const std::string& req_id,
                                                               const std::string& call_id) const {
    auto e = get(req_id);
    return e ? e->tool_ids.get(call_id) : std::nullopt;
}
std::string ChatSessionCacheManager::ensure_tool_item_id(const std::string& req_id, const std::string& call_id) const {
    auto e = get(req_id);
    if (!e) throw unknown_req(req_id);
    // The id is made only when the call has none, so repeated calls agree on one. After
    // remove_tool_item_id() the next call makes a new one.
    return e->tool_item_ids.get_or_insert(call_id, [] { return id_factory::uuid(); });
}
std::optional<std::string> ChatSessionCacheManager::get_tool_item_id(const std::string& req_id,
                                                                    const std::string& call_id) const {
    auto e = get(req_id);
    return e ? e->tool_item_ids.get(call_id) : std::nullopt;
}
std::optional<std::string> ChatSessionCacheManager::remove_tool_item_id(const std::string& req_id,
                                                                       const std::string& call_id) const {
    auto e = get(req_id);
    return e ? e->tool_item_ids.remove(call_id) : std::nullopt;
}
bool ChatSessionCacheManager::mark_tool_done(const std::string& req_id, const std::string& call_id) const {
    auto e = get(req_id);
    if (!e) throw unknown_req(req_id);
    bool first = false;
    // The callback runs only when the call has no entry yet, which is how `first` learns the
    // answer. For call "c1" the first use returns true and the second false; the stored value
    // itself is not read.
    e->done_calls.get_or_insert(call_id, [&] {
        first = true;
        return true;
    });
    return first;
}

void ChatSessionCacheManager::insert_tool_cancel(const std::string& req_id, const std::string& run_id,
                                                 const std::string& call_id) const {
    auto e = get(req_id);
    if (!e) throw unknown_req(req_id);
    auto calls = e->run_cancels(run_id);
    calls->put(call_id, CancellationToken{});
}

// Does not ask whether the request is registered, since the token is meant to work after it has
// gone. It stays in the store until remove_tool_cancel() or cancel_tool() takes it out.
void insert_outliving_tool_cancel(const std::string& req_id, const std::string& run_id, const std::string& call_id,
                                  CancellationToken token) {
    outliving().put(call_key(req_id, run_id, call_id), std::move(token));
}

std::optional<CancellationToken> ensure_tool_cancel(const ChatSessionCacheManager& sessions, const std::string& req_id,
                                                    const std::string& run_id, const std::string& call_id) {
    // Covers both stores, so a token that outlives its request is found even when the request is
    // gone. Only a missing token needs the entry.
    if (auto kept = sessions.get_tool_cancel(req_id, run_id, call_id)) return kept;
    auto e = sessions.get(req_id);
    if (!e) return std::nullopt;
    auto calls = e->run_cancels(run_id);
    // Another caller may have added a token since the look-up above; get_or_insert then returns
    // that one, so both watch the same token.
    return calls->get_or_insert(call_id, [] { return CancellationToken{}; });
}

CancellationToken require_tool_cancel(const ChatSessionCacheManager& sessions, const std::string& req_id,
                                      const std::string& run_id, const std::string& call_id) {
    if (auto token = ensure_tool_cancel(sessions, req_id, run_id, call_id)) return *token;
    throw AiToolError::execution(
        fmt::format("tool cancel not found: req_id={} run_id={} call_id={}", req_id, run_id, call_id));
}

// The entry's token comes first. An unknown request, run or call all fall through to the outliving
// store, and the joined key is built only then.
std::optional<CancellationToken> ChatSessionCacheManager::get_tool_cancel(const std::string& req_id,
                                                                          const std::string& run_id,
                                                                          const std::string& call_id) const {
    if (auto e = get(req_id)) {
        if (auto calls = e->tool_cancels.get(run_id)) {
            if (auto token = (*calls)->get(call_id)) return token;
        }
    }
    return outliving().get(call_key(req_id, run_id, call_id));
}

void ChatSessionCacheManager::remove_tool_cancel(const std::string& req_id, const std::string& run_id,
                                                 const std::string& call_id) const {
    // Tried first, because such a call may have no registered request left, and the look-up below
    // would throw for it.
    if (outliving().remove(call_key(req_id, run_id, call_id))) return;
    auto e = get(req_id);
    if (!e) throw unknown_req(req_id);
    auto calls = e->tool_cancels.get(run_id);
    if (!calls) throw Error(fmt::format("unknown run_id: {}", run_id));
    if (!(*calls)->remove(call_id)) throw Error(fmt::format("unknown call_id: {}", call_id));
    // The last call takes its run's map along. A further removal for that run then reports an
    // unknown run_id, not an unknown call_id.
    if ((*calls)->size() == 0) e->tool_cancels.remove(run_id);
}

void ChatSessionCacheManager::cancel_tool(const std::string& req_id, const std::string& run_id,
                                          const std::string& call_id) const {
    auto token = get_tool_cancel(req_id, run_id, call_id);
    if (!token) {
        throw Error(fmt::format("unknown tool cancel: req_id={} run_id={} call_id={}", req_id, run_id, call_id));
    }
    token->cancel();
    try {
        // The token may have been removed by the call itself since it was fetched. The cancel has
        // already been done, so that error is of no interest here.
        remove_tool_cancel(req_id, run_id, call_id);
    } catch (const Error&) {
    }
}

void ChatSessionCacheManager::record_context_tokens(const std::string& req_id, std::uint64_t count) const {
    // A count of 0 is taken as no measurement and keeps the previous figure. As 0 is never stored,
    // a 0 from context_tokens() means that nothing was recorded for the chat.
    if (count == 0) return;
    auto e = get(req_id);
    if (!e) return;
    e->set_context_tokens(count);
    state_->context_tokens.put(e->chat_id(), count);
}

std::uint64_t ChatSessionCacheManager::context_tokens(const std::string& chat_id) const {
    return state_->context_tokens.get(chat_id).value_or(0);
}

// The registered manager takes its DerivedStore from the registry, so the fallback in the
// constructor is not used here.
VELMORA_COMPONENT(ChatSessionCacheManager, 200,
                  [](AppRegistry& app) { return std::make_shared<ChatSessionCacheManager>(app.require<DerivedStore>()); });

}  // namespace velmora
