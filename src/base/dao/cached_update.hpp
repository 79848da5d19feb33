// An update of a fully cached table that names its missing row the way the
// cache sees it: the table's own "no record updated" never reaches a caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace velmora {

template <class Dao, class M = typename Dao::Model>
boost::asio::awaitable<typename Dao::Row> update_cached(Dao& dao, M row) {
    if (!row.id.empty() && dao.cache_all() && !dao.cache_map().get(row.id)) {
        throw Error("update target not found in cache for id: " + row.id);
    }
    co_return co_await dao.update(std::move(row));
}

}  // namespace velmora
