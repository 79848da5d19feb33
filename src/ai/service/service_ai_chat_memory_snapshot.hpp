// Entity service of table `ai_chat_memory_snapshot`: a chat's memory as it
// stood before each round, the 5 newest kept, for rewinding the chat.
#pragma once

#include <optional>
#include <string>

#include "base/dao/dao_ai_chat_memory_snapshot.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"
#include "core/entity/ai_chat_memory.hpp"

namespace velmora {

class AiChatMemorySnapshotService : public BaseService<AiChatMemorySnapshotDao> {
public:
    static constexpr std::size_t kKept = 5;

    using BaseService::BaseService;
    std::string_view name() const override { return "AiChatMemorySnapshotService"; }

    // Writes one snapshot, then trims the chat's to the newest five.
    Task<void> save_snapshot(std::string chat_id, std::string item_id,
                             entity::ai_chat_memory::LoadedMemory memory) const;
    // The same as a step of a caller's unit: the insert and the trim go
    // together or not at all.
    dao_unit::Step snapshot_step(std::string chat_id, std::string item_id,
                                 entity::ai_chat_memory::LoadedMemory memory) const;
    // The snapshot taken before the item, read in the written form only;
    // none when there is none.
    Task<std::optional<entity::ai_chat_memory::MemoryPayload>> load_snapshot(std::string chat_id,
                                                                             std::string item_id) const;
};

}  // namespace velmora
