// "web_search": one to five keyword queries handed to the account service's
// search relay in one request; its answer text is split into one section per
// query. Every call passes the approval gate and is raced against the call's
// and the run's cancel tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class CancelToken;
class ChatSessionCacheManager;
class ToolConflictManager;
class ToolManager;

struct ToolWebSearchArgs {
    std::optional<std::string> query;
    std::optional<std::vector<std::string>> queries;
    std::optional<std::uint8_t> max_results;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolWebSearch : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "web_search";
    static constexpr std::int16_t kId = 23;
    static constexpr std::size_t kMaxQueries = 5;
    static constexpr std::uint8_t kDefaultResults = 5, kMaxResults = 10;
    static constexpr std::string_view kPath = "/api/webSearchApi/search";
    static constexpr std::string_view kCancelled = "exit_code=cancelled";
    using Args = ToolWebSearchArgs;

    ToolWebSearch(std::shared_ptr<ToolManager> manager, std::shared_ptr<const ToolCallDonePush> done,
                  std::shared_ptr<const ToolConflictManager> gate,
                  std::shared_ptr<const ChatSessionCacheManager> sessions)
        : manager_(std::move(manager)), done_(std::move(done)), gate_(std::move(gate)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolWebSearch"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // Trimmed non-blank `queries` (at most 5), else the trimmed `query`; throws AiToolError.
    static std::vector<std::string> resolve_queries(const Args& args);
    // Absent or 0 gives 5, anything else at most 10.
    static std::uint8_t results_per_query(const Args& args);
    // The relay's text for all queries in one request; throws AiToolError.
    static boost::asio::awaitable<std::string> search_many(std::vector<std::string> queries, std::uint8_t per_query);
    // One item per query, titled by its marker; throws AiToolError.
    static WrapItems wrap_search(const std::vector<std::string>& queries, const std::string& text);
    static std::string marker(std::string_view query);
    // The schema of the arguments with the given description of `query`.
    static kiln_agent::Value schema(std::string_view query_description);

    // Pushes "exit_code=cancelled" as the call's done event and returns it.
    std::string push_cancelled(const AiRunContext& run, const std::string& call_id) const;

private:
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<const ToolConflictManager> gate_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

// The call's own cancel token. The stream runner registers it when it sees
// the call in the model's stream, which can come just after the tool starts:
// a missing token is looked for again for up to 2 s. Throws "tool cancel not
// found: req_id={} run_id={} call_id={}".
boost::asio::awaitable<CancelToken> tool_cancel_of(const ChatSessionCacheManager& sessions, const AiRunContext& run,
                                                   const std::string& call_id);

// The done text of a call's items: each title and a line feed, then its text and a line feed.
std::string done_text_of(const WrapItems& items);

}  // namespace velmora
