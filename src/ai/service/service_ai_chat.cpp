/*
 * Creates, retitles, reorders, deletes and rewinds chats, and broadcasts row-change events to the
 * connected clients. Title changes and activity times pass through one keyed lock per chat id,
 * taken in change and touch_step, so two read-modify-write cycles on a row cannot overwrite each
 * other. Deletion and rewind collect steps from the item, memory, snapshot, file-change and
 * project services and run them as one unit, leaving cache updates to the after-commit callbacks.
 * Deletion also depends on its order: mark, cancel, release, delete rows, remove the folder, lift
 * the mark.
 */
#include "ai/service/service_ai_chat.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

#include "ai/service/service_ai_chat_2_project.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/service/service_ai_file_change.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace {

// Shared by the whole process and guarded by mu. The list keeps the order of registration, which
// is also the order in which a deletion calls the releases.
struct Releases {
    std::mutex mu;
    std::vector<ChatReleaseList::Release> list;
};
// A function-local static is built on first use, so a holder that registers during static
// initialisation finds it ready whatever the link order.
Releases& releases() {
    static Releases r;
    return r;
}

// The length of the "@[kind:value]" reference at the start of `s`, or 0.
std::size_t reference_at(std::string_view s) {
    if (s.size() < 2 || s[0] != '@' || s[1] != '[') return 0;
    std::size_t i = 2;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    // The kind needs at least one lowercase ASCII letter and then a colon: "@[:x]" and "@[File:x]"
    // both give 0 and are counted as plain characters.
    if (i == 2 || i >= s.size() || s[i] != ':') return 0;
    // The increment steps past the colon, so an i that still equals value after the next loop
    // means an empty value.
    const std::size_t value = ++i;
    while (i < s.size() && s[i] != ']') ++i;
    if (i == value || i >= s.size()) return 0;
    // For "@[file:a]" the colon is at index 6 and the loop stops on the "]" at index 8, so the
    // length is 9 bytes.
    return i + 1;
}

// Stable, so chats with equal timestamps keep the order they came in.
void newest_first(std::vector<entity::ai_chat::Model>& rows) {
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.timestamp > b.timestamp; });
}

}  // namespace

void ChatReleaseList::add(Release release) {
    std::lock_guard lock(releases().mu);
    releases().list.push_back(std::move(release));
}

void ChatReleaseList::release_all(const std::string& chat_id) {
    std::vector<Release> list;
    {
        // The list is copied under the mutex and called without it, so a release may take its time
        // or register another one without blocking on this lock. One added meanwhile is not called
        // for this deletion.
        std::lock_guard lock(releases().mu);
        list = releases().list;
    }
    for (const auto& r : list) r(chat_id);
}

std::string AiChatService::generate_title(std::string_view text) {
    std::size_t units = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // Tested only while text remains, so a text of exactly 60 units comes back whole and a
        // 61st brings the cut. With 59 ASCII letters, then "@[file:a]", then "b", the count is 60
        // at byte 68, and the title is those 68 bytes plus the dots.
        if (units == kTitleUnits) return std::string(text.substr(0, i)) + "...";
        const std::size_t ref = reference_at(text.substr(i));
        // Steps over a whole reference or a whole decoded character, so the cut cannot fall inside
        // either. The loop relies on decode_at giving a length above 0.
        i += ref ? ref : utf8_util::decode_at(text, i).len;
        ++units;
    }
    return std::string(text);
}

void AiChatService::emit(const RespEventRowChange& event) const { parts_.ws->broadcast_all(event.to_resp()); }

AiChatService::Task<std::vector<AiChatService::Row>> AiChatService::find_all() const {
    auto rows = co_await dao()->find_all();
    std::vector<std::pair<std::int64_t, std::size_t>> keys;
    // The timestamps are read out once, so the sort compares plain numbers instead of opening a
    // row for each comparison; the index then leads back to the row handle.
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(rows[i].read()->timestamp, i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Row> out;
    out.reserve(rows.size());
    for (const auto& [_, i] : keys) out.push_back(rows[i]);
    co_return out;
}

AiChatService::Task<AiChatService::Row> AiChatService::insert(Model) const {
    // Only the number of chats is needed: a caching table gives it without
    // copying and sorting every row.
    const std::size_t chats = dao()->cache_all() ? dao()->cache_map().size() : (co_await dao()->find_all()).size();
    Model row;
    row.id = id_factory::uuid();
    row.title = std::string(kDefaultTitle);
    row.timestamp = time_util::now_millis();
    // The list position of a new chat is the number of chats; past what the
    // column holds it stays at the largest value.
    row.sort = static_cast<std::int16_t>(std::min<std::size_t>(chats, std::numeric_limits<std::int16_t>::max()));
    row.type = entity::ai_chat::kChatUser;
    auto stored = co_await dao()->insert(std::move(row));
    // Sent after the insert has returned: an insert that throws announces nothing.
    emit(RespEventRowChange::ai_chat(RespEventRowChange::Kind::Changed, stored.read()->id));
    co_return stored;
}

// Takes no lock of its own: change calls it while already holding the chat's.
AiChatService::Task<AiChatService::Row> AiChatService::update(Model row) const {
    auto stored = co_await dao()->update(std::move(row));
    emit(RespEventRowChange::ai_chat(RespEventRowChange::Kind::Changed, stored.read()->id));
    co_return stored;
}

AiChatService::Task<void> AiChatService::change(std::string id, std::function<bool(Model&)> edit) const {
    // One chat's changes read and write its row one at a time: the activity
    // time and a title written at once both stay.
    auto guard = co_await changing_.lock(id);
    auto row = co_await find_by_id(std::move(id));
    if (!row) throw to_error(ResultCode::ChatNotFound);
    // The edit works on a copy, so a rejected edit leaves nothing to undo in the shared row. The
    // read access ends with this statement and is not held across the await below.
    Model copy = *row->read();
    if (!edit(copy)) co_return;
    co_await update(std::move(copy));
}

AiChatService::Task<void> AiChatService::touch(std::string id) const {
    std::vector<dao_unit::Step> steps;
    steps.push_back(co_await touch_step(std::move(id)));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

// Reads the row under the chat's lock and returns a step that has not run yet. The time is fixed
// here, not at commit.
AiChatService::Task<dao_unit::Step> AiChatService::touch_step(std::string id) const {
    auto guard = co_await changing_.lock(id);
    auto row = co_await find_by_id(id);
    if (!row) throw to_error(ResultCode::ChatNotFound);
    Model copy = *row->read();
    copy.timestamp = time_util::now_millis();
    auto step = dao_unit::update_row(*dao(), std::move(copy));
    // Wraps the callback that update_row made: it runs first and the event follows, so a client
    // reacting to the event does not get ahead of it. Capturing the guard keeps the chat locked as
    // long as the step lives, and capturing this means the service has to outlive the step.
    step.after_commit = [this, cached = std::move(step.after_commit), guard = std::move(guard), id] {
        cached();
        emit(RespEventRowChange::ai_chat(RespEventRowChange::Kind::Changed, id));
    };
    co_return step;
}

AiChatService::Task<void> AiChatService::rename_by_user(std::string id, std::string title) const {
    const auto trimmed = utf8_util::trim(title);
    if (trimmed.empty()) throw to_error(ResultCode::ChatTitleEmpty);
    // Returns true in every case: a title given by the user replaces whatever is there, whereas
    // rename gives way to an existing one.
    std::function<bool(Model&)> edit = [title = generate_title(trimmed)](Model& m) {
        m.title = title;
        return true;
    };
    co_await change(std::move(id), std::move(edit));
}

AiChatService::Task<void> AiChatService::rename(std::string id, std::string title) const {
    // A first look without the lock, which spares chats that already have a title the lock and the
    // row read.
    if (!co_await needs_title(id)) co_return;
    std::function<bool(Model&)> edit = [title = generate_title(title)](Model& m) {
        // Checked again under the lock: a title given meanwhile stays.
        if (m.type != entity::ai_chat::kChatUser || m.title != kDefaultTitle) return false;
        m.title = title;
        return true;
    };
    co_await change(std::move(id), std::move(edit));
}

// Filters the DAO's cached rows and returns copies, so a caller can change the result without
// touching the cache.
std::vector<AiChatService::Model> AiChatService::list_by_type(std::uint8_t type) const {
    std::vector<Model> out;
    for (const auto& row : dao()->filter_cached([type](const Model& m) { return m.type == type; })) {
        out.push_back(*row.read());
    }
    newest_first(out);
    return out;
}

// Answers from the cache alone. A chat the cache does not hold gives false, just like one that is
// already titled.
AiChatService::Task<bool> AiChatService::needs_title(std::string chat_id) const {
    auto row = dao()->cache_map().get(chat_id);
    if (!row) co_return false;
    auto g = row->read();
    co_return g->type == entity::ai_chat::kChatUser && g->title == kDefaultTitle;
}

// Builds the row without storing it. A caller that puts it in its own unit calls
// announce_task_chat after the commit; the position is 0 here, not the chat count that insert
// uses.
AiChatService::Model AiChatService::task_chat(std::string_view text, std::uint8_t type) {
    Model row;
    row.id = id_factory::uuid();
    row.title = generate_title(text);
    row.timestamp = time_util::now_millis();
    row.sort = 0;
    row.type = type;
    return row;
}

void AiChatService::announce_task_chat(const Model& row) const {
    emit(RespEventRowChange::ai_chat(RespEventRowChange::Kind::Changed, row.id));
}

AiChatService::Task<AiChatService::Model> AiChatService::start_task(std::string text, std::uint8_t type) const {
    auto stored = co_await dao()->insert(task_chat(text, type));
    Model copy = *stored.read();
    announce_task_chat(copy);
    co_return copy;
}

AiChatService::Task<std::uint64_t> AiChatService::delete_by_id(std::string id) const {
    // The mark stays until the deletion is done and nothing that may still
    // write for the chat runs: a late write finds it and writes nothing.
    parts_.sessions->mark_deleting(id);
    // An Error from one cancel is swallowed so that the remaining requests are still cancelled and
    // the deletion goes on.
    for (const auto& req_id : parts_.sessions->req_ids_by_chat_id(id)) {
        try {
            parts_.sessions->cancel(req_id);
        } catch (const Error&) {
        }
    }
    // The other holders are told before the rows go, while the deletion mark is already set.
    ChatReleaseList::release_all(id);

    auto deleted = std::make_shared<std::uint64_t>(0);
    std::vector<dao_unit::Step> steps;
    auto chats = dao();
    // A step carries its table's write lock, the SQL to run and the work after commit. The cache
    // entry is removed in that last part, so a failed unit leaves the chat cached just as it is
    // still stored.
    steps.push_back({chats->write_lock(),
                     [id, deleted](db::Connection& c) { *deleted = db::Table<Model>::delete_by_id(c, id); },
                     [chats, id] { chats->cache_map().remove(id); }});
    auto items = parts_.items->get_dao();
    steps.push_back(dao_unit::delete_where(*items, "chat_id", &entity::ai_chat_item::Model::chat_id, id));
    // Replaces the callback of the step just added: the chat's whole item cache is dropped,
    // including transient items that have no row.
    steps.back().after_commit = [items_service = parts_.items, id] { items_service->drop_item_cache(id); };
    steps.push_back(dao_unit::delete_where(*parts_.snapshots->get_dao(), "chat_id",
                                           &entity::ai_chat_memory_snapshot::Model::chat_id, id));
    steps.push_back(dao_unit::delete_row(*parts_.memory->get_dao(), id));
    steps.push_back(dao_unit::delete_where(*parts_.file_changes->get_dao(), "chat_id",
                                           &entity::ai_file_change::Model::chat_id, id));
    steps.push_back(dao_unit::delete_where(*parts_.projects->get_dao(), "chat_id",
                                           &entity::ai_chat_2_project::Model::chat_id, id));
    std::exception_ptr failed;
    try {
        co_await dao_unit::run(chats->get_conn(), std::move(steps));
    } catch (...) {
        failed = std::current_exception();
    }
    // A failed unit has deleted no rows, so the mark is taken off and the chat can be written
    // again. The requests cancelled and the releases called above are not brought back.
    if (failed) {
        parts_.sessions->unmark_deleting(id);
        std::rethrow_exception(failed);
    }

    std::optional<std::string> folder_error;
    // Files cannot be rolled back, so the folder goes only after the commit; removed earlier, a
    // failed unit would leave a chat without its files. With the rows gone, a folder error is
    // logged and does not fail the deletion.
    try {
        co_await parts_.files->remove_chat(id);
    } catch (const std::exception& e) {
        folder_error = loggable(e);
    }
    if (folder_error) spdlog::warn("[ai] 删除对话文件目录失败 chat_id={} error={}", id, *folder_error);
    parts_.sessions->finish_deleting(id);
    emit(RespEventRowChange::ai_chat(RespEventRowChange::Kind::Deleted, id));
    // 0 when the id had no chat row; the other steps and the event have happened all the same.
    co_return *deleted;
}

AiChatService::Task<void> AiChatService::revert_from_item(std::string chat_id, std::string item_id) const {
    // A running request could go on adding items and memory behind the cut.
    if (parts_.sessions->get_req_id_by_chat_id(chat_id)) throw to_error(ResultCode::ChatRunning);
    auto items = co_await parts_.items->select_by_chat_id(chat_id);
    std::vector<std::string> removed;
    for (const auto& item : items) {
        auto g = item.read();
        // Collects from the first match to the end: for items a, b, c, d and item_id c, removed
        // becomes c, d. An unknown item leaves it empty, which is refused below before anything is
        // written.
        if (!removed.empty() || g->id == item_id) removed.push_back(g->id);
    }
    if (removed.empty()) throw to_error(ResultCode::ChatItemNotInChat);
    const AiChatItemService::IdSet removed_set(removed.begin(), removed.end());

    auto snapshot = co_await parts_.snapshots->load_snapshot(chat_id, item_id);
    entity::ai_chat_memory::LoadedMemory memory;
    if (snapshot) {
        memory = {std::move(snapshot->summary), std::move(snapshot->turns), std::move(snapshot->scene)};
    } else {
        memory = co_await parts_.memory->load(chat_id);
        // The first turn whose item is being removed marks the cut. With turns for a, c, d and the
        // items c, d removed, a stays; with no match the cut is the end and nothing is erased.
        // Summary and scene stay as loaded.
        auto cut = std::find_if(memory.turns.begin(), memory.turns.end(),
                                [&](const auto& t) { return removed_set.contains(t.item_id); });
        memory.turns.erase(cut, memory.turns.end());
    }

    // The memory and the items change together or not at all.
    auto deleted = std::make_shared<std::uint64_t>(0);
    std::vector<dao_unit::Step> steps;
    steps.push_back(parts_.memory->save_step(chat_id, memory));
    auto item_dao = parts_.items->get_dao();
    // The ids can include items that are so far only cached. The callback takes those out of the
    // cache too, after the commit.
    steps.push_back({item_dao->write_lock(),
                     [removed, deleted](db::Connection& c) { *deleted = AiChatItemDao::delete_ids_in(c, removed); },
                     [items_service = parts_.items, chat_id, removed_set] {
                         items_service->remove_ids_from_cache(chat_id, removed_set);
                     }});
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    // The optional still has a value although its members were moved out, so it still tells which
    // way the memory was obtained.
    if (snapshot) {
        spdlog::info("[ai] 重新发起回退完成(快照恢复) chat_id={} item_id={} 恢复分组:{} 删除消息:{}", chat_id, item_id,
                     memory.turns.size(), *deleted);
    } else {
        spdlog::info("[ai] 重新发起回退完成(截断兜底) chat_id={} item_id={} 保留分组:{} 删除消息:{}", chat_id, item_id,
                     memory.turns.size(), *deleted);
    }
}

namespace {
// Collects the collaborators from the registry, so each of them has to be obtainable there when
// this service is built.
std::shared_ptr<AiChatService> make_chat_service(AppRegistry& app) {
    auto dao = app.require<AiChatDao>();
    AiChatService::Parts parts;
    parts.ws = app.require<WsManager>();
    parts.files = app.require<ChatFileStore>();
    parts.items = app.require<AiChatItemService>();
    parts.memory = app.require<AiChatMemoryService>();
    parts.file_changes = app.require<AiFileChangeService>();
    parts.projects = app.require<AiChat2ProjectService>();
    parts.sessions = app.require<ChatSessionCacheManager>();
    parts.snapshots = app.require<AiChatMemorySnapshotService>();
    return std::make_shared<AiChatService>(std::move(dao), std::move(parts));
}
}  // namespace

VELMORA_COMPONENT(AiChatService, 200, make_chat_service);

}  // namespace velmora
