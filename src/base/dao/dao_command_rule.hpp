#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/command_rule.hpp"

namespace velmora {

extern template class BaseDao<entity::command_rule::Model>;

class CommandRuleDao : public BaseDao<entity::command_rule::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "CommandRuleDao"; }
    // Copies of every cached rule, oldest first (stable for equal times).
    std::vector<Model> list_cached() const;
};

}  // namespace velmora
