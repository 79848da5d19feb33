// The generic entity service: one per table, over that table's DAO. Its six
// data operations forward to the DAO operation of the same name; a service
// replaces any of them by overriding it, for every caller.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "base/dao/dao_base.hpp"
#include "base/service/row_view.hpp"

namespace velmora {

// `D` is the table's concrete DAO type (a BaseDao<Model>).
template <class D>
class BaseService : public BaseApp {
public:
    using Dao = D;
    using Model = typename D::Model;
    using Row = Shared<Model>;
    using DaoHandle = std::shared_ptr<BaseDao<Model>>;
    template <class T>
    using Task = boost::asio::awaitable<T>;

    explicit BaseService(std::shared_ptr<D> dao) : dao_(std::move(dao)) {}

    // A DAO handle of the table; every handle reaches the same row cache.
    // Throws Error when the DAO cannot be handed out.
    virtual DaoHandle get_dao() const { return dao_; }

    // The operations only capture their argument when called; the work,
    // get_dao included, starts when the caller awaits them.
    virtual Task<std::optional<Row>> find_by_id(std::string id) const {
        auto dao = get_dao();
        co_return co_await dao->find_by_id(std::move(id));
    }
    virtual Task<std::vector<Row>> find_all() const {
        auto dao = get_dao();
        co_return co_await dao->find_all();
    }
    virtual Task<Row> insert(Model row) const {
        auto dao = get_dao();
        check_insert(row, CachedRows<Model>(*dao));
        co_return co_await dao->insert(std::move(row));
    }
    // The JSON array of find_all's rows, when the cache gives it at once;
    // none otherwise. A service that changes find_all changes this with it.
    virtual Task<std::shared_ptr<const std::string>> find_all_json() const {
        auto dao = get_dao();
        if (!dao->cache_all()) co_return nullptr;
        co_return dao->cached_rows_json();
    }
    virtual Task<std::vector<Row>> insert_batch(std::vector<Model> rows) const {
        auto dao = get_dao();
        co_return co_await dao->insert_batch(std::move(rows));
    }
    virtual Task<Row> update(Model row) const {
        auto dao = get_dao();
        check_update(row, CachedRows<Model>(*dao));
        co_return co_await dao->update(std::move(row));
    }
    virtual Task<std::uint64_t> delete_by_id(std::string id) const {
        auto dao = get_dao();
        co_return co_await dao->delete_by_id(std::move(id));
    }

    // What `insert` and `update` refuse, checked against the table as `rows`
    // shows it, without writing: each throws the error the write would end
    // with. A write planned ahead (a cloud import) decides with them.
    virtual void check_insert(const Model& row, const RowView<Model>& rows) const {}
    virtual void check_update(const Model& row, const RowView<Model>& rows) const {}
    // Holds, while the guards live, what `insert` and `update` hold across
    // their check and write (per-key locks), for every key of `rows`.
    virtual Task<std::vector<std::shared_ptr<void>>> hold_for_writes(const std::vector<Model>& rows) const {
        co_return std::vector<std::shared_ptr<void>>{};
    }

protected:
    const std::shared_ptr<D>& dao() const { return dao_; }

private:
    std::shared_ptr<D> dao_;
};

}  // namespace velmora
