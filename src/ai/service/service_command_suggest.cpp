/*
 * Turns one completion request into a list of candidate commands, with newer requests displacing
 * older ones. A request passes the count check and the provider choice, then takes a token at the
 * shared gate, which cancels the token of the request before it. The flow then races against that
 * token, and its result or error comes back as an outcome instead of being thrown. A missing
 * provider leads to one refresh and one more attempt under the same token. At the end a cancelled
 * run gives an empty list, while a real failure is thrown to the caller.
 */
#include "ai/service/service_command_suggest.hpp"
#include "core/race.hpp"

#include <spdlog/spdlog.h>

#include "ai/service/service_ai_provide.hpp"
#include "base/caught.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;
using namespace velmora::race_ops;

namespace {

long long elapsed_ms(CommandSuggestService::Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(CommandSuggestService::Clock::now() - start).count();
}

// Rethrows to get at the text, because an exception_ptr cannot be inspected directly.
std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return loggable(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::shared_ptr<SuggestGate> create_suggest_gate() { return std::make_shared<SuggestGate>(); }

std::size_t CommandSuggestService::resolve_count(std::uint16_t count) {
    if (count < 1 || count > 10) throw to_error(ResultCode::SuggestCountInvalid);
    return count;
}

// Having suggestions switched off is a normal answer, while having them on without a model is an
// error. A blank id is given one more chance: the system settings are refreshed and read again,
// and only then does require_suggest_id throw. Trimming serves the blank test only; the id is
// returned as stored.
asio::awaitable<std::optional<std::string>> CommandSuggestService::resolve_provide_id() const {
    auto row = co_await settings_->select_config();
    if (!row || !row->suggest_enabled) co_return std::nullopt;
    if (row->suggest_ai_provide_id && !utf8_util::trim(*row->suggest_ai_provide_id).empty()) {
        co_return row->suggest_ai_provide_id;
    }
    co_await settings_->refresh_system_config();
    co_return co_await require_suggest_id();
}

asio::awaitable<std::string> CommandSuggestService::require_suggest_id() const {
    auto row = co_await settings_->select_config();
    if (!row) throw to_error(ResultCode::ConfigMissing);
    if (!row->suggest_ai_provide_id || utf8_util::trim(*row->suggest_ai_provide_id).empty()) {
        throw to_error(ResultCode::SuggestModelUnset);
    }
    co_return *row->suggest_ai_provide_id;
}

// Cancelling the old token and storing the new one must be one step under the lock. Otherwise two
// requests could both cancel the same old token, and the one whose token was then overwritten
// could no longer be cancelled by anyone.
asio::awaitable<CancelToken> CommandSuggestService::begin_gate() const {
    auto guard = co_await gate_->mu.lock();
    gate_->newest.cancel();
    CancelToken mine;
    gate_->newest = mine;
    co_return mine;
}

bool CommandSuggestService::is_model_not_found(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const auto* biz = find_biz_error(e);
        return biz && biz->code == static_cast<std::int32_t>(ResultCode::SuggestProviderNotFound);
    } catch (...) {
        return false;
    }
}

asio::awaitable<CommandSuggestService::Outcome> CommandSuggestService::suggest_once(const ReqCommandSuggest& req,
                                                                                   std::string provide_id,
                                                                                   const CancelToken& token,
                                                                                   const SuggestSink& sink,
                                                                                   std::size_t count) const {
    // caught turns an exception of the flow into a value, so the race ends with either a
    // cancellation or a result. Index 0 is the token's wait and index 1 the flow; swapping the
    // operands would swap their meaning below.
    auto run = caught(flow_->suggest(std::move(provide_id), req, count, token, sink));
    auto raced = co_await (token.wait() || std::move(run));
    Outcome out;
    if (raced.index() == 0) {
        out.cancelled = true;
        co_return out;
    }
    auto done = std::get<1>(std::move(raced));
    out.list = std::move(done.value);
    out.error = done.error;
    co_return out;
}

asio::awaitable<std::optional<CommandSuggestService::Outcome>> CommandSuggestService::suggest_after_refresh(
    const ReqCommandSuggest& req, const CancelToken& token, const SuggestSink& sink, std::size_t count) const {
    std::optional<std::string> id;
    try {
        co_await providers_->refresh_cloud();
        co_await settings_->refresh_system_config();
        id = co_await require_suggest_id();
    } catch (const std::exception& e) {
        spdlog::info("[ai] 刷新模型列表后仍无建议模型: {}", loggable(e));
    }
    // None tells the caller to keep its first outcome, so the user sees the original error about
    // the missing provider and not the one from the refresh. The retry runs down here because
    // co_await is not allowed inside a catch handler.
    if (!id) co_return std::nullopt;
    co_return co_await suggest_once(req, std::move(*id), token, sink, count);
}

CommandSuggestService::Candidates CommandSuggestService::cancel_run(Clock::time_point start) {
    spdlog::info("[ai] 执行中被新请求取消 elapsed={}ms", elapsed_ms(start));
    return {};
}

CommandSuggestService::Candidates CommandSuggestService::finish_run(Outcome outcome, const ReqCommandSuggest& req,
                                                                    const CancelToken& token, Clock::time_point start) {
    // The flow can fail because of the cancellation and still win the race, so an error under a
    // cancelled token counts as cancelled. A finished list is returned even if a newer request has
    // arrived since.
    if (outcome.error && token.is_cancelled()) {
        spdlog::info("[ai] 执行中被新请求取消 耗时={}ms", elapsed_ms(start));
        return {};
    }
    if (outcome.error) {
        spdlog::warn("[ai] 连接类型={} 失败 耗时={}ms err={}", req.terminal_kind, elapsed_ms(start),
                     error_text(outcome.error));
        std::rethrow_exception(outcome.error);
    }
    // Counts only entries with visible text, for the log: "ls", a blank and "pwd" make 2.
    std::size_t history = 0;
    for (const auto& h : req.history) {
        if (!utf8_util::trim(h).empty()) ++history;
    }
    spdlog::info("[ai] 连接类型={} 历史条数={} 候选数={} 耗时={}ms", req.terminal_kind, history, outcome.list->size(),
                 elapsed_ms(start));
    return std::move(*outcome.list);
}

asio::awaitable<CommandSuggestService::Candidates> CommandSuggestService::suggest(ReqCommandSuggest req,
                                                                                 SuggestSink sink) const {
    const auto start = Clock::now();
    const std::size_t count = resolve_count(req.suggest_count);
    // Count and provider are settled before the gate, so a request that is invalid or has
    // suggestions switched off does not cancel the one in progress.
    auto provide_id = co_await resolve_provide_id();
    if (!provide_id) co_return Candidates{};
    const CancelToken token = co_await begin_gate();
    // A newer request may have passed the gate before this one resumed; stopping here saves the
    // call to the model.
    if (token.is_cancelled()) {
        spdlog::info("[ai] 调用前被新请求取消 elapsed={}ms", elapsed_ms(start));
        co_return Candidates{};
    }
    Outcome outcome = co_await suggest_once(req, std::move(*provide_id), token, sink, count);
    if (outcome.cancelled) co_return cancel_run(start);
    // Only a missing provider is worth a refresh, since the local list may be out of date; other
    // errors go straight to finish_run. The second outcome replaces the first even when it is an
    // error, and there is no third attempt.
    if (outcome.error && !token.is_cancelled() && is_model_not_found(outcome.error)) {
        auto retried = co_await suggest_after_refresh(req, token, sink, count);
        if (retried) {
            if (retried->cancelled) co_return cancel_run(start);
            outcome = std::move(*retried);
        }
    }
    co_return finish_run(std::move(outcome), req, token, start);
}

VELMORA_COMPONENT(CommandSuggestService, 200, [](AppRegistry& app) {
    auto settings = app.require<ConfigService>();
    auto providers = app.require<AiProvideService>();
    auto flow = app.require<FlowCommandSuggest>();
    return std::make_shared<CommandSuggestService>(std::move(settings), std::move(providers), std::move(flow),
                                                   create_suggest_gate());
});

}  // namespace velmora
