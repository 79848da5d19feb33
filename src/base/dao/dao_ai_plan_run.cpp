#include "base/dao/dao_ai_plan_run.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::ai_plan_run::Model>;
VELMORA_DAO_COMPONENT(AiPlanRunDao, 120);

namespace {
using Table = db::Table<entity::ai_plan_run::Model>;

template <class Bind>
std::vector<entity::ai_plan_run::Model> select_runs(db::Connection& c, const std::string& tail, Bind&& bind) {
    auto st = c.cached(Table::select_sql() + tail);
    bind(*st);
    std::vector<entity::ai_plan_run::Model> out;
    while (st->step()) out.push_back(Table::read_row(*st));
    return out;
}
}  // namespace

AiPlanRunDao::Task<std::vector<AiPlanRunDao::Model>> AiPlanRunDao::select_recent(std::int64_t limit) const {
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            return select_runs(c, R"( ORDER BY "started_at" DESC LIMIT ?1)",
                               [&](db::Statement& st) { st.bind(1, limit); });
        });
    });
}

AiPlanRunDao::Task<std::vector<AiPlanRunDao::Model>> AiPlanRunDao::select_by_task_id(std::string task_id) const {
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            return select_runs(c, R"( WHERE "task_id" = ?1 ORDER BY "started_at" DESC)",
                               [&](db::Statement& st) { st.bind(1, task_id); });
        });
    });
}

}  // namespace velmora
