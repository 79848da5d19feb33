// The contract of the request-bound role agents and what they read of the
// running chat: its session (model rows, thinking level, approval mode), the
// request's tools by domain, the request's tool server and the chat title.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"
#include "core/entity/ai_provide.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora {

// Tool domains of the roles.
enum class AgentDomain : std::uint8_t { Main = 0, Alert = 1, Discover = 2, Audit = 3 };

// What a role reads of a request's chat session.
struct RoleSession {
    entity::ai_provide::Model main;
    std::optional<entity::ai_provide::Model> assist;
    std::string chat_id;
    std::optional<std::string> thinking_level;
    std::int32_t confirm_mode = 0;  // 0 Manual, 1 Auto, 2 Silent
    // The assist row, else a copy of the main row.
    entity::ai_provide::Model light_provide() const { return assist ? *assist : main; }
};

// The session cache, tool collection, tool-activation store and chat service
// as the roles use them.
class RoleServices {
public:
    virtual ~RoleServices() = default;
    // A copy of the request's session; none when the request is not running.
    virtual std::optional<RoleSession> session(const std::string& req_id) const = 0;
    // The request's tools serving `domain` (the main domain adds the MCP tools).
    virtual std::vector<kiln_agent::DynamicTool> collect(const std::string& req_id, AgentDomain domain) const = 0;
    // The request's tool server when one is bound.
    virtual std::optional<kiln_agent::ToolServerHandle> tool_handle(const std::string& req_id) const = 0;
    // Binds a tool server over `tools` unless one is bound; the bound handle.
    virtual kiln_agent::ToolServerHandle bind_handle(const std::string& req_id,
                                                     std::vector<kiln_agent::DynamicTool> tools) = 0;
    // `bind_handle` over the main domain's `collect`.
    virtual kiln_agent::ToolServerHandle bind_main(const std::string& req_id) {
        return bind_handle(req_id, collect(req_id, AgentDomain::Main));
    }
    // True while the chat still has the default title.
    virtual boost::asio::awaitable<bool> needs_title(std::string chat_id) const = 0;
    // Looks up the MCP client pool the audit role needs; throws the registry's error.
    virtual void resolve_mcp_pool() const = 0;
};

class AgentBase {
public:
    virtual ~AgentBase() = default;
    // Throws "unknown req_id: {req_id}" when the request has no session, or the factory's error.
    virtual boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const = 0;
};

// The request-bound roles over one set of services; each is a component.
class RoleAgent : public AgentBase, public BaseApp {
public:
    explicit RoleAgent(std::shared_ptr<RoleServices> services) : services_(std::move(services)) {}

protected:
    // The session of `req_id`; throws "unknown req_id: {req_id}".
    RoleSession session_of(const std::string& req_id) const;
    std::shared_ptr<RoleServices> services_;
};

class AgentMain final : public RoleAgent {
public:
    using RoleAgent::RoleAgent;
    std::string_view name() const override { return "AgentMain"; }
    boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const override;
    // Binds the request's tool server ahead of the build, which then keeps
    // it; nothing once the request has ended or when one is bound.
    void bind_tools(const std::string& req_id) const;
};

class AgentDirect final : public RoleAgent {
public:
    using RoleAgent::RoleAgent;
    std::string_view name() const override { return "AgentDirect"; }
    boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const override;
};

class AgentAlert final : public RoleAgent {
public:
    using RoleAgent::RoleAgent;
    std::string_view name() const override { return "AgentAlert"; }
    boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const override;
};

class AgentDiscover final : public RoleAgent {
public:
    using RoleAgent::RoleAgent;
    std::string_view name() const override { return "AgentDiscover"; }
    boost::asio::awaitable<kiln_agent::Agent> build_ai_agent(std::string req_id) const override;
};

// AgentRouter and AgentAudit sit beside their answer parsers (role_output.hpp).

}  // namespace velmora
