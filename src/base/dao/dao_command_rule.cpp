#include "base/dao/dao_command_rule.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::command_rule::Model>;
VELMORA_DAO_COMPONENT(CommandRuleDao, 120);

}  // namespace velmora

#include <algorithm>

namespace velmora {

std::vector<entity::command_rule::Model> CommandRuleDao::list_cached() const {
    std::vector<Model> out;
    cache_map().for_each([&](const std::string&, const Row& row) { out.push_back(row.get()); });
    std::stable_sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.created_at < b.created_at; });
    return out;
}

}  // namespace velmora
