// DAO of the alert episodes. The history is read from the table by indexed
// queries; only the open (firing) episodes are held in memory, so start-up
// and memory do not grow with the history, which is kept bounded by `prune`.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/dao/dao_base.hpp"
#include "base/dao/dao_unit.hpp"
#include "core/entity/job_indicator_alert.hpp"

namespace velmora {

extern template class BaseDao<entity::job_indicator_alert::Model>;

class JobIndicatorAlertDao : public BaseDao<entity::job_indicator_alert::Model> {
public:
    explicit JobIndicatorAlertDao(std::shared_ptr<DataConnFactory> factory);

    // Reads go to the table; the cache holds the firing episodes, kept so by
    // the load and by every write of this DAO (and cleared of the rows a
    // unit of writes deletes).
    bool cache_all() const override { return false; }
    // Creates the table and its indexes, then loads the firing episodes.
    Task<void> start() override;
    Task<void> load() override;
    Task<Row> insert(Model row) override;
    // The insert, calling `committed` with the stored row under the write
    // lock once it has committed: inserts call it in the order they
    // committed. What it throws is logged; the row stays stored.
    Task<Row> insert(Model row, std::function<void(const Model&)> committed);
    Task<std::vector<Row>> insert_batch(std::vector<Model> rows) override;
    Task<Row> update(Model row) override;
    // Updates the rows in one transaction.
    Task<std::vector<Row>> update_batch(std::vector<Model> rows);
    // The update as a step of a unit of writes with other tables: the row is
    // sealed now, and the cache follows its status once the unit commits.
    dao_unit::Step update_step(Model row) const;
    Task<std::uint64_t> delete_by_id(std::string id) override;
    // Deletes the rows in one transaction; the number deleted.
    Task<std::uint64_t> delete_ids(std::vector<std::string> ids);

    // Newest first (by alert_at), at most `limit`.
    Task<std::vector<Row>> find_recent(std::uint64_t limit);
    // The pair's episodes, newest first.
    Task<std::vector<Row>> find_by_pair(std::string job_device_id, std::string job_indicator_id);
    // The firing episodes held in memory.
    std::vector<Row> find_firing() const;
    // Every job device id of the history, from its index; a short read on
    // the caller's thread, for the synchronous reference checks.
    std::set<std::string, std::less<>> job_device_ids() const;
    // Deletes at most `batch` closed episodes that fired before `before_ms`
    // or are not among the newest `keep_rows`; the number deleted.
    Task<std::uint64_t> prune(std::int64_t before_ms, std::uint64_t keep_rows, std::uint64_t batch);

private:
    // The handle of a row the table now holds; the cache follows its status.
    // Called under the write lock.
    Row keep(Model stored) const;
    // The whole write, table and cache, under the table's write lock.
    template <class F>
    auto locked(F&& f) const;
};

}  // namespace velmora
