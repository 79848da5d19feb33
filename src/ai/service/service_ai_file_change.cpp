#include "ai/service/service_ai_file_change.hpp"

#include <algorithm>
#include <functional>
#include <fstream>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "ai/tools/remote/remote_file.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/runtime.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/file_bytes.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {
// The whole file when it reads as UTF-8; none for anything else.
std::optional<std::string> utf8_text_of(const std::string& path) {
    auto bytes = file_bytes(path);
    if (bytes && !utf8_util::is_valid(*bytes)) return std::nullopt;
    return bytes;
}
}  // namespace

struct AiFileChangeService::PoolSlot {
    PoolLookup lookup;
    mutable std::shared_mutex mutex;
    std::shared_ptr<const AgentRemoteClientPool> pool;
};

AiFileChangeService::AiFileChangeService(std::shared_ptr<WsManager> ws, std::shared_ptr<AiFileChangeDao> dao,
                                         std::shared_ptr<ToolManager> tools,
                                         std::shared_ptr<const ChatSessionCacheManager> sessions, PoolLookup pool)
    : BaseService(std::move(dao)),
      ws_(std::move(ws)),
      tools_(std::move(tools)),
      sessions_(std::move(sessions)),
      pool_(std::make_shared<PoolSlot>()) {
    pool_->lookup = std::move(pool);
}

std::shared_ptr<const AgentRemoteClientPool> AiFileChangeService::remote_pool() const {
    {
        std::shared_lock read(pool_->mutex);
        if (pool_->pool) return pool_->pool;
    }
    std::unique_lock write(pool_->mutex);
    if (!pool_->pool) {
        if (!pool_->lookup) throw Error("agent remote client pool is not available");
        pool_->pool = pool_->lookup();
    }
    return pool_->pool;
}

std::string AiFileChangeService::group_key(const std::optional<std::string>& device_id, const std::string& path) {
    return device_id ? *device_id + ":" + path : "local:" + path;
}

void AiFileChangeService::emit(std::string chat_id) const {
    ws_->broadcast_all(RespEventId::ai_file_change(std::move(chat_id)).to_resp());
}

AiFileChangeService::Task<std::vector<AiFileChangeService::Model>> AiFileChangeService::chat_rows(
    std::string chat_id) const {
    auto rows = co_await dao()->find_by_chat_id(std::move(chat_id));
    std::vector<Model> out;
    out.reserve(rows.size());
    // The handles are this call's own: their texts move out, uncopied.
    for (auto& row : rows) out.push_back(std::move(*row.write()));
    std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.timestamp < b.timestamp; });
    co_return out;
}

AiFileChangeService::Task<std::vector<AiFileChangeService::Model>> AiFileChangeService::pending_rows(
    std::string chat_id, std::optional<std::string> device_id, std::string path) const {
    auto rows = co_await dao()->find_pending(std::move(chat_id), std::move(device_id), path);
    if (rows.empty()) throw Error("the file has no pending changes: " + path);
    co_return rows;
}

AiFileChangeService::Task<void> AiFileChangeService::mark(const std::vector<Model>& rows, std::int16_t state) const {
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) ids.push_back(row.id);
    std::vector<dao_unit::Step> steps;
    steps.push_back(dao()->set_state(std::move(ids), state));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

AiFileChangeService::Task<void> AiFileChangeService::accept(std::string chat_id, std::optional<std::string> device_id,
                                                            std::string path) const {
    auto rows = co_await pending_rows(chat_id, std::move(device_id), std::move(path));
    co_await mark(rows, 1);
    emit(std::move(chat_id));
}

AiFileChangeService::Task<void> AiFileChangeService::revert_local(const std::string& path,
                                                                  const std::optional<std::string>& baseline) const {
    try {
        PathGuard::ensure_writable(path);
    } catch (const std::exception& e) {
        throw Error(e.what());
    }
    auto held = co_await tools_->lock_path(ToolManager::local_path_key(path));
    std::optional<std::string> refused;
    auto failure = co_await runtime::blocking([&]() -> std::optional<std::string> {
        try {
            // Through the folder judged by its descriptor, whatever its name points at by now.
            const auto target = GuardedWrite::at(path);
            return baseline ? target.write_in_place(*baseline) : target.remove();
        } catch (const std::exception& e) {
            refused = e.what();
            return std::nullopt;
        }
    });
    if (refused) throw Error(*refused);
    if (failure) throw Error(path + ": " + *failure);
}

AiFileChangeService::Task<void> AiFileChangeService::revert_remote(const std::string& device_id,
                                                                   const std::string& path,
                                                                   const std::optional<std::string>& baseline) const {
    auto pool = remote_pool();
    const std::string request = "file-change-revert:" + id_factory::uuid();
    // The tools' write lock of this file: no edit lands while it is restored.
    auto held = co_await tools_->lock_path(device_id + ":" + path);
    std::optional<std::string> failure;
    AgentRemoteClientPool::Lease lease;
    try {
        lease = co_await pool->get_or_open(request, device_id, kClientSftp);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw Error(*failure);
    try {
        const auto client = lease.transfer(kClientSftp);
        if (baseline) {
            co_await remote_file::write_text(*client, path, *baseline);
        } else {
            std::vector<PlannedDelete> one{PlannedDelete{path, FileKind::File}};
            auto removed = remote_file::client_call(client->remove(std::move(one), std::nullopt,
                                                                   remote_file::noop_delete_handler()));
            co_await std::move(removed);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    lease.reset();
    pool->release(request);
    if (failure) throw Error(*failure);
}

AiFileChangeService::Task<void> AiFileChangeService::revert(std::string chat_id, std::optional<std::string> device_id,
                                                            std::string path) const {
    auto rows = co_await pending_rows(chat_id, device_id, path);
    if (device_id) co_await revert_remote(*device_id, path, rows.front().before_text);
    else co_await revert_local(path, rows.front().before_text);
    co_await mark(rows, 2);
    emit(std::move(chat_id));
}

AiFileChangeService::Task<std::vector<RespAiFileChangeView>> AiFileChangeService::list_view(std::string chat_id) const {
    auto rows = co_await chat_rows(chat_id);
    std::unordered_map<std::string, std::size_t> group_of;
    std::vector<std::vector<const Model*>> groups;
    for (const auto& row : rows) {
        auto [at, fresh] = group_of.try_emplace(group_key(row.device_id, row.path), groups.size());
        if (fresh) groups.emplace_back();
        groups[at->second].push_back(&row);
    }
    std::vector<RespAiFileChangeView> out;
    for (const auto& group : groups) {
        std::vector<const Model*> selected;
        for (const auto* row : group) {
            if (row->state == 0) selected.push_back(row);
        }
        if (selected.empty()) selected = group;
        const auto& first = *selected.front();
        const auto& last = *selected.back();
        RespAiFileChangeView view;
        view.state = first.state == 0 ? std::int16_t{0} : last.state;
        view.path = first.path;
        view.timestamp = last.timestamp;
        view.chat_id = first.chat_id;
        view.edit_count = selected.size();
        view.device_id = first.device_id;
        view.baseline_text = first.before_text;
        if (first.device_id) {
            view.current_text = view.state == 2 ? first.before_text : std::optional<std::string>(last.after_text);
        }
        out.push_back(std::move(view));
    }
    // The local files in one trip to the blocking pool.
    std::function<void()> read = [&out] {
        for (auto& view : out) {
            if (!view.device_id) view.current_text = utf8_text_of(view.path);
        }
    };
    co_await runtime::blocking(std::move(read));
    co_return out;
}

AiFileChangeService::Change AiFileChangeService::Change::of(std::string path, std::string after,
                                                            std::optional<std::string> before,
                                                            std::optional<std::string> device_id) {
    Change c;
    c.path = std::move(path);
    c.after = std::move(after);
    c.before = std::move(before);
    c.device_id = std::move(device_id);
    return c;
}

AiFileChangeService::Task<void> AiFileChangeService::record(std::string req_id, std::vector<Change> changes) const {
    if (changes.empty()) co_return;
    const auto chat_id = sessions_ ? sessions_->chat_id(req_id) : std::nullopt;
    if (!chat_id) {
        for (const auto& c : changes) spdlog::warn("[file] 记录变更失败：未知 req_id={} path={}", req_id, c.path);
        co_return;
    }
    std::vector<Model> rows;
    rows.reserve(changes.size());
    const std::int64_t now = time_util::now_millis();
    for (auto& c : changes) {
        sessions_->add_changed_path(req_id, c.path);
        Model row;
        row.state = 0;
        row.path = std::move(c.path);
        row.req_id = req_id;
        row.timestamp = now;
        row.chat_id = *chat_id;
        row.after_text = std::move(c.after);
        row.device_id = std::move(c.device_id);
        row.before_text = std::move(c.before);
        rows.push_back(std::move(row));
    }
    std::vector<std::string> paths;
    for (const auto& r : rows) paths.push_back(r.path);
    std::optional<std::string> failure;
    try {
        // Not written for a chat whose deletion came first.
        auto hold = sessions_->hold(*chat_id);
        std::vector<dao_unit::Step> steps;
        for (auto& row : rows) steps.push_back(unless_deleted(hold, dao_unit::insert_row(*dao(), std::move(row))));
        co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        for (const auto& p : paths) spdlog::warn("[file] 记录变更失败 path={} error={}", p, *failure);
        co_return;
    }
    emit(*chat_id);
}

VELMORA_COMPONENT(AiFileChangeService, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto dao = app.require<AiFileChangeDao>();
    AiFileChangeService::PoolLookup pool = [reg = &app]() -> std::shared_ptr<const AgentRemoteClientPool> {
        auto found = reg->get<AgentRemoteClientPool>();
        if (!found) throw Error("AgentRemoteClientPool component not exists in registry");
        return found;
    };
    return std::make_shared<AiFileChangeService>(std::move(ws), std::move(dao), app.require<ToolManager>(),
                                                 app.require<ChatSessionCacheManager>(), std::move(pool));
});
VELMORA_AI_CRUD_OVER(AiFileChangeService, 29);

}  // namespace velmora
