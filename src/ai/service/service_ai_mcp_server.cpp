#include "ai/service/service_ai_mcp_server.hpp"

#include <algorithm>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"
#include "core/entity/config_ops.hpp"
#include "core/entity/json_form.hpp"
#include "core/api/result_model.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/base_api.hpp"

namespace velmora {

template class SyncParticipant<AiMcpServerService, 13>;

namespace {

using entity::config::trim_option;

// A market field that holds a JSON array as text; absent or blank is empty.
template <class T>
std::vector<T> array_field(const std::optional<std::string>& text, const char* refusal) {
    if (!text || entity::config::is_blank(*text)) return {};
    try {
        return json::from_text<std::vector<T>>(utf8_util::trim(*text));
    } catch (const std::exception& e) {
        throw Error(refusal, e);
    }
}

}  // namespace

AiMcpServerService::Task<std::vector<McpMarketItem>> AiMcpServerService::fetch_market() {
    co_return co_await BaseApiService::api_data<std::vector<McpMarketItem>>(
        BaseApiService::api_get("/api/mcpMarketApi/list"));
}

AiMcpServerService::Model AiMcpServerService::build_from_market(const McpMarketItem& item,
                                                                std::map<std::string, std::string> values,
                                                                std::int16_t sort) {
    for (const auto& key : array_field<McpMarketEnvKey>(item.env_keys, "mcp market envKeys is not a JSON array")) {
        if (!key.required) continue;
        auto value = values.find(key.key);
        if (value == values.end() || entity::config::is_blank(value->second)) {
            throw Error("env " + key.key + " is required");
        }
    }
    const auto extra = array_field<std::string>(item.args, "mcp market args is not a JSON array");
    const auto pkg = trim_option(item.pkg);
    std::optional<std::string> entered;
    if (!values.empty()) entered = json::to_text(values);

    Model row;
    row.name = item.name;
    row.sort = sort;
    row.enabled = true;
    row.transport = 0;
    row.env = entered;
    auto require = [&](const std::optional<std::string>& field, const char* what) {
        if (!field) throw Error("mcp market item " + item.name + " has no " + what);
    };
    auto command_line = [&](std::vector<std::string> head) {
        head.insert(head.end(), extra.begin(), extra.end());
        return json::to_text(head);
    };
    switch (item.runtime) {
        case 0:
            require(pkg, "npm package");
            row.command = "npx";
            row.args = command_line({"-y", *pkg});
            break;
        case 1:
            require(pkg, "python package");
            row.command = "uvx";
            row.args = command_line({*pkg});
            break;
        case 2:
            require(pkg, "command");
            row.command = pkg;
            if (!extra.empty()) row.args = command_line({});
            break;
        case 3: {
            auto url = trim_option(item.url);
            require(url, "url");
            row.transport = 1;
            row.url = std::move(url);
            row.env = std::nullopt;
            row.headers = std::move(entered);
            break;
        }
        default:
            throw Error("unsupported mcp market runtime: " + std::to_string(item.runtime));
    }
    return row;
}

AiMcpServerService::Task<std::vector<RespAiMcpServerRuntime>> AiMcpServerService::list_runtime() const {
    auto dao = get_dao();
    auto rows = co_await dao->find_all();
    std::vector<RespAiMcpServerRuntime> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(runtime_of(*row.read()));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.server.sort < b.server.sort; });
    co_return out;
}

AiMcpServerService::Task<RespAiMcpServerRuntime> AiMcpServerService::reconnect(std::string id) const {
    co_await pool_->reconnect(id);
    auto dao = get_dao();
    auto row = co_await dao->find_by_id(id);
    if (!row) throw to_error(ResultCode::McpServerNotFound);
    co_return runtime_of(*row->read());
}

RespAiMcpServerRuntime AiMcpServerService::runtime_of(Model row) const {
    auto status = pool_->runtime_status(row.id);
    return {std::move(row), status.connected, status.tool_count, std::move(status.last_error)};
}

VELMORA_COMPONENT(AiMcpServerService, 200, [](AppRegistry& app) {
    return std::make_shared<AiMcpServerService>(app.require<AiMcpServerDao>(), app.require<McpClientPool>());
});
VELMORA_SYNC_PARTICIPANT(AiMcpServerService);
VELMORA_AI_CRUD_OVER(AiMcpServerService, 13);

}  // namespace velmora
