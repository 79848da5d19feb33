// The generic export and import of a synchronised table, over its entity
// service, and the bodies of the participant mixin. Include it in the
// participating service's .cpp, which instantiates the mixin:
//   template class SyncParticipant<SnippetService, 16>;
#pragma once

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/dao/dao_unit.hpp"
#include "base/service/row_view.hpp"
#include "base/service/service_base_sync.hpp"
#include "core/json/codec.hpp"

namespace velmora::service_base_sync {

// Every current row of the service's table as a JSON array of row objects.
template <class S>
boost::asio::awaitable<nlohmann::json> export_current(const S& service) {
    auto rows = co_await service.find_all();
    auto out = nlohmann::json::array();
    for (const auto& row : rows) out.push_back(std::move(json::to_value(row.get()).raw()));
    co_return out;
}

namespace detail {

// The table as an import's next write finds it: the rows read before the
// import, with the rows it has planned so far.
template <class M>
class StagedRows final : public RowView<M> {
public:
    explicit StagedRows(const std::vector<Shared<M>>& rows) {
        for (const auto& row : rows) put(row.get());
    }

    bool contains(const std::string& id) const { return rows_.contains(id); }
    void put(M row) {
        std::string id = row.id;
        rows_.insert_or_assign(std::move(id), std::move(row));
    }
    std::optional<std::string> find_id(const typename RowView<M>::Pred& pred) const override {
        for (const auto& [id, row] : rows_) {
            if (pred(row)) return id;
        }
        return std::nullopt;
    }

private:
    std::unordered_map<std::string, M> rows_;
};

}  // namespace detail

// Makes the table hold the given rows: each is updated or inserted, rows that
// the service's own checks find already present under another id are kept,
// the skip-id row stays, and every other row is deleted. Every decision is
// made first, from the table as it stands and the service's own checks; then
// all writes run in one transaction, so a failure changes nothing.
template <class S>
boost::asio::awaitable<void> import_cloud(const S& service, nlohmann::json rows, std::optional<std::string> skip) {
    using M = typename S::Model;
    auto models = json::from_value<std::vector<M>>(json::Value(std::move(rows)));

    // No write of these rows through the service may pass its checks between
    // this plan and its commit.
    auto held = co_await service.hold_for_writes(models);
    // The checks see the table as the DAO holds it; what is deleted comes
    // from the service's own listing (a device listing leaves out the local
    // machine's row).
    auto dao = service.get_dao();
    const auto current = co_await dao->find_all();
    detail::StagedRows<M> table(current);
    const auto listed = co_await service.find_all();

    std::vector<dao_unit::Step> steps;
    std::set<std::string, std::less<>> handled;
    for (auto& model : models) {
        if (model.id.empty()) {
            spdlog::warn("[sync] import_cloud skip empty id");
            continue;
        }
        if (skip && model.id == *skip) {
            spdlog::warn("[sync] import_cloud skip id={}", model.id);
            continue;
        }
        const bool exists = table.contains(model.id);
        try {
            if (exists) service.check_update(model, table);
            else service.check_insert(model, table);
        } catch (const std::exception& e) {
            auto kept = duplicate_existing_id(e);
            if (!kept) throw;
            spdlog::warn("[sync] import_cloud skip duplicate id={}", model.id);
            handled.emplace(*kept);
            continue;
        }
        handled.insert(model.id);
        steps.push_back(exists ? dao_unit::update_row(*dao, model) : dao_unit::insert_row(*dao, model));
        table.put(std::move(model));
    }
    for (const auto& row : listed) {
        std::string id = row.read()->id;
        if (id.empty()) {
            spdlog::warn("[sync] import_cloud skip empty id");
            continue;
        }
        if (skip && id == *skip) {
            spdlog::warn("[sync] import_cloud skip id={}", id);
            continue;
        }
        if (!handled.contains(id)) steps.push_back(dao_unit::delete_row(*dao, std::move(id)));
    }
    co_await dao_unit::run(dao->get_conn(), std::move(steps));
}

}  // namespace velmora::service_base_sync

namespace velmora {

template <class Self, std::int8_t Type>
boost::asio::awaitable<nlohmann::json> SyncParticipant<Self, Type>::export_current() const {
    return service_base_sync::export_current(self());
}

template <class Self, std::int8_t Type>
boost::asio::awaitable<void> SyncParticipant<Self, Type>::import_cloud(nlohmann::json rows) const {
    return service_base_sync::import_cloud(self(), std::move(rows), this->skip_id());
}

}  // namespace velmora
