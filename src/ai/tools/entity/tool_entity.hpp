// The assistant's generic access to the application's own tables:
// "entity_list" and "entity_describe" name the tables and their fields,
// "entity_call" lists, reads and writes rows (every write through the
// approval gate, the tables and settings fields that guard the assistant
// itself never), "entity_notify" asks the user interfaces to reload a list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include <nlohmann/json_fwd.hpp>

#include "core/json/value.hpp"

namespace velmora {

class AiCrud;
class ToolConflictManager;
class ToolManager;
class WsManager;

namespace service_ai_crud {
class AiCrudRegistry;
}

// Where the entity tools find the tables: the process-wide registry, or one of the caller's.
class EntityTables {
public:
    explicit EntityTables(const service_ai_crud::AiCrudRegistry* registry = nullptr) : registry_(registry) {}
    std::shared_ptr<AiCrud> handler(std::string_view entity) const;
    nlohmann::json page_entities(std::uint64_t offset, std::uint64_t limit, const std::optional<std::string>& keyword) const;

private:
    const service_ai_crud::AiCrudRegistry* registry_;
};

// The page size of the entity tools: 8 when absent, then 1 to 20.
std::uint64_t entity_page_limit(std::optional<std::uint64_t> limit);

// What the four tools share: their id from `Self::kId`, the wrapped form of a
// copy, and the registration of a copy at start.
template <class Self>
class EntityTool : public ToolBase, public BaseApp {
public:
    explicit EntityTool(std::shared_ptr<ToolManager> manager) : manager_(std::move(manager)) {}
    std::int16_t tool_id() const override { return Self::kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;
    boost::asio::awaitable<void> start() override;

protected:
    std::shared_ptr<ToolManager> manager_;
};

struct ToolEntityCallArgs {
    std::string op;
    std::string entity;
    std::optional<std::string> id;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;
    std::optional<std::string> keyword;
    std::optional<std::vector<std::string>> ids;
    std::optional<json::Value> row;
    std::optional<std::string> internal_call_id;
    std::optional<std::vector<json::Value>> rows;
};

class ToolEntityCall : public EntityTool<ToolEntityCall> {
public:
    static constexpr std::string_view kName = "entity_call";
    static constexpr std::int16_t kId = 68;
    using Args = ToolEntityCallArgs;

    ToolEntityCall(std::shared_ptr<WsManager> ws, std::shared_ptr<ToolManager> manager,
                   std::shared_ptr<const ToolConflictManager> gate, EntityTables tables = EntityTables())
        : EntityTool(std::move(manager)), ws_(std::move(ws)), gate_(std::move(gate)), tables_(tables) {}
    std::string_view name() const override { return "ToolEntityCall"; }

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    static std::string require_id(const std::optional<std::string>& id);
    static std::vector<std::string> require_ids(const std::optional<std::vector<std::string>>& ids);
    static json::Value require_row(const std::optional<json::Value>& row);
    static std::vector<json::Value> require_rows(const std::optional<std::vector<json::Value>>& rows);
    // The refusal of a write that the assistant may never make, else none.
    static std::optional<std::string> read_only_refusal(std::string_view entity, const Args& args);

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<const ToolConflictManager> gate_;
    EntityTables tables_;
};

struct ToolEntityListArgs {
    std::optional<std::string> keyword;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

class ToolEntityList : public EntityTool<ToolEntityList> {
public:
    static constexpr std::string_view kName = "entity_list";
    static constexpr std::int16_t kId = 66;
    using Args = ToolEntityListArgs;

    explicit ToolEntityList(std::shared_ptr<ToolManager> manager, EntityTables tables = EntityTables())
        : EntityTool(std::move(manager)), tables_(tables) {}
    std::string_view name() const override { return "ToolEntityList"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    EntityTables tables_;
};

struct ToolEntityDescribeArgs {
    std::string entity;
    std::optional<std::string> keyword;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
};

class ToolEntityDescribe : public EntityTool<ToolEntityDescribe> {
public:
    static constexpr std::string_view kName = "entity_describe";
    static constexpr std::int16_t kId = 67;
    using Args = ToolEntityDescribeArgs;

    explicit ToolEntityDescribe(std::shared_ptr<ToolManager> manager, EntityTables tables = EntityTables())
        : EntityTool(std::move(manager)), tables_(tables) {}
    std::string_view name() const override { return "ToolEntityDescribe"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    EntityTables tables_;
};

struct ToolEntityNotifyArgs {
    std::int32_t entity_type = 0;
    std::optional<std::string> internal_call_id;
};

class ToolEntityNotify : public EntityTool<ToolEntityNotify> {
public:
    static constexpr std::string_view kName = "entity_notify";
    static constexpr std::int16_t kId = 72;
    using Args = ToolEntityNotifyArgs;

    ToolEntityNotify(std::shared_ptr<ToolManager> manager, std::shared_ptr<WsManager> ws)
        : EntityTool(std::move(manager)), ws_(std::move(ws)) {}
    std::string_view name() const override { return "ToolEntityNotify"; }
    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

private:
    std::shared_ptr<WsManager> ws_;
};

}  // namespace velmora
