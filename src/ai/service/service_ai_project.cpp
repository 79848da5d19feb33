/*
 * Creates, renames, removes and lists the projects, and broadcasts the first three to the
 * websocket clients. Creating and renaming both pass the name through normalize_name, so the same
 * limit holds for either. The list and the sort of a new project are taken from the DAO's cache
 * map. Events follow the awaited write, so a failed write sends none.
 */
#include "ai/service/service_ai_project.hpp"

#include <algorithm>

#include "base/dao/dao_unit.hpp"
#include "base/service/ai_crud_service.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

std::string AiProjectService::normalize_name(std::string_view name) {
    auto trimmed = utf8_util::trim(name);
    if (trimmed.empty()) throw to_error(ResultCode::ProjectNameEmpty);
    std::size_t pos = 0;
    // pos counts bytes and chars counts characters, so the cut never splits a character: a name of
    // 50 three-byte characters is cut at pos 120. A shorter name ends the loop at its full size.
    for (std::size_t chars = 0; pos < trimmed.size() && chars < kNameChars; ++chars) {
        pos += utf8_util::decode_at(trimmed, pos).len;
    }
    return std::string(trimmed.substr(0, pos));
}

void AiProjectService::emit(const RespEventRowChange& event) const { ws_->broadcast_all(event.to_resp()); }

AiProjectService::Task<AiProjectService::Row> AiProjectService::create(std::string name) const {
    Model row;
    row.name = normalize_name(name);
    row.id = id_factory::uuid();
    row.sort = static_cast<std::int16_t>(dao()->cache_map().size());
    row.timestamp = time_util::now_millis();
    auto stored = co_await dao()->insert(std::move(row));
    emit(RespEventRowChange::ai_project(RespEventRowChange::Kind::Changed, stored.read()->id));
    co_return stored;
}

AiProjectService::Task<void> AiProjectService::rename(std::string id, std::string name) const {
    auto found = co_await dao()->find_by_id(id);
    if (!found) throw to_error(ResultCode::ProjectNotFound);
    // A copy, so a blank name that makes normalize_name throw leaves the stored row untouched.
    auto row = found->get();
    row.name = normalize_name(name);
    co_await update(std::move(row));
    emit(RespEventRowChange::ai_project(RespEventRowChange::Kind::Changed, id));
}

AiProjectService::Task<void> AiProjectService::remove(std::string id) const {
    std::vector<dao_unit::Step> steps;
    // Only the links to chats are deleted here; the chats themselves have no step in this unit.
    steps.push_back(dao_unit::delete_where(*links_, "project_id", &entity::ai_chat_2_project::Model::project_id, id));
    steps.push_back(dao_unit::delete_row(*dao(), id));
    co_await dao_unit::run(dao()->get_conn(), std::move(steps));
    emit(RespEventRowChange::ai_project(RespEventRowChange::Kind::Deleted, id));
}

std::vector<AiProjectService::Model> AiProjectService::list() const {
    std::vector<Model> out;
    dao()->cache_map().for_each([&](const std::string&, const Row& row) { out.push_back(row.get()); });
    std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) {
        // With equal sort values the larger timestamp comes first: of two projects with sort 2,
        // time 200 precedes time 100. Full ties keep the order in which the cache map gave them.
        if (a.sort != b.sort) return a.sort < b.sort;
        return a.timestamp > b.timestamp;
    });
    return out;
}

VELMORA_COMPONENT(AiProjectService, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto dao = app.require<AiProjectDao>();
    return std::make_shared<AiProjectService>(std::move(ws), std::move(dao), app.require<AiChat2ProjectDao>());
});
VELMORA_AI_CRUD_OVER(AiProjectService, 19);

}  // namespace velmora
