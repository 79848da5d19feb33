#include "app/control/control_group.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

GroupController::Task<GroupController::Row> GroupController::write_named(Model row, bool create) const {
    row.name = std::string(utf8_util::trim(row.name));
    if (row.name.empty()) throw to_error(ResultCode::GroupNameEmpty);
    // An update may keep its own name. (Arguments as named locals: temporaries
    // inside a co_await expression are not safe with this compiler.)
    std::optional<std::string> own_id;
    if (!create) own_id = row.id;
    std::string name = row.name;
    co_await get_service().ensure_group_name_unique(std::move(name), std::move(own_id));
    if (create) co_return co_await get_service().insert(std::move(row));
    co_return co_await get_service().update(std::move(row));
}

GroupController::Task<ResultModel<GroupController::Row>> GroupController::create_group(Model row) const {
    return result_of(write_named(std::move(row), true));
}

GroupController::Task<ResultModel<GroupController::Row>> GroupController::update_group(Model row) const {
    return result_of(write_named(std::move(row), false));
}

GroupController::Task<void> GroupController::remove(std::string id) const {
    if (id == GroupService::kDefaultId) throw to_error(ResultCode::DefaultGroupDelete);
    auto found = co_await get_service().find_by_id(id);
    if (!found) throw to_error(ResultCode::GroupNotFound);
    std::string from = id;
    std::string to(GroupService::kDefaultId);
    co_await links_->reassign_group(std::move(from), std::move(to));
    co_await get_service().delete_by_id(std::move(id));
}

GroupController::Task<ResultModel<>> GroupController::delete_group(std::string id) const {
    return result_of(remove(std::move(id)));
}

GroupController::Task<ResultModel<>> GroupController::set_device_2_group(ReqGroupSet req) const {
    return result_of(links_->set_device_2_group(std::move(req.device_id), std::move(req.group_id)));
}

namespace {

using Groups = GroupController;

void group_write_routes(http::RouteSet& set) {
    set.post("/insert", http::with_json<Groups::Model>([](http::Request& req, Groups::Model body) {
        return controller_of<Groups>(req)->create_group(std::move(body));
    }));
    set.post("/update", http::with_json<Groups::Model>([](http::Request& req, Groups::Model body) {
        return controller_of<Groups>(req)->update_group(std::move(body));
    }));
    set.del("/delete/{id}", http::enveloped([](http::Request& req) {
        return controller_of<Groups>(req)->delete_group(std::string(req.param("id")));
    }));
    set.post("/set_device_2_group", http::with_json<ReqGroupSet>([](http::Request& req, ReqGroupSet body) {
        return controller_of<Groups>(req)->set_device_2_group(std::move(body));
    }));
}

}  // namespace

VELMORA_ROUTES("/group", group_write_routes);

}  // namespace velmora
