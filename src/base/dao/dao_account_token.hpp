/*
 * Gives account tokens a DAO that adds nothing to BaseDao, whose instantiation is left to one
 * source file.
 */
#pragma once

#include "base/dao/dao_base.hpp"
#include "core/entity/account_token.hpp"

namespace velmora {

extern template class BaseDao<entity::account_token::Model>;

class AccountTokenDao : public BaseDao<entity::account_token::Model> {
public:
    using BaseDao::BaseDao;

};

}  // namespace velmora
