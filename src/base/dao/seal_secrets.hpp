// Text secrets stored in clear, written before their column was secret, put
// into the stored form once.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/dao/dao_base.hpp"

namespace velmora {

namespace detail {
template <class P>
struct member_of;
template <class C, class T>
struct member_of<T C::*> {
    using type = T;
};
}  // namespace detail

// Every row with such a value is written again, all in one transaction under
// the table's write lock; the cache already holds the values in clear. The
// number of rows changed.
template <entity::Entity M>
boost::asio::awaitable<std::size_t> seal_clear_secrets(const BaseDao<M>& dao) {
    using Table = db::Table<M>;
    auto db = dao.get_conn();
    auto lock_of = dao.write_lock();
    co_return co_await db::offload([&] {
        std::lock_guard lock(*lock_of);
        return db->with([](db::Connection& c) {
            db::Transaction tx(c);
            std::size_t changed = 0;
            for (auto& row : Table::select_all(c)) {
                bool clear = false;
                entity::for_each_field<M>([&](auto d, auto I) {
                    using F = typename detail::member_of<std::remove_cv_t<decltype(d.pointer)>>::type;
                    if constexpr (entity::opts_of<M, decltype(I)::value>.secret &&
                                  std::is_same_v<F, std::optional<std::string>>) {
                        const auto& v = row.*d.pointer;
                        clear = clear || (v && !v->empty() && !std::string_view(*v).starts_with(crypto_util::kPrefix));
                    }
                });
                if (!clear) continue;
                entity::encrypt_sensitive(row);
                Table::update(c, row);
                ++changed;
            }
            tx.commit();
            return changed;
        });
    });
}

}  // namespace velmora
