// Entity services of tables that keep one row per natural key (a device's
// profile of one kind, a serial port, a trusted endpoint, a device's link to
// one group). `insert` and `update` refuse a second row for a key with
// business error 40093 whose message is the id of the row already there; the
// check and the write run under the key's lock, so two concurrent writers of
// one key cannot both pass. The batch insert applies no rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/dao/dao_unit.hpp"
#include "base/keyed_lock.hpp"
#include "base/service/service_base.hpp"
#include "core/api/result_model.hpp"

namespace velmora {

template <class Dao>
class UniqueRowService : public BaseService<Dao> {
public:
    using Base = BaseService<Dao>;
    using typename Base::Model;
    using typename Base::Row;
    template <class T>
    using Task = typename Base::template Task<T>;

    using Base::Base;

    Task<Row> insert(Model row) const override {
        auto guard = co_await locks_.lock(lock_key(row));
        co_return co_await insert_locked(std::move(row));
    }
    Task<Row> update(Model row) const override {
        auto guard = co_await locks_.lock(lock_key(row));
        co_return co_await update_locked(std::move(row));
    }

    // The error that names the row already holding a key.
    static Error duplicate(const Row& holder) {
        return BizError(static_cast<std::int32_t>(ResultCode::RowExists), holder.read()->id).to_error();
    }

protected:
    // The cached row holding `row`'s key, other than the row `except` names.
    virtual std::optional<Row> holder(const Model& row, std::optional<std::string_view> except) const = 0;
    // The lock that guards `row`'s key.
    virtual std::string lock_key(const Model& row) const = 0;

    const KeyedLocks& locks() const { return locks_; }

    // The guarded writes, for callers that already hold the key's lock.
    Task<Row> insert_locked(Model row) const {
        if (auto found = holder(row, std::nullopt)) throw duplicate(*found);
        co_return co_await Base::insert(std::move(row));
    }
    Task<Row> update_locked(Model row) const {
        if (auto found = holder(row, row.id)) throw duplicate(*found);
        co_return co_await Base::update(std::move(row));
    }

private:
    KeyedLocks locks_;
};

// The per-device profile tables: one profile of a kind per device.
template <class Dao>
class DeviceProfileService : public UniqueRowService<Dao> {
public:
    using Base = UniqueRowService<Dao>;
    using typename Base::Model;
    using typename Base::Row;
    template <class T>
    using Task = typename Base::template Task<T>;

    using Base::Base;

    // The cached profile of a device, or none; never reads the table.
    std::optional<Row> get_by_device_id(std::string_view device_id) const {
        return this->dao()->get_by_device_id(device_id);
    }
    // Device id -> profile; profiles without a device id are left out.
    std::unordered_map<std::string, Row> get_device_id_map() const { return this->dao()->get_device_id_map(); }
    // Removes the device's profiles from table and cache.
    Task<void> delete_by_device_id(std::string device_id) const {
        co_await dao_unit::delete_by_device_id_now(*this->dao(), std::move(device_id));
    }
    // The same as one step of a write spanning several tables.
    dao_unit::Step delete_by_device_id_step(std::string device_id) const {
        return dao_unit::delete_by_device_id(*this->dao(), std::move(device_id));
    }

protected:
    std::optional<Row> holder(const Model& row, std::optional<std::string_view> except) const override {
        return this->dao()->find_cached(
            [&](const Model& r) { return r.device_id == row.device_id && (!except || r.id != *except); });
    }
    std::string lock_key(const Model& row) const override { return row.device_id; }
};

}  // namespace velmora
