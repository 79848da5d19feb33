#include "ai/service/service_ai_chat_memory_snapshot.hpp"

#include "base/service/service_component.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "core/time_util.hpp"

namespace velmora {

AiChatMemorySnapshotService::Task<void> AiChatMemorySnapshotService::save_snapshot(
    std::string chat_id, std::string item_id, entity::ai_chat_memory::LoadedMemory memory) const {
    std::vector<dao_unit::Step> steps;
    steps.push_back(snapshot_step(std::move(chat_id), std::move(item_id), std::move(memory)));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
}

dao_unit::Step AiChatMemorySnapshotService::snapshot_step(std::string chat_id, std::string item_id,
                                                         entity::ai_chat_memory::LoadedMemory memory) const {
    entity::ai_chat_memory_snapshot::Model row;
    row.id = id_factory::uuid();
    row.chat_id = std::move(chat_id);
    row.item_id = std::move(item_id);
    row.timestamp = time_util::now_millis();
    auto text = entity::ai_chat_memory::memory_payload(std::move(memory)).dump();
    const bool bulk = text.size() > dao_unit::kShortBytes;
    return dao_unit::Step{dao()->write_lock(),
                          [sealed = AiChatMemorySnapshotDao::sealed_for_insert(std::move(row)),
                           text = std::move(text)](db::Connection& c) {
                              AiChatMemorySnapshotDao::insert_trimming_in(c, sealed, text, kKept);
                          },
                          [] {}, bulk};
}

AiChatMemorySnapshotService::Task<std::optional<entity::ai_chat_memory::MemoryPayload>>
AiChatMemorySnapshotService::load_snapshot(std::string chat_id, std::string item_id) const {
    auto row = co_await dao()->find_by_item_id(std::move(chat_id), std::move(item_id));
    if (!row) co_return std::nullopt;
    co_return json::from_value<entity::ai_chat_memory::MemoryPayload>(json::Value(std::move(row->messages)));
}

VELMORA_SERVICE_COMPONENT(AiChatMemorySnapshotService, AiChatMemorySnapshotDao);

}  // namespace velmora
