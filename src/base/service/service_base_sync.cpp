#include "base/service/service_base_sync.hpp"

#include <nlohmann/json.hpp>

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
    syncers_.wire(
        app, entries, [](const auto& p) { return p->sync_type(); }, [](std::int8_t t) { return std::to_string(t); },
        {"sync service missing", "duplicate cloud sync type ", "cloud sync already wired"});
}

const Participants& SyncRegistry::all() const {
    if (!syncers_.get()) fatal("cloud sync not wired");
    return *syncers_.get();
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
