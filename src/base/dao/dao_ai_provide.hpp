#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/ai_provide.hpp"

namespace velmora {

extern template class BaseDao<entity::ai_provide::Model>;

class AiProvideDao : public BaseDao<entity::ai_provide::Model> {
public:
    using BaseDao::BaseDao;
};

}  // namespace velmora
