/*
 * Checks skills before they are stored and prepares lowercase copies for searching them. Create
 * and update both pass through the same normalisation first, so a bad row throws before the DAO is
 * touched. The search side folds a list of rows into parallel columns and, when the DAO caches the
 * whole table, keeps that result in the member index.
 */
#include "ai/service/service_ai_skill.hpp"

#include "base/dao/cached_update.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"
#include "core/api/result_model.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

template class SyncParticipant<AiSkillService, 12>;

void AiSkillService::normalize_skill(Model& row) {
    auto name = utf8_util::trim(row.name);
    if (name.empty()) throw to_error(ResultCode::SkillNameEmpty);
    auto content = utf8_util::trim(row.content);
    if (content.empty()) throw to_error(ResultCode::SkillContentEmpty);
    auto description = utf8_util::trim(row.description);
    // The limit counts decoded characters, not bytes: 255 three-byte characters take 765 bytes and
    // still pass, and one more throws. Each step advances by the decoded length.
    std::size_t chars = 0;
    for (std::size_t pos = 0; pos < description.size(); ++chars) pos += utf8_util::decode_at(description, pos).len;
    if (chars > kDescriptionChars) throw to_error(ResultCode::SkillDescriptionTooLong);
    // The row is first written here, after the last check that can throw.
    row.name = std::string(name);
    row.content = std::string(content);
    row.description = std::string(description);
}

AiSkillService::Task<AiSkillService::Row> AiSkillService::create_skill(Model row) const {
    normalize_skill(row);
    co_return co_await dao()->insert(std::move(row));
}

AiSkillService::Task<AiSkillService::Row> AiSkillService::update_skill(Model row) const {
    normalize_skill(row);
    co_return co_await update_cached(*dao(), std::move(row));
}

// Entry i of every column belongs to rows[i], so nothing may be skipped, filtered or sorted in one
// column alone.
AiSkillService::Folded AiSkillService::fold(std::vector<Row> rows) {
    Folded out;
    out.ids.reserve(rows.size());
    out.names.reserve(rows.size());
    out.descriptions.reserve(rows.size());
    for (const auto& row : rows) {
        const auto skill = row.read();
        out.ids.push_back(skill->id);
        out.names.push_back(utf8_util::to_lower(skill->name));
        out.descriptions.push_back(utf8_util::to_lower(skill->description));
    }
    // Moved only after the loop, which still reads the rows.
    out.rows = std::move(rows);
    return out;
}

AiSkillService::Task<std::shared_ptr<const AiSkillService::Folded>> AiSkillService::find_all_folded() const {
    auto dao = get_dao();
    if (!dao->cache_all()) co_return std::make_shared<const Folded>(fold(co_await find_all()));
    const auto& map = dao->cache_map();
    co_return folded_.get(map, [&] { return fold(map.values()); });
}

VELMORA_SERVICE_COMPONENT(AiSkillService, AiSkillDao);
VELMORA_SYNC_PARTICIPANT(AiSkillService);
VELMORA_AI_CRUD_OVER(AiSkillService, 12);

}  // namespace velmora
