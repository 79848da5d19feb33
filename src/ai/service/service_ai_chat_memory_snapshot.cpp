#include "ai/service/service_ai_chat_memory_snapshot.hpp"

#include "base/service/service_component.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "core/time_util.hpp"

namespace velmora {

AiChatMemorySnapshotService::Task<void> AiChatMemorySnapshotService::save_snapshot(
    std::string chat_id, std::string item_id, entity::ai_chat_memory::LoadedMemory memory) const {
    entity::ai_chat_memory_snapshot::Model row;
    row.messages = entity::ai_chat_memory::memory_payload(memory);
    row.id = id_factory::uuid();
    row.chat_id = chat_id;
    row.item_id = std::move(item_id);
    row.timestamp = time_util::now_millis();
    co_await dao()->insert(std::move(row));
    auto ids = co_await dao()->find_ids_newest_first(chat_id);
    if (ids.size() <= kKept) co_return;
    ids.erase(ids.begin(), ids.begin() + kKept);
    co_await dao()->delete_by_ids(std::move(ids));
}

AiChatMemorySnapshotService::Task<std::optional<entity::ai_chat_memory::MemoryPayload>>
AiChatMemorySnapshotService::load_snapshot(std::string chat_id, std::string item_id) const {
    auto row = co_await dao()->find_by_item_id(std::move(chat_id), std::move(item_id));
    if (!row) co_return std::nullopt;
    co_return json::from_value<entity::ai_chat_memory::MemoryPayload>(json::Value(std::move(row->messages)));
}

VELMORA_SERVICE_COMPONENT(AiChatMemorySnapshotService, AiChatMemorySnapshotDao);

}  // namespace velmora
