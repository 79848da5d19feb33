/*
 * Compiles the shared DAO code for account tokens here.
 */
#include "base/dao/dao_account_token.hpp"

#include "base/dao/dao_component.hpp"

namespace velmora {

template class BaseDao<entity::account_token::Model>;
VELMORA_DAO_COMPONENT(AccountTokenDao, 120);

}  // namespace velmora
