// Entity service of table `ai_chat_memory`: one row per chat (its id is the
// chat's), what the assistant carries from one round to the next; and the
// token estimate every memory measure uses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/service/service_ai_chat_memory_snapshot.hpp"
#include "base/dao/dao_ai_chat_memory.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"
#include "core/entity/ai_chat_memory.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora {

class AiChatMemoryService : public BaseService<AiChatMemoryDao> {
public:
    using LoadedMemory = entity::ai_chat_memory::LoadedMemory;
    using MemoryTurn = entity::ai_chat_memory::MemoryTurn;
    using ChatScene = entity::ai_chat_memory::ChatScene;

    AiChatMemoryService(std::shared_ptr<AiChatMemoryDao> dao, std::shared_ptr<AiChatMemorySnapshotService> snapshots)
        : BaseService(std::move(dao)), snapshots_(std::move(snapshots)) {}
    std::string_view name() const override { return "AiChatMemoryService"; }

    // The chat's memory in any stored form; empty without a row. A value no
    // form reads fails with its decoding error, the row left as it is.
    Task<LoadedMemory> load(std::string chat_id) const;
    // Replaces the chat's memory whole.
    Task<void> save_turns(std::string chat_id, std::string summary, std::vector<MemoryTurn> turns,
                          std::optional<ChatScene> scene) const;
    // The write of save_turns as one step of a larger unit.
    dao_unit::Step save_step(std::string chat_id, LoadedMemory memory) const;
    // The snapshots, then the row.
    Task<void> delete_by_chat_id(std::string chat_id) const;

    // All messages as one turn with an empty item id; none for no messages.
    static std::vector<MemoryTurn> flat_turns(std::vector<nlohmann::json> messages);
    // The estimate of one message's JSON text, at least 1; 0 when it cannot be written.
    static std::uint64_t estimate_json_tokens(const kiln_core::Message& message);
    // The sum over the messages; an image of a user message counts 1600.
    static std::uint64_t estimate_messages_tokens(const std::vector<kiln_core::Message>& messages);

private:
    std::shared_ptr<AiChatMemorySnapshotService> snapshots_;
};

}  // namespace velmora
