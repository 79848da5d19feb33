/*
 * Builds the model's prompt from a terminal's state and turns the answer into candidate texts.
 * suggest gathers the provider row, the output language and the device text, renders them into one
 * message and picks the run by whether tools were built: an agent with tools, or a stream that
 * hands on partial lists. Either run is raced against the cancel token, and its whole text is
 * parsed once more for the returned list. SuggestLists is the state shared with the reader: the
 * stream's callback pushes into it under its mutex, and closing it ends the stream.
 */
#include "ai/flow/flow_command_suggest.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/flow/os_label.hpp"
#include "ai/memory/fold_summary.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/tools/suggest/tool_suggest_web_search.hpp"
#include "base/system/app_registry.hpp"
#include "base/until_cancelled.hpp"
#include "core/api/result_model.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_device.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLocalDevice = "000000";
// Either this note or the next goes into the prompt, chosen by the same has_instruction test as
// build_tools, so the text never contradicts the tools mounted.
constexpr std::string_view kNoToolsNote = "未挂载联网工具。禁止检索，直接给候选。";
constexpr std::string_view kToolsNote =
    "已挂载 web_search。由你根据 instruction 原意判断用户是否明确要求联网检索，不限语言。只有明确要求才调用；"
    "否则直接给候选。调用时一次传 queries（最多 5 条）并发查完，立刻输出候选 JSON，禁止再搜。";

// Fields copied out of the device row, so the text is put together after the row's read handle is
// gone.
struct DeviceFacts {
    std::string id, name, host;
    std::int16_t os_type = 0;
    std::optional<std::string> profile;
};

}  // namespace

// The flag test and the push share one lock: no list can slip in after close_receiver has emptied
// the queue.
bool SuggestLists::send(std::vector<std::string> list) {
    {
        std::lock_guard lock(mu);
        if (receiver_gone) return false;
        queue.push_back(std::move(list));
    }
    // Notified after the unlock, so a woken reader does not run straight into the held mutex.
    changed.notify_all();
    return true;
}

// Does not wait: nullopt means nothing is queued right now, not that the sender has finished.
std::optional<std::vector<std::string>> SuggestLists::take() {
    std::lock_guard lock(mu);
    if (queue.empty()) return std::nullopt;
    auto list = std::move(queue.front());
    queue.pop_front();
    return list;
}

// Unread lists are dropped too; the next send answers false, which makes the stream's callback
// stop the model.
void SuggestLists::close_receiver() {
    std::lock_guard lock(mu);
    receiver_gone = true;
    queue.clear();
}

// The limit counts characters, not bytes, and the ellipsis comes on top: "abcde" with max 3
// becomes "abc…".
std::string FlowCommandSuggest::truncate_head(std::string_view text, std::size_t max) {
    if (char_count(text) <= max) return std::string(text);
    return first_chars(text, max) + "…";
}

std::string FlowCommandSuggest::truncate_tail(std::string_view text, std::size_t max) {
    return fold_summary::truncate_tail(text, max);
}

// Missing and blank text both become the placeholder, so a prompt section filled through here is
// never left empty.
std::string FlowCommandSuggest::or_empty(const std::optional<std::string>& text) {
    if (!text) return std::string(kEmpty);
    auto t = utf8_util::trim(*text);
    return t.empty() ? std::string(kEmpty) : std::string(t);
}

bool FlowCommandSuggest::has_instruction(const std::optional<std::string>& text) {
    return text && !utf8_util::trim(*text).empty();
}

// Walks from the back and trims as it goes, so blank entries do not use up the limit: of 15
// entries whose last is blank, the 14th down to the 3rd are kept. The views point into `history`,
// which stays unchanged meanwhile.
std::string FlowCommandSuggest::describe_history(const std::vector<std::string>& history) {
    std::vector<std::string_view> kept;
    for (auto it = history.rbegin(); it != history.rend() && kept.size() < kHistoryEntries; ++it) {
        auto t = utf8_util::trim(*it);
        if (!t.empty()) kept.push_back(t);
    }
    if (kept.empty()) return std::string(kEmpty);
    std::string out;
    // Collected back to front, so a second reversal restores the original order.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (!out.empty()) out += '\n';
        out += "- ";
        out += *it;
    }
    return out;
}

void FlowCommandSuggest::ensure_not_cancelled(const CancelToken& cancel) {
    if (cancel.is_cancelled()) throw to_error(ResultCode::RunCancelled);
}

std::vector<kiln_agent::DynamicTool> FlowCommandSuggest::build_tools(const ReqCommandSuggest& req) {
    std::vector<kiln_agent::DynamicTool> tools;
    if (has_instruction(req.instruction)) tools.push_back(ToolSuggestWebSearch::as_kiln_tool());
    return tools;
}

// A failed lookup costs only the device section: it is logged and answered like a missing device,
// and the suggestion goes on.
asio::awaitable<std::string> FlowCommandSuggest::describe_device(std::string device_id) const {
    std::optional<DeviceFacts> facts;
    std::optional<std::string> failure;
    try {
        if (auto row = co_await devices_->find_by_id(device_id)) {
            auto d = row->read();
            facts = DeviceFacts{d->id, d->name, d->host, d->os_type, d->profile};
        }
    } catch (const std::exception& e) {
        failure = loggable(e);
    }
    if (failure) {
        spdlog::warn("[ai] 查询设备失败 device_id={} err={}", device_id, *failure);
        co_return std::string(kEmpty);
    }
    if (!facts) co_return std::string(kEmpty);
    const bool local = facts->id == kLocalDevice;
    const auto os = os_label(facts->os_type);
    std::string out = local ? fmt::format("本应用所在的宿主机（本地终端） 系统类型={}", os)
                            : fmt::format("名称={} 主机={} 系统类型={}", facts->name, facts->host, os);
    if (facts->profile) {
        auto profile = utf8_util::trim(*facts->profile);
        if (!profile.empty()) {
            out += local ? "\n宿主机档案（AI 探索沉淀，含系统角色/关键服务/常用路径）：\n"
                         : "\n设备档案（AI 探索沉淀，含系统角色/关键服务/常用路径）：\n";
            out += truncate_head(profile, kProfileChars);
        }
    }
    co_return out;
}

// The keys have to match the template's placeholders. The line and the output are cut first and
// trimmed afterwards, so a cut that leaves only blanks still yields the placeholder.
prompts::Vars FlowCommandSuggest::prompt_values(const ReqCommandSuggest& req, std::size_t count, std::string device) {
    return {
        {"alt_screen", req.alt_screen ? "true" : "false"},
        {"device", std::move(device)},
        {"history", describe_history(req.history)},
        {"shell_kind", or_empty(req.shell_kind)},
        {"instruction", or_empty(req.instruction)},
        {"current_line", or_empty(truncate_tail(req.current_line, kLineChars))},
        {"recent_output", or_empty(truncate_tail(req.recent_output, kOutputChars))},
        {"suggest_count", std::to_string(count)},
        {"terminal_kind", req.terminal_kind},
        {"web_search_note", std::string(has_instruction(req.instruction) ? kToolsNote : kNoToolsNote)},
    };
}

asio::awaitable<std::string> FlowCommandSuggest::stream_suggest_list(kiln_agent::Agent agent, std::string message,
                                                                     std::size_t count, SuggestSink sink) {
    std::size_t sent = 0;
    std::string reply;
    // Answers true to stop the stream: the list is complete or nobody reads it.
    std::function<bool(std::string_view)> on_delta = [sink, count, &sent, &reply](std::string_view delta) {
        reply += delta;
        // The whole reply is parsed again on each delta, since a candidate may be split across
        // several. With count 3, lists of 1, 2 and 3 candidates go out as they complete, and the
        // third ends the stream; a delta that completes nothing sends nothing.
        auto list = AgentSuggest::extract_list(reply, count);
        if (list.size() > sent) {
            sent = list.size();
            if (!sink->send(std::move(list))) return true;
        }
        return sent >= count;
    };
    auto prompt = kiln_core::Message::user(std::move(message));
    auto streamed = co_await stream_prompt_text_until(std::move(agent), std::move(prompt), std::move(on_delta));
    co_return std::move(streamed.text);
}

asio::awaitable<std::vector<std::string>> FlowCommandSuggest::suggest(std::string provide_id, ReqCommandSuggest req,
                                                                      std::size_t count, CancelToken cancel,
                                                                      SuggestSink sink) const {
    ensure_not_cancelled(cancel);
    auto tools = build_tools(req);
    // Read here because `tools` is moved into the agent before the run is chosen.
    const bool with_tools = !tools.empty();
    auto found = co_await provides_->find_by_id(provide_id);
    if (!found) throw to_error(ResultCode::SuggestProviderNotFound);
    const entity::ai_provide::Model row = found->get();
    const auto language = co_await config_->select_system_language();
    const std::string language_block = prompts::output_language_text(static_cast<std::int32_t>(language));
    std::string device = co_await describe_device(req.device_id);
    const std::string prompt = AgentSuggest::render_user_prompt(prompt_values(req, count, std::move(device)));
    std::string message = fmt::format("{}\n\n{}", language_block, prompt);
    kiln_agent::Agent agent = AgentSuggest::build_ai_agent(row, std::move(tools));

    // An awaitable does not start until it is awaited, so only the chosen run is created and
    // until_cancelled drives it from its first step.
    asio::awaitable<std::string> run = with_tools
                                           ? prompt_agent_with_turns(std::move(agent), std::move(message), kToolTurns)
                                           : stream_suggest_list(std::move(agent), std::move(message), count, sink);
    // No text means that the token fired before the run ended.
    auto text = co_await until_cancelled(cancel, std::move(run));
    if (!text) throw to_error(ResultCode::RunCancelled);
    co_return AgentSuggest::parse_list(*text, count);
}

VELMORA_COMPONENT(FlowCommandSuggest, 200, [](AppRegistry& app) {
    // Looked up in this order; the suggestion role itself has no state.
    auto devices = app.require<DeviceService>();
    auto config = app.require<ConfigService>();
    auto provides = app.require<AiProvideService>();
    return std::make_shared<FlowCommandSuggest>(std::move(devices), std::move(config), std::move(provides));
});

}  // namespace velmora
