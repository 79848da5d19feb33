// "mail_send": one HTML mail to up to 20 recipients, sent by the account
// service. No approval is asked; the send races the call's and the run's
// cancel tokens, and a cancel abandons it without waiting for its answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"

namespace velmora {

class ChatSessionCacheManager;
class NotifyMailService;
class ToolManager;

struct ToolMailSendArgs {
    std::vector<std::string> to;
    std::string subject;
    std::string body;
    std::optional<std::string> internal_call_id;  // "__internal_call_id", added by the run
};

class ToolMailSend : public ToolBase, public BaseApp {
public:
    static constexpr std::string_view kName = "mail_send";
    static constexpr std::int16_t kId = 65;
    static constexpr std::size_t kMaxRecipients = 20;
    static constexpr std::string_view kCancelled = "exit_code=cancelled";
    using Args = ToolMailSendArgs;

    ToolMailSend(std::shared_ptr<const ToolCallDonePush> done, std::shared_ptr<const NotifyMailService> mail,
                 std::shared_ptr<ToolManager> manager, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : done_(std::move(done)), mail_(std::move(mail)), manager_(std::move(manager)), sessions_(std::move(sessions)) {}

    std::string_view name() const override { return "ToolMailSend"; }
    boost::asio::awaitable<void> start() override;

    std::int16_t tool_id() const override { return kId; }
    kiln_agent::DynamicTool as_kiln_tool(DonePushRef done) const override;

    std::string description() const;
    kiln_agent::Value parameters() const;
    boost::asio::awaitable<std::string> call(Args args, kiln_agent::ToolContext& ctx) const;

    // The recipients trimmed and checked, in order; throws the first fault's text.
    static std::vector<std::string> parse_to(const std::vector<std::string>& to);
    // The trimmed text; throws "{field} is empty".
    static std::string parse_text(std::string_view text, std::string_view field);
    // Reports the call cancelled and answers the cancelled text.
    static std::string push_cancelled(const ToolCallDonePush& done, const AiRunContext& run, const std::string& call_id);

private:
    std::shared_ptr<const ToolCallDonePush> done_;
    std::shared_ptr<const NotifyMailService> mail_;
    std::shared_ptr<ToolManager> manager_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
