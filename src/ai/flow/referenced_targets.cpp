#include "ai/flow/referenced_targets.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <unordered_map>
#include <vector>

#include "ai/flow/ref_tokens.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_group.hpp"

namespace velmora::referenced_targets {

namespace {

std::string path_name(std::string_view path) {
    std::string_view rest = path;
    while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
    if (rest.empty()) return std::string(path);
    const std::size_t cut = rest.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
}

bool targets_kind(ReqRefKind kind) {
    return kind == ReqRefKind::Device || kind == ReqRefKind::Group || kind == ReqRefKind::LocalPath;
}

}  // namespace

ReqRefPath resolve_local_path(std::string_view id) {
    const std::string path(utf8_util::trim(id));
    if (path.empty()) throw Error("referenced local path is empty");
    if (path.front() != '/') throw Error(fmt::format("referenced local path must be absolute: {}", path));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error(fmt::format("referenced local path not found: {}", path));
    std::int16_t kind;
    if (S_ISDIR(st.st_mode)) kind = 1;
    else if (S_ISREG(st.st_mode)) kind = 0;
    else throw Error(fmt::format("referenced local path is neither file nor directory: {}", path));
    return ReqRefPath{path, path_name(path), kind};
}

boost::asio::awaitable<std::optional<std::string>> build_referenced_targets_message(std::string message,
                                                                                   const DeviceService& devices,
                                                                                   const GroupService& groups) {
    std::vector<ReqRefToken> tokens = ref_tokens::parse_ref_tokens(message);
    std::erase_if(tokens, [](const ReqRefToken& t) { return !targets_kind(t.kind); });
    if (tokens.empty()) co_return std::nullopt;

    // The whole inventory once; the local machine is not among the devices.
    const std::vector<RespDevice> all = co_await devices.select_all_with_config();
    std::unordered_map<std::string, ReqRefDevice> by_id;
    std::unordered_map<std::string, std::vector<std::string>> members;
    by_id.reserve(all.size());
    for (const auto& d : all) {
        ReqRefDevice ref{d.device.id, d.device.name, d.device.host, d.device.os_type, std::nullopt};
        if (d.device.profile) {
            const auto trimmed = utf8_util::trim(*d.device.profile);
            if (!trimmed.empty()) ref.profile = std::string(trimmed);
        }
        if (d.group_id) members[*d.group_id].push_back(d.device.id);
        by_id.emplace(d.device.id, std::move(ref));
    }
    std::unordered_map<std::string, std::string> group_names;
    for (const auto& row : co_await groups.find_all()) {
        auto g = row.read();
        group_names.emplace(g->id, g->name);
    }

    ReqRefTargets targets;
    for (const auto& t : tokens) {
        switch (t.kind) {
            case ReqRefKind::Device: {
                auto it = by_id.find(t.id);
                if (it == by_id.end()) throw Error(fmt::format("referenced device not found: {}", t.id));
                targets.devices.push_back(it->second);
                break;
            }
            case ReqRefKind::Group: {
                auto name = group_names.find(t.id);
                if (name == group_names.end()) throw Error(fmt::format("referenced group not found: {}", t.id));
                auto m = members.find(t.id);
                std::vector<std::string> ids = m == members.end() ? std::vector<std::string>{} : m->second;
                for (const auto& id : ids) {
                    if (auto d = by_id.find(id); d != by_id.end()) targets.devices.push_back(d->second);
                }
                targets.groups.push_back(ReqRefGroup{t.id, name->second, std::move(ids)});
                break;
            }
            default:
                targets.local_paths.push_back(resolve_local_path(t.id));
                break;
        }
    }
    if (targets.groups.empty() && targets.devices.empty() && targets.local_paths.empty()) co_return std::nullopt;
    co_return std::string(kHeader) + json::to_text(targets);
}

}  // namespace velmora::referenced_targets
