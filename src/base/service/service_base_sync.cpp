#include "base/service/service_base_sync.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"

namespace velmora {

std::optional<std::string> BaseSync::skip_id() const { return std::nullopt; }

BaseSync::Rows BaseSync::merged(Rows rows, const Rows&, const Rows&, std::int8_t) const { return rows; }

std::vector<SyncEntry>& sync_entries() {
    static std::vector<SyncEntry> entries;
    return entries;
}

namespace service_base_sync {

void SyncRegistry::wire(AppRegistry& app, const std::vector<SyncEntry>& entries) {
    Participants list;
    list.reserve(entries.size());
    for (auto entry : entries) {
        auto participant = entry(app);
        if (!participant) fatal("sync service missing");
        list.push_back(std::move(participant));
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a->sync_type() < b->sync_type(); });
    for (std::size_t i = 1; i < list.size(); ++i) {
        if (list[i - 1]->sync_type() == list[i]->sync_type())
            fatal("duplicate cloud sync type " + std::to_string(list[i]->sync_type()));
    }
    if (syncers_) fatal("cloud sync already wired");
    syncers_ = std::move(list);
}

const Participants& SyncRegistry::all() const {
    if (!syncers_) fatal("cloud sync not wired");
    return *syncers_;
}

namespace {
SyncRegistry& global() {
    static SyncRegistry registry;
    return registry;
}
}  // namespace

void wire(AppRegistry& app) { global().wire(app, sync_entries()); }

const Participants& all() { return global().all(); }

std::string object_string(const nlohmann::json& row, std::string_view member) {
    const nlohmann::json* value = nullptr;
    if (row.is_object()) {
        auto it = row.find(member);
        if (it != row.end()) value = &*it;
    }
    const std::string name(member);
    if (!value) throw Error("cloud sync item missing " + name);
    if (!value->is_string()) throw Error("cloud sync item " + name + " must be string");
    const auto& text = value->get_ref<const std::string&>();
    if (text.empty()) throw Error("cloud sync item " + name + " is empty");
    return text;
}

BaseSync::Rows keep_referenced(BaseSync::Rows rows, std::string_view member,
                               const std::set<std::string, std::less<>>& referenced) {
    std::map<std::string, BaseSync::Rows, std::less<>> buckets;
    std::vector<std::string> order;
    for (auto& row : rows) {
        std::string value = object_string(row, member);
        auto [it, fresh] = buckets.try_emplace(value);
        if (fresh) order.push_back(value);
        it->second.push_back(std::move(row));
    }
    BaseSync::Rows out;
    for (const auto& value : order) {
        auto node = buckets.extract(value);
        if (node.empty()) throw Error("keep_referenced bucket missing");
        auto& bucket = node.mapped();
        if (bucket.empty()) throw Error("keep_referenced empty bucket");
        BaseSync::Rows kept;
        for (const auto& row : bucket) {
            if (referenced.contains(object_string(row, "id"))) kept.push_back(row);
        }
        if (kept.empty()) kept.push_back(std::move(bucket.front()));
        for (auto& row : kept) out.push_back(std::move(row));
    }
    return out;
}

std::optional<std::string_view> duplicate_existing_id(const std::exception& e) {
    const BizError* biz = find_biz_error(e);
    if (!biz || biz->code != static_cast<std::int32_t>(ResultCode::RowExists)) return std::nullopt;
    return std::string_view(biz->message);
}

}  // namespace service_base_sync
}  // namespace velmora
