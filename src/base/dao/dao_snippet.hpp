#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/snippet.hpp"

namespace velmora {

extern template class BaseDao<entity::snippet::Model>;

class SnippetDao : public BaseDao<entity::snippet::Model> {
public:
    using BaseDao::BaseDao;
    std::string_view name() const override { return "SnippetDao"; }
};

}  // namespace velmora
