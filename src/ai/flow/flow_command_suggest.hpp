// Completions of the terminal line the user is typing: the terminal's state
// becomes the suggestion agent's prompt, and its answer a list of candidate
// texts to type after the cursor. Without a user intention the answer is
// streamed and each grown list is handed on at once; with one, the agent may
// search the web and only the final list counts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent/prompts.hpp"
#include "base/base_app.hpp"
#include "base/sync.hpp"
#include "core/api/ai_records.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora {

class AiProvideService;
class ConfigService;
class DeviceService;

// The candidate lists of one request on their way to the answer: unbounded,
// so a sender never waits; each list is the whole list so far.
struct SuggestLists {
    std::mutex mu;
    std::deque<std::vector<std::string>> queue;
    bool receiver_gone = false;
    Notify changed;

    // False once the receiver is gone.
    bool send(std::vector<std::string> list);
    std::optional<std::vector<std::string>> take();
    void close_receiver();
};
using SuggestSink = std::shared_ptr<SuggestLists>;

class FlowCommandSuggest : public BaseApp {
public:
    static constexpr std::string_view kEmpty = "（无）";
    static constexpr std::size_t kLineChars = 400;
    static constexpr std::size_t kOutputChars = 4000;
    static constexpr std::size_t kProfileChars = 2000;
    static constexpr std::size_t kHistoryEntries = 12;
    static constexpr std::uint64_t kToolTurns = 4;

    FlowCommandSuggest(std::shared_ptr<const DeviceService> devices, std::shared_ptr<const ConfigService> config,
                       std::shared_ptr<const AiProvideService> provides)
        : devices_(std::move(devices)), config_(std::move(config)), provides_(std::move(provides)) {}
    std::string_view name() const override { return "FlowCommandSuggest"; }

    // At most `count` distinct candidates, best first. Throws 40002 when
    // `cancel` fires (lists already sent stay sent), 40005 when no provider
    // row has `provide_id`, or the lookup's, the agent's or the model's error.
    boost::asio::awaitable<std::vector<std::string>> suggest(std::string provide_id, ReqCommandSuggest req,
                                                             std::size_t count, CancelToken cancel,
                                                             SuggestSink sink) const;

    // The device line and its profile, or "（无）".
    boost::asio::awaitable<std::string> describe_device(std::string device_id) const;
    // The user prompt's ten values.
    static prompts::Vars prompt_values(const ReqCommandSuggest& req, std::size_t count, std::string device);
    // The streamed answer; each grown list goes to `sink`, and the stream
    // stops once `count` candidates were sent or the receiver is gone.
    static boost::asio::awaitable<std::string> stream_suggest_list(kiln_agent::Agent agent, std::string message,
                                                                   std::size_t count, SuggestSink sink);

    static std::string truncate_head(std::string_view text, std::size_t max);
    static std::string truncate_tail(std::string_view text, std::size_t max);
    static std::string or_empty(const std::optional<std::string>& text);
    static bool has_instruction(const std::optional<std::string>& text);
    static std::string describe_history(const std::vector<std::string>& history);
    static void ensure_not_cancelled(const CancelToken& cancel);
    static std::vector<kiln_agent::DynamicTool> build_tools(const ReqCommandSuggest& req);

private:
    std::shared_ptr<const DeviceService> devices_;
    std::shared_ptr<const ConfigService> config_;
    std::shared_ptr<const AiProvideService> provides_;
};

}  // namespace velmora
