// Entity service of table `ai_file_change`: the assistant's file edits of a
// chat, reviewed per file, accepted, or reverted to the text before the
// file's first pending edit. Exposed to the assistant (notify code 29).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dao/dao_ai_file_change.hpp"
#include "base/service/service_base.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class WsManager;
class ToolManager;
class ChatSessionCacheManager;
class AgentRemoteClientPool;

class AiFileChangeService : public BaseService<AiFileChangeDao> {
public:
    // Finds the assistant's remote client pool, which is built after this
    // service; an Error when it is not there.
    using PoolLookup = std::function<std::shared_ptr<const AgentRemoteClientPool>()>;

    AiFileChangeService(std::shared_ptr<WsManager> ws, std::shared_ptr<AiFileChangeDao> dao,
                        std::shared_ptr<ToolManager> tools, std::shared_ptr<const ChatSessionCacheManager> sessions = {},
                        PoolLookup pool = {});
    std::string_view name() const override { return "AiFileChangeService"; }

    static std::string group_key(const std::optional<std::string>& device_id, const std::string& path);
    // The chat's rows, oldest first.
    Task<std::vector<Model>> chat_rows(std::string chat_id) const;
    // The file's pending rows, oldest first; "the file has no pending changes: {}" when none.
    Task<std::vector<Model>> pending_rows(std::string chat_id, std::optional<std::string> device_id,
                                          std::string path) const;
    // The pending rows marked accepted in one unit; event 97. The file stays as it is.
    Task<void> accept(std::string chat_id, std::optional<std::string> device_id, std::string path) const;
    // The file put back as it was before its first pending edit (removed when
    // that edit made it), under the guard of local writes and the path's tool
    // lock; then its pending rows marked reverted in one unit; event 97. A
    // device's file is restored over a pool request of the revert's own,
    // released after.
    Task<void> revert(std::string chat_id, std::optional<std::string> device_id, std::string path) const;
    // One entry per file, in the order of each file's first edit.
    Task<std::vector<RespAiFileChangeView>> list_view(std::string chat_id) const;
    void emit(std::string chat_id) const;
    // A file the assistant wrote, and its text before (none when it made it).
    struct Change {
        std::string path;
        std::string after;
        std::optional<std::string> before;
        std::optional<std::string> device_id;
        // Called in coroutines, where braced initialisers are miscompiled.
        static Change of(std::string path, std::string after, std::optional<std::string> before,
                         std::optional<std::string> device_id);
    };
    // One pending row per file the assistant wrote in one call of the running
    // request, inserted in one unit (one commit for a batch of edits), the
    // paths among the chat's changed paths and event 97. A request of no
    // running chat, or a failed insert, is only logged.
    Task<void> record(std::string req_id, std::vector<Change> changes) const;

private:
    Task<void> mark(const std::vector<Model>& rows, std::int16_t state) const;
    Task<void> revert_local(const std::string& path, const std::optional<std::string>& baseline) const;
    Task<void> revert_remote(const std::string& device_id, const std::string& path,
                             const std::optional<std::string>& baseline) const;
    std::shared_ptr<const AgentRemoteClientPool> remote_pool() const;

    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<ToolManager> tools_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    struct PoolSlot;
    std::shared_ptr<PoolSlot> pool_;
};

}  // namespace velmora
