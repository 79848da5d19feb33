// Deferred tools: per request, the tool server of the request's tools and a
// catalogue of the tools offered at once and those held back; per chat, the
// held-back tools the model has activated through tool search.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "kiln/agent/hook.hpp"
#include "kiln/agent/tool.hpp"

namespace velmora {

class McpToolSource;

struct DeferredTool {
    std::string name;
    std::string summary;  // one line
    std::string description;

    // The summary is the description's first sentence or line, trimmed, at most 80 characters.
    static DeferredTool make(std::string name, std::string description);
};

// A request's tools: those always offered and those offered once activated.
struct ToolCatalog {
    std::vector<std::string> always_offered;
    std::vector<DeferredTool> deferred;
};

class ToolActivationStore : public BaseApp {
public:
    // The running request's tool list; none for a request not running.
    using RequestTools = std::function<std::optional<ToolList>(const std::string& req_id)>;
    using McpResolver = std::function<std::shared_ptr<const McpToolSource>()>;  // throws when missing
    using DonePushResolver = std::function<DonePushRef()>;                        // throws when missing

    // A store with no services: reads answer from its own maps only.
    ToolActivationStore();
    ToolActivationStore(RequestTools request_tools, McpResolver mcp, DonePushResolver done);
    std::string_view name() const override { return "ToolActivationStore"; }

    // Built on first use from the request's tools and shared, not copied, by
    // every later call; none without a session or MCP pool.
    virtual std::shared_ptr<const ToolCatalog> catalog(const std::string& req_id) const;
    // The names of the tools in the request's tool server, sorted; empty when not bound.
    virtual std::vector<std::string> handle_names(const std::string& req_id) const;
    // The deferred tools activated for the chat.
    virtual std::set<std::string> activated(const std::string& chat_id) const;

    void activate(const std::string& chat_id, const std::vector<std::string>& names) const;
    // Drops the chat's activations (the chat is gone).
    void forget_chat(const std::string& chat_id) const;
    // Drops the request's catalogue, tool server and name sets; activations stay.
    void forget_req(const std::string& req_id) const;
    void forget_catalog(const std::string& req_id) const;
    // Binds the request's tool server once; a bound request keeps its server.
    kiln_agent::ToolServerHandle bind_handle(const std::string& req_id, std::vector<kiln_agent::DynamicTool> tools,
                                             std::set<std::string> builtin_names) const;
    // The same over tools the server shares with their holder.
    kiln_agent::ToolServerHandle bind_handle(const std::string& req_id, const SharedTools& tools,
                                             std::shared_ptr<const std::set<std::string>> builtin_names) const;
    std::optional<kiln_agent::ToolServerHandle> handle(const std::string& req_id) const;
    std::optional<std::set<std::string>> builtin_names(const std::string& req_id) const;
    // Brings the bound server's MCP tools up to date with the pool.
    boost::asio::awaitable<void> sync_handle(std::string req_id) const;
    // After a change of the saved servers: `sync_handle`, then the catalogue
    // dropped (also when nothing was synced) so tool search sees the new tools.
    boost::asio::awaitable<void> refresh_mcp(std::string req_id) const;

    // What one model call of the request is offered (none: the request left
    // alone), from its catalogue, its server's sorted names and the chat's activations.
    using Offer = std::optional<kiln_agent::RequestPatch>;
    using OfferOf = std::function<Offer(const ToolCatalog&, const std::vector<std::string>& names,
                                        const std::set<std::string>& activated)>;
    // Makes the offer ahead from what the store holds now, kept with it.
    void prepare_offer(const std::string& req_id, const std::string& chat_id, const OfferOf& make) const;
    // The kept offer while the catalogue, the names and the activations are
    // still those it was made from; none otherwise.
    std::optional<Offer> prepared_offer(const std::string& req_id, const std::string& chat_id) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
