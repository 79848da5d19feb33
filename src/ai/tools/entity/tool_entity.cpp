#include "ai/tools/entity/tool_entity.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/service/service_ai_crud.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/utf8_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {
VELMORA_JSON(ToolEntityCallArgs, (op, entity, id, limit, offset, keyword, ids, row, internal_call_id, rows))
VELMORA_JSON_OPTIONS(ToolEntityCallArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
VELMORA_JSON(ToolEntityListArgs, (keyword, offset, limit))
VELMORA_JSON(ToolEntityDescribeArgs, (entity, keyword, offset, limit))
VELMORA_JSON(ToolEntityNotifyArgs, (entity_type, internal_call_id))
VELMORA_JSON_OPTIONS(ToolEntityNotifyArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolEntityCallArgs);
VELMORA_JSON_IMPL(velmora::ToolEntityListArgs);
VELMORA_JSON_IMPL(velmora::ToolEntityDescribeArgs);
VELMORA_JSON_IMPL(velmora::ToolEntityNotifyArgs);

namespace velmora {

using boost::asio::awaitable;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kMissingCallId = "internal_call_id of the tool call is missing";

// Tables and settings fields that decide what the assistant may do, or hold
// the user's trust and secrets: the assistant reads them, never writes them.
constexpr std::array<std::string_view, 7> kReadOnlyEntities{
    "command_rule", "command_allow", "known_host", "account_token", "ai_mcp_server", "ai_file_change", "job_indicator"};
constexpr std::array<std::string_view, 6> kReadOnlyConfigFields{
    "danger_words", "audit_policy", "web_fetch_trusted_hosts", "notify_email", "confirm_prefix_skip_tokens",
    "confirm_prefix_tools"};
constexpr std::array<std::string_view, 2> kReadOnlyConfigPrefixes{"assist_", "notify_webhook_"};

bool read_only_config_field(std::string_view key) {
    if (std::find(kReadOnlyConfigFields.begin(), kReadOnlyConfigFields.end(), key) != kReadOnlyConfigFields.end())
        return true;
    return std::any_of(kReadOnlyConfigPrefixes.begin(), kReadOnlyConfigPrefixes.end(),
                       [&](std::string_view p) { return key.starts_with(p); });
}

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// The error with its causes, as the model reads it.
std::string chain_text(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) return fmt::format("{}", fmt::join(err->chain(), ": "));
    return e.what();
}

std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The value as the call's one output item and as the model's text.
std::string publish(kiln_agent::ToolContext& ctx, const Json& value) {
    auto text = compact(value);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    return text;
}

}  // namespace

std::uint64_t entity_page_limit(std::optional<std::uint64_t> limit) {
    return std::clamp<std::uint64_t>(limit.value_or(8), 1, 20);
}

std::shared_ptr<AiCrud> EntityTables::handler(std::string_view entity) const {
    return registry_ ? registry_->handler(entity) : service_ai_crud::handler(entity);
}

Json EntityTables::page_entities(std::uint64_t offset, std::uint64_t limit,
                                 const std::optional<std::string>& keyword) const {
    return registry_ ? registry_->page_entities(offset, limit, keyword)
                     : service_ai_crud::page_entities(offset, limit, keyword);
}

template <class Self>
kiln_agent::DynamicTool EntityTool<Self>::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(static_cast<const Self&>(*this), *this, std::move(done));
}

template <class Self>
awaitable<void> EntityTool<Self>::start() {
    manager_->register_tool(std::make_shared<Self>(static_cast<const Self&>(*this)));
    co_return;
}

template class EntityTool<ToolEntityCall>;
template class EntityTool<ToolEntityList>;
template class EntityTool<ToolEntityDescribe>;
template class EntityTool<ToolEntityNotify>;

// ---- entity_call

std::string ToolEntityCall::require_id(const std::optional<std::string>& id) {
    if (!id) fail("id is required");
    if (utf8_util::trim(*id).empty()) fail("id is empty");
    return *id;
}

std::vector<std::string> ToolEntityCall::require_ids(const std::optional<std::vector<std::string>>& ids) {
    if (!ids) fail("ids is required");
    if (ids->empty()) fail("ids is empty");
    for (const auto& id : *ids)
        if (utf8_util::trim(id).empty()) fail("id is empty");
    return *ids;
}

json::Value ToolEntityCall::require_row(const std::optional<json::Value>& row) {
    if (!row || row->is_null()) fail("row is required");
    if (!row->raw().is_object()) fail("row must be an object");
    return *row;
}

std::vector<json::Value> ToolEntityCall::require_rows(const std::optional<std::vector<json::Value>>& rows) {
    if (!rows) fail("rows is required");
    if (rows->empty()) fail("rows is empty");
    for (const auto& r : *rows)
        if (!r.raw().is_object()) fail("row must be an object");
    return *rows;
}

std::optional<std::string> ToolEntityCall::read_only_refusal(std::string_view entity, const Args& args) {
    const auto name = utf8_util::trim(entity);
    if (std::find(kReadOnlyEntities.begin(), kReadOnlyEntities.end(), name) != kReadOnlyEntities.end())
        return fmt::format("entity {} is read-only for the assistant", name);
    if (name != "config") return std::nullopt;
    std::vector<const Json*> rows;
    if (args.row && args.row->raw().is_object()) rows.push_back(&args.row->raw());
    if (args.rows)
        for (const auto& r : *args.rows)
            if (r.raw().is_object()) rows.push_back(&r.raw());
    for (const auto* r : rows)
        for (const auto& [key, value] : r->items())
            if (read_only_config_field(key)) return fmt::format("config field {} is read-only for the assistant", key);
    return std::nullopt;
}

std::string ToolEntityCall::description() const {
    return "对 entity_list 列出的表做 list/get/insert/update/delete。list 用 offset/limit/keyword 翻页，不要一次拉全表。"
           "get/update 必须带 id。insert 一条用 row，成批用 rows，不要一条条调。delete 一条用 id，成批用 ids。row 与 "
           "rows、id 与 ids 不能同时传。insert/update 的 row 只传要写的字段；hidden 字段读出来是 null，有真实值时写入。"
           "update 只改传入字段，其余保持原值。写操作会先请用户确认。写操作成功后前端页面不会自动刷新，须再调 "
           "entity_notify，传入对应 entity_type 数字。";
}

kiln_agent::Value ToolEntityCall::parameters() const {
    return kiln_agent::Value(Json{
        {"type", "object"},
        {"properties",
         {{"entity", {{"type", "string"}, {"description", "表名，来自 entity_list"}}},
          {"op",
           {{"type", "string"},
            {"enum", {"list", "get", "insert", "update", "delete"}},
            {"description", "list 分页查行；get 按 id 取一行；insert 新增（row 或 rows）；update 按 id 合并字段；delete "
                            "按 id 或 ids 删除"}}},
          {"id", {{"type", "string"}, {"description", "get/update/delete 单条必填"}}},
          {"ids", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "delete 批量，与 id 互斥"}}},
          {"row", {{"type", "object"}, {"description", "insert 单条必填；update 必填且必须含 id"}}},
          {"rows", {{"type", "array"}, {"items", {{"type", "object"}}}, {"description", "insert 批量，与 row 互斥"}}},
          {"keyword", {{"type", "string"}, {"description", "list 可选，在行 JSON 上过滤"}}},
          {"offset", {{"type", "integer"}, {"description", "list 从第几条开始，默认 0"}}},
          {"limit", {{"type", "integer"}, {"description", "list 本页条数，默认 8，上限 20"}}}}},
        {"required", {"entity", "op"}},
    });
}

awaitable<std::string> ToolEntityCall::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) fail(std::string(kMissingCallId));
    const std::string call_id = *args.internal_call_id;
    const std::string op(utf8_util::trim(args.op));
    const bool write = op == "insert" || op == "update" || op == "delete";
    if (write) {
        if (auto refusal = read_only_refusal(args.entity, args)) throw AiToolError::denied(std::move(*refusal));
        auto shown = args;
        shown.internal_call_id.reset();
        co_await gate_->confirm_before_execute(run, call_id, std::string(kName), shown);
    }

    std::optional<Json> value;
    std::optional<std::string> failure;
    std::int32_t notify = 0;
    try {
        const auto table = tables_.handler(args.entity);
        notify = table->notify_entity_type();
        if (op == "get") {
            value = co_await table->get(require_id(args.id));
        } else if (op == "list") {
            value = co_await table->list(args.offset.value_or(0), entity_page_limit(args.limit), args.keyword);
        } else if (op == "insert") {
            const bool one = args.row && !args.row->is_null();
            if (one && args.rows) fail("row and rows cannot both be set");
            if (one) {
                value = co_await table->insert(require_row(args.row).raw());
            } else if (args.rows) {
                std::vector<Json> rows;
                for (auto& r : require_rows(args.rows)) rows.push_back(std::move(r.raw()));
                value = co_await table->insert_many(std::move(rows));
            } else {
                fail("row or rows is required");
            }
        } else if (op == "update") {
            value = co_await table->update(require_row(args.row).raw());
        } else if (op == "delete") {
            if (args.id && args.ids) fail("id and ids cannot both be set");
            if (args.id) {
                value = co_await table->remove(require_id(args.id));
            } else if (args.ids) {
                value = co_await table->delete_many(require_ids(args.ids));
            } else {
                fail("id or ids is required");
            }
        } else {
            fail(fmt::format("unknown op: {}", op));
        }
    } catch (const AiToolError&) {
        throw;
    } catch (const std::exception& e) {
        failure = chain_text(e);
    }
    if (failure) fail(std::move(*failure));
    if (write) ws_->broadcast_all(RespEventEntityNotify{notify}.to_resp());
    co_return publish(ctx, *value);
}


// ---- entity_list

std::string ToolEntityList::description() const {
    return "列出本应用可读写的数据表（通用 CRUD 入口，类似先看有哪些表）。只返回表名和字段数，不含行数据。keyword "
           "按表名过滤；offset/limit 翻页，total 大于本页时继续翻。读字段用 entity_describe，读写行用 entity_call。";
}

kiln_agent::Value ToolEntityList::parameters() const {
    return kiln_agent::Value(Json{
        {"type", "object"},
        {"properties",
         {{"keyword", {{"type", "string"}, {"description", "可选，按表名过滤"}}},
          {"offset", {{"type", "integer"}, {"description", "从第几条开始，默认 0"}}},
          {"limit", {{"type", "integer"}, {"description", "本页条数，默认 8，上限 20"}}}}},
    });
}

awaitable<std::string> ToolEntityList::call(Args args, kiln_agent::ToolContext& ctx) const {
    Json page;
    try {
        page = tables_.page_entities(args.offset.value_or(0), entity_page_limit(args.limit), args.keyword);
    } catch (const std::exception& e) {
        fail(chain_text(e));
    }
    co_return publish(ctx, page);
}


// ---- entity_describe

std::string ToolEntityDescribe::description() const {
    return "查看一张表的字段名、类型、是否敏感。hidden=true 的字段读出来是 null，insert/update 可以写入真实值。keyword "
           "按字段名过滤；offset/limit 翻页，total 大于本页时继续翻。先 entity_list 拿到表名再调用。读写行用 entity_call。";
}

kiln_agent::Value ToolEntityDescribe::parameters() const {
    return kiln_agent::Value(Json{
        {"type", "object"},
        {"properties",
         {{"entity", {{"type", "string"}, {"description", "表名，来自 entity_list，如 config"}}},
          {"keyword", {{"type", "string"}, {"description", "可选，按字段名过滤"}}},
          {"offset", {{"type", "integer"}, {"description", "从第几条开始，默认 0"}}},
          {"limit", {{"type", "integer"}, {"description", "本页条数，默认 8，上限 20"}}}}},
        {"required", {"entity"}},
    });
}

awaitable<std::string> ToolEntityDescribe::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::shared_ptr<AiCrud> table;
    try {
        table = tables_.handler(args.entity);
    } catch (const std::exception& e) {
        fail(chain_text(e));
    }
    std::string keyword;
    if (args.keyword) keyword = utf8_util::to_lower(utf8_util::trim(*args.keyword));
    std::vector<const AiFieldMeta*> kept;
    for (const auto& f : table->fields())
        if (keyword.empty() || utf8_util::to_lower(f.name).find(keyword) != std::string::npos) kept.push_back(&f);
    const auto offset = args.offset.value_or(0);
    const auto limit = entity_page_limit(args.limit);
    Json fields = Json::array();
    for (std::uint64_t i = offset; i < kept.size() && fields.size() < limit; ++i)
        fields.push_back(Json{{"hidden", kept[i]->hidden}, {"name", kept[i]->name}, {"ty", kept[i]->ty}});
    co_return publish(ctx, Json{{"entity", table->entity()},
                                {"fields", std::move(fields)},
                                {"limit", limit},
                                {"offset", offset},
                                {"total", kept.size()}});
}


// ---- entity_notify

std::string ToolEntityNotify::description() const {
    return "不写库，只通知前端按传入的 entity_type 数字刷新对应列表。entity_call 等 CRUD "
           "写库成功后前端仍未刷新时调用，或写完后主动配套调用；传入对应 entity_type 数字。";
}

kiln_agent::Value ToolEntityNotify::parameters() const {
    return kiln_agent::Value(Json{
        {"type", "object"},
        {"properties",
         {{"entity_type",
           {{"type", "integer"},
            {"description", "要刷新的实体类型数字，与 BaseTarget.entity_type 一致；须与刚写库的表对应"}}}}},
        {"required", {"entity_type"}},
    });
}

awaitable<std::string> ToolEntityNotify::call(Args args, kiln_agent::ToolContext& ctx) const {
    if (!args.internal_call_id) fail(std::string(kMissingCallId));
    ws_->broadcast_all(RespEventEntityNotify{args.entity_type}.to_resp());
    co_return publish(ctx, Json{{"notified", args.entity_type}});
}


VELMORA_COMPONENT(ToolEntityCall, 200, [](AppRegistry& app) {
    return std::make_shared<ToolEntityCall>(app.require<WsManager>(), app.require<ToolManager>(),
                                            app.require<ToolConflictManager>());
});
VELMORA_COMPONENT(ToolEntityList, 200, [](AppRegistry& app) {
    return std::make_shared<ToolEntityList>(app.require<ToolManager>());
});
VELMORA_COMPONENT(ToolEntityDescribe, 200, [](AppRegistry& app) {
    return std::make_shared<ToolEntityDescribe>(app.require<ToolManager>());
});
VELMORA_COMPONENT(ToolEntityNotify, 200, [](AppRegistry& app) {
    return std::make_shared<ToolEntityNotify>(app.require<ToolManager>(), app.require<WsManager>());
});

}  // namespace velmora
