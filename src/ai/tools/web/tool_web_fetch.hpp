// "web_fetch": reads up to 8 web pages for the model, one after another, as
// text (or raw markup), saved as hour-long snapshots in the derived store and
// handed back whole or as a numbered line window. The user is asked once per
// call unless every address still to download is on the trusted host list;
// fresh snapshots need neither a question nor a download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "core/json/record.hpp"

namespace velmora {

class ChatSessionCacheManager;
class ConfigService;
class DerivedStore;
class ToolConflictManager;
class ToolManager;

struct ToolWebFetchArgs {
    std::optional<bool> raw;
    std::optional<std::string> url;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::optional<bool> refresh;
    std::optional<std::vector<std::string>> urls;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};
VELMORA_JSON(ToolWebFetchArgs, (raw, url, offset, limit, refresh, urls, internal_call_id))
VELMORA_JSON_OPTIONS(ToolWebFetchArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }

class ToolWebFetch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "web_fetch";
    static constexpr std::int16_t kId = 18;
    static constexpr std::size_t kMaxUrls = 8;
    static constexpr std::string_view kVariant = "content";
    static constexpr std::uint64_t kSnapshotSecs = 3600;
    static constexpr std::string_view kCancelled = "exit_code=cancelled";
    using Args = ToolWebFetchArgs;

    ToolWebFetch(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ConfigService> config,
                 std::shared_ptr<const ToolCallDonePush> done, std::shared_ptr<const ToolConflictManager> gate,
                 std::shared_ptr<const ChatSessionCacheManager> sessions, std::shared_ptr<const DerivedStore> store)
        : manager_(std::move(manager)),
          config_(std::move(config)),
          done_(std::move(done)),
          gate_(std::move(gate)),
          sessions_(std::move(sessions)),
          store_(std::move(store)) {}

    std::string_view name() const override { return "ToolWebFetch"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The trimmed targets and whether they came from `urls`; throws AiToolError.
    static std::pair<std::vector<std::string>, bool> resolve_targets(const Args& args);

private:
    struct Call;
    bool is_cached(const std::string& address, bool raw, bool refresh) const;
    boost::asio::awaitable<void> confirm(const AiRunContext& run, const std::string& call_id, const Args& args,
                                         bool batch, const std::vector<std::string>& pending) const;
    // The section of one target; none when a cancel ended the call.
    boost::asio::awaitable<std::optional<std::string>> fetch_one(const Call& call, const std::string& target) const;
    std::string push_cancelled(const AiRunContext& run, const std::string& call_id,
                               kiln_agent::ToolContext& ctx) const;

    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ConfigService> config_;
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
    std::shared_ptr<const DerivedStore> store_;
};

}  // namespace velmora
