/*
 * Carries out one tool call and turns the JSON answer into text. invoke parses the model's
 * arguments, sends the request through the peer and races the answer against the tool's time-out.
 * The result goes through present, and its text is either returned or, when the server flags an
 * error, put into the exception.
 */
#include "ai/mcp/wrap/mcp_peer_tool.hpp"
#include "core/race.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;
using Json = nlohmann::json;


std::string McpPeerTool::name() const {
    auto it = tool.is_object() ? tool.find("name") : tool.end();
    return tool.is_object() && it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::shared_ptr<const json::Value> McpPeerTool::schema_of(const Json& tool) {
    auto it = tool.is_object() ? tool.find("inputSchema") : tool.end();
    const bool listed = tool.is_object() && it != tool.end() && it->is_object();
    return std::make_shared<const json::Value>(listed ? *it : Json::object());
}

std::optional<Json> McpPeerTool::parse_arguments(std::string_view text) {
    text = utf8_util::trim(text);
    // Blank text and null both mean a call without arguments; "[]" or "5" is refused below.
    if (text.empty()) return std::nullopt;
    Json value;
    try {
        value = Json::parse(text);
    } catch (const Json::exception& e) {
        throw AiToolError::execution(fmt::format("MCP arguments are not valid json: {}", e.what()));
    }
    if (value.is_null()) return std::nullopt;
    if (!value.is_object()) throw AiToolError::execution("MCP tool arguments must be an object");
    return value;
}

std::string McpPeerTool::present(const Json& result) {
    std::string text;
    bool any = false;
    if (auto content = result.find("content"); content != result.end() && content->is_array()) {
        for (const auto& part : *content) {
            if (!part.is_object() || part.value("type", "") != "text") continue;
            auto t = part.find("text");
            // The separator depends on earlier parts, not on their text: "a", a part without text,
            // then "b" give "a", an empty line and "b".
            if (any) text += '\n';
            if (t != part.end() && t->is_string()) text += t->get<std::string>();
            any = true;
        }
    }
    // Tests whether a text part was seen, not whether there is text: a single empty part gives ""
    // and does not fall through to the structured content.
    if (any) return text;
    if (auto structured = result.find("structuredContent"); structured != result.end()) {
        try {
            // dump throws on a string that is not valid UTF-8.
            return structured->dump();
        } catch (const Json::exception& e) {
            throw AiToolError::execution(e.what());
        }
    }
    return {};
}

asio::awaitable<std::string> McpPeerTool::invoke(std::string arguments) const {
    // Done before the timer starts, so bad arguments throw with nothing sent.
    auto parsed = parse_arguments(arguments);
    const std::string tool_name = name();
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // Dropped at the time-out, the request is abandoned (its answer is ignored).
    auto request = mcp::answered(peer.call_tool(tool_name, parsed ? std::move(*parsed) : Json()));
    // A failed request arrives as a value in `reply.error`. Were it thrown, `||` would go on
    // waiting for the timer and report a time-out instead.
    auto done = co_await (std::move(request) || timer.async_wait(asio::use_awaitable));
    if (done.index() == 1) {
        throw AiToolError::execution(fmt::format("MCP tool '{}' timed out after {}s", tool_name, timeout.count()));
    }
    auto& reply = std::get<0>(done);
    if (reply.error) throw AiToolError::execution(fmt::format("MCP tool '{}' request failed: {}", tool_name, *reply.error));
    if (!reply.result.is_object()) {
        throw AiToolError::execution(fmt::format("MCP tool '{}' request failed: result is not an object", tool_name));
    }
    // Made before the flag is read, since a flagged result carries its reason in the same parts:
    // "no such file" ends up at the end of the error.
    std::string text = present(reply.result);
    // An absent or non-boolean flag counts as success.
    if (auto flag = reply.result.find("isError"); flag != reply.result.end() && flag->is_boolean() && flag->get<bool>()) {
        throw AiToolError::execution(fmt::format("MCP tool '{}' reported an execution error: {}", tool_name, text));
    }
    co_return text;
}

}  // namespace velmora
