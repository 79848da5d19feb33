// Answers the terminal's completion requests: checks the count, chooses the
// provider, lets only the newest request run (each one cancels the one
// before it at the gate), runs the suggestion flow and retries once with
// refreshed lists when the provider row is missing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/flow/flow_command_suggest.hpp"
#include "base/base_app.hpp"
#include "base/sync.hpp"

namespace velmora {

class AiProvideService;
class ConfigService;

// The one-request-at-a-time rule: the token of the newest request.
struct SuggestGate {
    AsyncMutex mu;
    CancelToken newest;
};
std::shared_ptr<SuggestGate> create_suggest_gate();

class CommandSuggestService : public BaseApp {
public:
    using Clock = std::chrono::steady_clock;
    using Candidates = std::vector<std::string>;

    CommandSuggestService(std::shared_ptr<const ConfigService> settings, std::shared_ptr<const AiProvideService> providers,
                          std::shared_ptr<const FlowCommandSuggest> flow, std::shared_ptr<SuggestGate> gate)
        : settings_(std::move(settings)), providers_(std::move(providers)), flow_(std::move(flow)), gate_(std::move(gate)) {}
    std::string_view name() const override { return "CommandSuggestService"; }

    // The whole answer to one request; partial lists go to `sink`. An empty
    // list when suggestions are off or a newer request took over.
    boost::asio::awaitable<Candidates> suggest(ReqCommandSuggest req, SuggestSink sink) const;

    // 1..10, else 40027.
    static std::size_t resolve_count(std::uint16_t count);
    // None when there is no settings row or suggestions are switched off.
    boost::asio::awaitable<std::optional<std::string>> resolve_provide_id() const;
    // 40024 without a row, 40026 without an id.
    boost::asio::awaitable<std::string> require_suggest_id() const;
    boost::asio::awaitable<CancelToken> begin_gate() const;
    static bool is_model_not_found(const std::exception_ptr& error);

private:
    struct Outcome {
        std::optional<Candidates> list;
        std::exception_ptr error;
        bool cancelled = false;
    };
    boost::asio::awaitable<Outcome> suggest_once(const ReqCommandSuggest& req, std::string provide_id,
                                                 const CancelToken& token, const SuggestSink& sink,
                                                 std::size_t count) const;
    boost::asio::awaitable<std::optional<Outcome>> suggest_after_refresh(const ReqCommandSuggest& req,
                                                                         const CancelToken& token,
                                                                         const SuggestSink& sink,
                                                                         std::size_t count) const;
    static Candidates cancel_run(Clock::time_point start);
    static Candidates finish_run(Outcome outcome, const ReqCommandSuggest& req, const CancelToken& token,
                                 Clock::time_point start);

    std::shared_ptr<const ConfigService> settings_;
    std::shared_ptr<const AiProvideService> providers_;
    std::shared_ptr<const FlowCommandSuggest> flow_;
    std::shared_ptr<SuggestGate> gate_;
};

}  // namespace velmora
