#include "platform/service/cloud_sync_merge.hpp"

#include <unordered_map>

#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "platform/service/cloud_sync_crypto.hpp"

namespace velmora::cloud_sync {

ChoiceMap choice_map(const std::vector<CloudSyncChoice>& choices) {
    ChoiceMap map;
    for (const auto& choice : choices) {
        if (choice.side != 1 && choice.side != 2) throw to_error(ResultCode::SyncChoiceInvalid);
        map.insert_or_assign(std::pair{choice.sync_type, choice.id}, choice.side);
    }
    return map;
}

bool json_equal(const nlohmann::json& a, const nlohmann::json& b) {
    using T = nlohmann::json::value_t;
    const T ta = a.type();
    const T tb = b.type();
    auto integer = [](T t) { return t == T::number_integer || t == T::number_unsigned; };
    if (integer(ta) && integer(tb)) {
        if (ta == tb) return ta == T::number_integer ? a.get<std::int64_t>() == b.get<std::int64_t>()
                                                     : a.get<std::uint64_t>() == b.get<std::uint64_t>();
        // A negative signed value never equals an unsigned one.
        const auto& s = ta == T::number_integer ? a : b;
        const auto& u = ta == T::number_integer ? b : a;
        const auto sv = s.get<std::int64_t>();
        return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    if (ta != tb) return false;
    switch (ta) {
        case T::object: {
            if (a.size() != b.size()) return false;
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !json_equal(it.value(), *other)) return false;
            }
            return true;
        }
        case T::array: {
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!json_equal(a[i], b[i])) return false;
            return true;
        }
        case T::number_float:
            return a.get<double>() == b.get<double>();
        default:
            return a == b;
    }
}

std::vector<nlohmann::json> build_merged(std::int8_t code, const std::optional<std::string>& skip,
                                         const std::vector<nlohmann::json>& cloud,
                                         const std::vector<nlohmann::json>& local,
                                         const ChoiceMap& choices, bool cloud_unchanged) {
    auto skipped = [&](const std::string& id) { return skip && id == *skip; };
    std::vector<nlohmann::json> out;
    if (cloud_unchanged) {
        for (const auto& row : local) {
            auto id = row.is_object() ? row.find("id") : row.end();
            if (skip && id != row.end() && id->is_string() && id->get_ref<const std::string&>() == *skip) continue;
            out.push_back(row);
        }
        return out;
    }
    std::vector<std::string> order;
    std::unordered_map<std::string, nlohmann::json> held;
    for (const auto& row : cloud) {
        std::string id = object_id(row);
        if (skipped(id)) continue;
        auto [it, fresh] = held.try_emplace(id);
        if (fresh) order.push_back(id);
        it->second = row;
    }
    for (const auto& row : local) {
        std::string id = object_id(row);
        if (skipped(id)) continue;
        auto [it, fresh] = held.try_emplace(id);
        if (fresh) {
            order.push_back(id);
            it->second = row;
            continue;
        }
        if (json_equal(it->second, row)) continue;
        auto choice = choices.find(std::pair{code, id});
        if (choice == choices.end()) throw to_error(ResultCode::SyncChoiceInvalid);
        if (choice->second == 1) it->second = row;
    }
    out.reserve(order.size());
    for (const auto& id : order) {
        auto it = held.find(id);
        if (it == held.end()) throw Error("cloud sync merged item missing");
        out.push_back(std::move(it->second));
    }
    return out;
}

}  // namespace velmora::cloud_sync
