/*
 * Registers the skill controller over its service and binds its routes, sending single inserts and
 * updates to create and change.
 */
#include "app/control/control_ai_skill.hpp"

namespace velmora {

using C = AiSkillController;

VELMORA_COMPONENT(AiSkillController, 450, [](AppRegistry& app) {
    return std::make_shared<AiSkillController>(app.require<AiSkillService>());
});

namespace {

void ai_skill_routes(http::RouteSet& set) {
    // kInsert and kUpdate are left out because "/insert" and "/update" are bound below; with those
    // bits set, both paths would be registered twice.
    crud_routes<C>(set, kSelect | kSelectAll | kInsertBatch | kDelete);
    set.post("/insert", http::with_json<C::Model>([](http::Request& req, C::Model body) {
                 return controller_of<C>(req)->create(std::move(body));
             }));
    set.post("/update", http::with_json<C::Model>([](http::Request& req, C::Model body) {
                 return controller_of<C>(req)->change(std::move(body));
             }));
}
}  // namespace

VELMORA_ROUTES("/ai_skill", ai_skill_routes);

}  // namespace velmora
