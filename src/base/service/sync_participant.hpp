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
#include <vector>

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

// What an import changed, so that a failure can put the table back: the row
// before each write (none when the write created it).
template <class M>
class ImportUndo {
public:
    void record(std::string id, std::optional<M> before) { steps_.push_back({std::move(id), std::move(before)}); }

    // Reverts through the DAO itself, past the service's own rules. Best effort:
    // a step that fails is logged and the others still run.
    template <class Dao>
    boost::asio::awaitable<void> revert(const Dao& dao) {
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            try {
                if (!it->before) {
                    co_await dao->delete_by_id(it->id);
                } else if (co_await dao->find_by_id(it->id)) {
                    co_await dao->update(*it->before);
                } else {
                    co_await dao->insert(*it->before);
                }
            } catch (const std::exception& e) {
                spdlog::error("[sync] import_cloud revert id={} failed: {}", it->id, e.what());
            }
        }
        steps_.clear();
    }

private:
    struct Step {
        std::string id;
        std::optional<M> before;
    };
    std::vector<Step> steps_;
};

}  // namespace detail

// Makes the table hold the given rows: each is updated or inserted, rows that
// an insert found already present under another id are kept, the skip-id row
// stays, and every other row is deleted. All or nothing: a failure puts back
// every row the import had changed and is then returned.
template <class S>
boost::asio::awaitable<void> import_cloud(const S& service, nlohmann::json rows, std::optional<std::string> skip) {
    using M = typename S::Model;
    auto models = json::from_value<std::vector<M>>(json::Value(std::move(rows)));

    detail::ImportUndo<M> undo;
    std::exception_ptr failure;
    try {
        std::set<std::string, std::less<>> handled;
        for (auto& model : models) {
            if (model.id.empty()) {
                spdlog::info("[sync] import_cloud skip empty id");
                continue;
            }
            if (skip && model.id == *skip) {
                spdlog::info("[sync] import_cloud skip id={}", model.id);
                continue;
            }
            const std::string id = model.id;
            auto existing = co_await service.find_by_id(id);
            std::optional<M> before;
            if (existing) before = existing->get();
            try {
                if (existing) co_await service.update(std::move(model));
                else co_await service.insert(std::move(model));
            } catch (const std::exception& e) {
                auto kept = duplicate_existing_id(e);
                if (!kept) throw;
                spdlog::info("[sync] import_cloud skip duplicate id={}", id);
                handled.emplace(*kept);
                continue;
            }
            undo.record(id, std::move(before));
            handled.insert(id);
        }
        for (const auto& row : co_await service.find_all()) {
            M current = row.get();
            if (skip && current.id == *skip) {
                spdlog::info("[sync] import_cloud skip id={}", current.id);
                continue;
            }
            if (handled.contains(current.id)) continue;
            std::string id = current.id;
            co_await service.delete_by_id(id);
            undo.record(std::move(id), std::move(current));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await undo.revert(service.get_dao());
        std::rethrow_exception(failure);
    }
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
