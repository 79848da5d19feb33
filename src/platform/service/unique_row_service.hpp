// Entity services of tables that keep one row per natural key (a device's
// profile of one kind, a serial port, a trusted endpoint, a device's link to
// one group, a group's name). `insert` and `update` refuse a second row for a key with
// business error 40093 whose message is the id of the row already there; the
// check and the write run under the key's lock, so two concurrent writers of
// one key cannot both pass. The batch insert applies no rule.
#pragma once

#include <optional>
#include <set>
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

    void check_insert(const Model& row, const RowView<Model>& rows) const override { refuse_held(row, {}, rows); }
    void check_update(const Model& row, const RowView<Model>& rows) const override {
        refuse_held(row, row.id, rows);
    }
    // Every key's lock, in key order, so two holders of several keys never
    // wait on each other.
    Task<std::vector<std::shared_ptr<void>>> hold_for_writes(const std::vector<Model>& rows) const override {
        std::set<std::string> keys;
        for (const auto& row : rows) keys.insert(lock_key(row));
        std::vector<std::shared_ptr<void>> held;
        for (const auto& key : keys) held.push_back(co_await locks_.lock(key));
        co_return held;
    }

    // The checked insert of `row` as one step of a write spanning several
    // tables (dao_unit::run). The caller holds `hold_for_writes({row})` from
    // before this call until the unit has run; a refused row throws here,
    // before anything is written.
    dao_unit::Step insert_step(Model row) const {
        check_insert(row, CachedRows<Model>(*this->dao()));
        return dao_unit::insert_row(*this->dao(), std::move(row));
    }

    // The error that names the row already holding a key.
    static Error duplicate(std::string holder_id) {
        return BizError(static_cast<std::int32_t>(ResultCode::RowExists), std::move(holder_id)).to_error();
    }

protected:
    // Whether two rows carry the same key.
    virtual bool same_key(const Model& a, const Model& b) const = 0;
    // Whether `row` may be written although another row holds its key.
    virtual bool may_share_key(const Model& row) const { return false; }
    // The lock that guards `row`'s key.
    virtual std::string lock_key(const Model& row) const = 0;

    const KeyedLocks& locks() const { return locks_; }

    // The guarded writes, for callers that already hold the key's lock.
    Task<Row> insert_locked(Model row) const { return Base::insert(std::move(row)); }
    Task<Row> update_locked(Model row) const { return Base::update(std::move(row)); }

private:
    // 40093 naming the row, other than `except`, that already holds `row`'s key.
    void refuse_held(const Model& row, std::optional<std::string_view> except, const RowView<Model>& rows) const {
        auto found =
            rows.find_id([&](const Model& r) { return same_key(r, row) && (!except || r.id != *except); });
        if (found && !may_share_key(row)) throw duplicate(std::move(*found));
    }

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

    // The write of a device's profile as one step of a write spanning several
    // tables: the device's existing profile of this kind is updated (an empty
    // id takes that profile's id, another id is 40082), or the profile is
    // inserted. The caller holds `hold_for_writes({row})` until the unit has run.
    dao_unit::Step upsert_step(Model row) const {
        auto existing = get_by_device_id(row.device_id);
        if (!existing) return this->insert_step(std::move(row));
        const std::string id = existing->read()->id;
        if (row.id.empty()) row.id = id;
        else if (row.id != id) throw to_error(ResultCode::ConfigIdMismatch);
        this->check_update(row, CachedRows<Model>(*this->dao()));
        return dao_unit::update_row(*this->dao(), std::move(row));
    }

protected:
    bool same_key(const Model& a, const Model& b) const override { return a.device_id == b.device_id; }
    std::string lock_key(const Model& row) const override { return row.device_id; }
};

}  // namespace velmora
