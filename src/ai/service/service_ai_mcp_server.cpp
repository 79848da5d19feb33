#include "ai/service/service_ai_mcp_server.hpp"

#include <time.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "base/service/sync_participant.hpp"
#include "core/entity/config_ops.hpp"
#include "core/entity/json_form.hpp"
#include "core/api/result_model.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"
#include "base/sync.hpp"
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

// One JSON value whose every element (array) or member value (object) is a string.
bool strings_in(const std::string& text, bool object) {
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded() || (object ? !value.is_object() : !value.is_array())) return false;
    return std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return v.is_string(); });
}

[[noreturn]] void refuse(ResultCode code) { throw to_error(code); }

}  // namespace

AiMcpServerService::AiMcpServerService(std::shared_ptr<AiMcpServerDao> dao,
                                       std::shared_ptr<const McpCommandResolver> resolver,
                                       std::shared_ptr<const McpClientPool> pool)
    : UniqueRowService(std::move(dao)),
      resolver_(std::move(resolver)),
      pool_(std::move(pool)),
      installs_(std::make_shared<AsyncMutex>()) {}

void AiMcpServerService::normalize_server(Model& row) {
    std::string name(utf8_util::trim(row.name));
    if (name.empty()) refuse(ResultCode::NameEmpty);
    row.name = std::move(name);
    for (auto* field : {&row.command, &row.args, &row.env, &row.url, &row.headers}) *field = trim_option(std::move(*field));
    if (row.transport == 0) {
        if (!row.command) refuse(ResultCode::McpCommandMissing);
    } else if (row.transport == 1) {
        if (!row.url) refuse(ResultCode::McpUrlMissing);
    } else {
        refuse(ResultCode::McpTransportInvalid);
    }
    if (row.args && !strings_in(*row.args, false)) refuse(ResultCode::McpArgsNotArray);
    if (row.env && !strings_in(*row.env, true)) refuse(ResultCode::McpEnvInvalid);
    if (row.headers && !strings_in(*row.headers, true)) refuse(ResultCode::McpEnvInvalid);
    if (row.timeout_secs && *row.timeout_secs < 1) refuse(ResultCode::McpTimeoutTooShort);
}

AiMcpServerService::Model AiMcpServerService::saved_by_user(Model row) {
    // The fine clock: no file written before this save has a later change
    // time, where a file's change time may run ahead of the coarse clock.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    row.user_saved_at = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    return row;
}

AiMcpServerService::Task<AiMcpServerService::Row> AiMcpServerService::save(Model row, bool is_new, McpStarter by) const {
    normalize_server(row);
    auto dao = get_dao();
    std::optional<Row> saved;
    // The name check and the write run under the name's lock.
    if (is_new) {
        saved = co_await insert(std::move(row));
    } else {
        // The DAO's refusals of an id come before the name's: it refuses an
        // empty one itself, and an unknown one without naming it.
        const std::string id = row.id;
        if (id.empty()) {
            saved = co_await dao->update(std::move(row));
        } else {
            auto found = co_await dao->find_by_id(id);
            if (!found) throw Error("update target not found in cache for id: " + id);
            saved = co_await update(std::move(row));
        }
    }
    // The answer waits for this row's server only; the others start beside it.
    // The id is copied first: a guard in the call's argument would live across the wait.
    std::string saved_id = saved->read()->id;
    co_await pool_->sync_from_db(std::move(saved_id), by);
    co_return std::move(*saved);
}

AiMcpServerService::Task<AiMcpServerService::Row> AiMcpServerService::create_server(Model row, McpStarter by) const {
    return save(std::move(row), true, by);
}

AiMcpServerService::Task<AiMcpServerService::Row> AiMcpServerService::update_server(Model row, McpStarter by) const {
    return save(std::move(row), false, by);
}

AiMcpServerService::Task<void> AiMcpServerService::delete_server(std::string id, McpStarter by) const {
    auto dao = get_dao();
    co_await dao->delete_by_id(id);
    pool_->stop_server(id);
    co_await pool_->sync_from_db(id, by);
}

AiMcpServerService::Task<std::vector<AiMcpServerService::ToolSnapshot>> AiMcpServerService::probe(Model row) const {
    normalize_server(row);
    auto resolved = co_await resolver_->resolve(judged(std::move(row), McpStarter::User));
    co_return co_await McpServerRuntime::probe(resolved);
}

AiMcpServerService::Task<AiMcpServerService::Row> AiMcpServerService::install_from_market(
    std::string market_id, std::map<std::string, std::string> values) const {
    // One at a time: the name check below holds until the row is written.
    auto guard = co_await installs_->lock();
    const auto items = co_await fetch_market();
    auto item = std::find_if(items.begin(), items.end(), [&](const McpMarketItem& i) { return i.id == market_id; });
    if (item == items.end()) throw Error("mcp market item not found: " + market_id);
    auto dao = get_dao();
    const auto rows = co_await dao->find_all();
    std::optional<std::int16_t> top;
    for (const auto& shared : rows) {
        const auto row = shared.get();
        if (row.name == item->name) throw Error("MCP server already installed: " + item->name);
        if (!top || row.sort > *top) top = row.sort;
    }
    const std::int16_t sort = top ? static_cast<std::int16_t>(*top + 1) : std::int16_t{1};
    auto built = build_from_market(*item, std::move(values), sort);
    co_return co_await create_server(saved_by_user(std::move(built)), McpStarter::User);
}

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
    co_await pool_->reconnect(id, McpStarter::User);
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
    return std::make_shared<AiMcpServerService>(app.require<AiMcpServerDao>(), app.require<McpCommandResolver>(),
                                                app.require<McpClientPool>());
});
VELMORA_SYNC_PARTICIPANT(AiMcpServerService);
VELMORA_AI_CRUD_OVER(AiMcpServerService, 13);

}  // namespace velmora
