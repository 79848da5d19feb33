#include "app/http/auth_layer.hpp"

#include <atomic>
#include <unordered_set>
#include <vector>

#include "app/http/text_list.hpp"
#include "base/config/app_toml.hpp"
#include "base/system/framework.hpp"
#include "core/api/result_model.hpp"

namespace velmora::http {
namespace {

std::atomic<std::shared_ptr<const ApiTokenSource>>& token_source() {
    static std::atomic<std::shared_ptr<const ApiTokenSource>> source;
    return source;
}

struct PathSets {
    std::unordered_set<std::string_view> warmup_allow;
    std::unordered_set<std::string_view> require_paths;
    std::vector<std::string_view> require_prefixes;
};

const PathSets& path_sets() {
    static const PathSets sets = [] {
        PathSets s;
        for (auto p : split_list(kWarmupAllowPaths)) s.warmup_allow.insert(p);
        for (auto p : split_list(kRequirePaths)) s.require_paths.insert(p);
        s.require_prefixes = split_list(kRequirePrefixes);
        return s;
    }();
    return sets;
}

bool visible_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    }
    return true;
}

}  // namespace

void set_api_token_source(std::shared_ptr<const ApiTokenSource> source) { token_source().store(std::move(source)); }

std::optional<std::string> current_api_token() {
    auto source = token_source().load();
    if (!source) return std::nullopt;
    return source->api_token();
}

Response refusal(unsigned status, int code, std::optional<std::string_view> message) {
    ResultModel<> envelope{code, message ? std::optional<std::string>(*message) : std::nullopt, std::nullopt};
    return Response::json(status, envelope.to_json());
}

namespace auth_layer {

bool warmup_allowed(std::string_view path) { return path_sets().warmup_allow.count(path) != 0; }

bool requires_auth(std::string_view path) {
    auto& sets = path_sets();
    if (sets.require_paths.count(path)) return true;
    for (auto prefix : sets.require_prefixes) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

bool recovery_path(std::string_view path) {
    return path == "/system/fatal_error" || path == "/system/recover_master_key";
}

std::optional<Response> gate(const WarmupFlag& warmup, const Request& req) {
    if (!warmup.ready.load(std::memory_order_acquire) && !warmup_allowed(req.path)) {
        // A start-up that stopped for good says why, and keeps its way out open.
        auto failed = warmup.failed.load();
        if (!failed) return refusal(200, 503, "system warming up");
        if (!recovery_path(req.path)) return refusal(200, 503, *failed);
    }
    if (!requires_auth(req.path)) return std::nullopt;

    static constexpr std::string_view scheme = "Bearer ";
    auto value = req.header("authorization");
    if (!value || !visible_ascii(*value) || value->size() <= 6 || !value->starts_with(scheme)) {
        return refusal(401, 401, std::nullopt);
    }
    auto token = current_api_token();
    if (!token || *token != value->substr(scheme.size())) return refusal(401, 401, std::nullopt);
    return std::nullopt;
}

}  // namespace auth_layer
}  // namespace velmora::http
