// How a stdio MCP server is launched: a row that starts `npx` or `uvx` when
// that runner is not on the PATH is rewritten to run the same package with
// the managed Deno or uv, whose caches stay in the data directory. The
// result only goes to the connect; the stored row keeps what the user wrote.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/mcp/runtime_installer.hpp"
#include "base/base_app.hpp"
#include "core/entity/ai_mcp_server.hpp"

namespace velmora {

class McpCommandResolver : public BaseApp {
public:
    using Model = entity::ai_mcp_server::Model;

    explicit McpCommandResolver(std::shared_ptr<const RuntimeInstaller> installer)
        : installer_(std::move(installer)) {}
    std::string_view name() const override { return "McpCommandResolver"; }

    // The row to start, a new copy; throws Error with the reason.
    boost::asio::awaitable<Model> resolve(Model row) const;

    // The last path segment of `command` without a ".cmd" or ".exe" ending.
    static std::string_view launcher_name(std::string_view command);
    // The first of `names` that is a regular file in a PATH directory.
    static std::optional<std::filesystem::path> find_on_path(const std::vector<std::string_view>& names);
    static Model with_launch(Model row, const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env);

private:
    boost::asio::awaitable<Model> rewrite_to_deno(Model row) const;
    boost::asio::awaitable<Model> rewrite_to_uv(Model row) const;

    std::shared_ptr<const RuntimeInstaller> installer_;
};

// `args` as a list; absent or blank is empty.
std::vector<std::string> parse_args(const std::optional<std::string>& text);
// `env` as a map; absent or blank is empty.
std::map<std::string, std::string> parse_env(const std::optional<std::string>& text);

}  // namespace velmora
