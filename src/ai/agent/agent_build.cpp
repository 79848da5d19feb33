/*
 * Builds agents from a model row, runs them to a finished text or as a stream, and supports the
 * chat around them. Both streaming entry points go through one loop that gathers text deltas and
 * then settles on either those or the final response. Errors leave the loop with their own type,
 * which lets the transport check sort them afterwards. The rest stands apart from the runs: the
 * folding agent that condenses old conversation, the regrouping of a flat message list into turns,
 * and the check that an image path lies under the chat file root.
 */
#include "ai/agent/agent_build.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ai/agent/prompts.hpp"
#include "ai/provide/provide_factory.hpp"
#include "ai/session/chat_file_store.hpp"
#include "core/api/result_model.hpp"
#include "kiln/agent/drive.hpp"
#include "core/utf8_util.hpp"
#include "kiln/agent/result.hpp"

namespace velmora {
namespace {

using kiln_core::CompletionError;

// HttpError and ProviderResponse count as transport failures whatever they say. A ProviderError
// counts only by the start of its text, so this prefix must stay in step with the wording of
// whoever raises it.
bool completion_is_transport(const CompletionError& e) {
    switch (e.kind()) {
        case CompletionError::Kind::HttpError:
        case CompletionError::Kind::ProviderResponse: return true;
        case CompletionError::Kind::ProviderError: return e.payload_text().starts_with("Http client error:");
        default: return false;
    }
}

bool prompt_is_transport(const kiln_agent::PromptError& e) {
    return e.completion_error() && completion_is_transport(*e.completion_error());
}

// A template, not the finished prompt: preamble() has to render it so that the {{fold_max_chars}}
// in rule 5 becomes a number.
constexpr std::string_view kFoldPrompt =
    "你是会话上下文折叠器。\n"
    "输入是即将移出上下文的对话原文和上一版摘要；输出是替换这段原文的更新后摘要。"
    "唯一目标：让下一个模型既不重做已完成的工作，也不重试已失败的路径。\n"
    "摘要按以下标题原样、按顺序输出，每个标题下写内容，没有内容写“无”，标题之外不写任何东西：\n"
    "## 目标\n## 已确认事实\n## 操作约定\n## 已执行\n## 已排除\n## 当前进度\n## 下一步\n## 未解决\n"
    "硬约束：\n"
    "1. 只写真实发生过的事，不推测、不补全。\n"
    "2. 保留上一版摘要的内容，除非被新对话推翻，推翻时直接替换。\n"
    "3. 每一行独立可读，不依赖上下文指代。\n"
    "4. 命令、脚本名、路径、端口保留完整原文。\n"
    "5. 全文不超过 {{fold_max_chars}} 字；超出时先压缩“已确认事实”和“已执行”，最后才压缩“已排除”和“操作约定”。\n"
    "6. 语言遵循 [输出语言]。\n";

}  // namespace

// The switch has no default, so a compiler's switch warning can point to a role added without a
// name. A value outside the enumerators gives an empty string.
std::string as_name(AgentRole role) {
    switch (role) {
        case AgentRole::Router: return "分流";
        case AgentRole::Main: return "助手";
        case AgentRole::Audit: return "审核";
        case AgentRole::Alert: return "告警诊断";
        case AgentRole::Discover: return "指标探索";
        case AgentRole::Direct: return "问答";
    }
    return {};
}

kiln_agent::Agent build_agent(const entity::ai_provide::Model& row, std::string_view preamble,
                              std::vector<kiln_agent::DynamicTool> tools) {
    return ProvideFactory::finish_agent(row, preamble, std::move(tools), std::nullopt, ProvideFactory::id_params(row));
}

boost::asio::awaitable<std::string> prompt_agent_with_turns(kiln_agent::Agent agent, std::string prompt,
                                                            std::uint64_t max_turns) {
    auto runner = kiln_agent::AgentRunner::from_agent(agent, kiln_core::Message::user(prompt));
    // The setters change the runner in place. Their result is dropped and the runner itself is
    // moved into the request.
    runner.max_turns(max_turns).tool_concurrency(4);
    co_return co_await kiln_agent::PromptRequest(std::move(runner)).send();
}

namespace {

// `final_when_blank` answers the final response's text even when it is blank.
boost::asio::awaitable<StreamedText> stream_text(kiln_agent::Agent agent, kiln_core::Message prompt,
                                                 std::function<bool(std::string_view)> on_delta,
                                                 bool final_when_blank) {
    auto runner = kiln_agent::AgentRunner::from_agent(agent, std::move(prompt));
    auto stream = co_await kiln_agent::StreamingPromptRequest(std::move(runner)).send();
    StreamedText out;
    std::optional<std::string> final_text;
    while (auto item = co_await stream->next()) {
        // Thrown as a StreamingError, the type is_transport_error looks for first.
        if (auto* e = std::get_if<kiln_agent::StreamingError>(&*item)) throw *e;
        const auto& i = std::get<kiln_agent::MultiTurnStreamItem>(*item);
        if (i.kind == kiln_agent::MultiTurnStreamItem::Kind::Final && i.final_response) {
            final_text = i.final_response->output;
            break;
        }
        if (!i.assistant) continue;
        const auto* t = std::get_if<kiln_core::Text>(&*i.assistant);
        if (!t) continue;
        out.text += t->text;
        // The delta is added before the callback sees it, so the text includes the piece that
        // caused the stop. With "ab" and "cd" and a stop on "cd", the result is "abcd" with
        // stopped set, and no final response is waited for.
        if (on_delta && on_delta(t->text)) {
            out.stopped = true;
            co_return out;
        }
    }
    // The final response replaces the gathered deltas and is not appended to them. After "He" and
    // "llo" with a final text of two spaces, the result is "Hello" when final_when_blank is false
    // and the two spaces when it is true. If the stream ends without a final response, the deltas
    // stand.
    if (final_text && (final_when_blank || !utf8_util::trim(*final_text).empty())) out.text = std::move(*final_text);
    co_return out;
}

}  // namespace

boost::asio::awaitable<std::string> stream_prompt_text(kiln_agent::Agent agent, std::string prompt) {
    auto streamed = co_await stream_text(std::move(agent), kiln_core::Message::user(prompt), nullptr, true);
    co_return std::move(streamed.text);
}

boost::asio::awaitable<StreamedText> stream_prompt_text_until(kiln_agent::Agent agent, kiln_core::Message prompt,
                                                              std::function<bool(std::string_view)> on_delta) {
    co_return co_await stream_text(std::move(agent), std::move(prompt), std::move(on_delta), false);
}

std::string AgentFold::preamble() {
    return prompts::render(kFoldPrompt, {{"fold_max_chars", std::to_string(kFoldMaxChars)}});
}

kiln_agent::Agent AgentFold::build_ai_agent(const entity::ai_provide::Model& row) {
    return ProvideFactory::build_agent_without_thinking(row, preamble(), {});
}

std::string AgentFold::render_user_prompt(std::string_view summary, std::string_view transcript) {
    return prompts::fold_user_prompt(summary, transcript);
}

// A StreamingError is unwrapped to the completion or prompt error it carries, and counts as no
// transport error if it carries neither. Exceptions of other types also give false.
bool is_transport_error(const std::exception& e) {
    if (const auto* s = dynamic_cast<const kiln_agent::StreamingError*>(&e)) {
        if (s->completion()) return completion_is_transport(*s->completion());
        if (s->prompt()) return prompt_is_transport(*s->prompt());
        return false;
    }
    if (const auto* p = dynamic_cast<const kiln_agent::PromptError*>(&e)) return prompt_is_transport(*p);
    if (const auto* c = dynamic_cast<const CompletionError*>(&e)) return completion_is_transport(*c);
    return false;
}

// Cuts the flat message list back into turns. Only the ids and message counts of the previous
// turns are used; the content comes from messages. With previous counts of 2 and 3 and seven
// messages, the turns get 2 and 3, and the last two messages go to a new turn under item_id.
std::vector<entity::ai_chat_memory::MemoryTurn> split_run_turn(const std::string& chat_id,
                                                               std::vector<entity::ai_chat_memory::MemoryTurn> previous,
                                                               std::vector<nlohmann::json> messages,
                                                               const std::string& item_id) {
    std::vector<entity::ai_chat_memory::MemoryTurn> out;
    out.reserve(previous.size() + 1);
    std::size_t next = 0;
    for (auto& turn : previous) {
        const std::size_t n = turn.messages.size();
        // Never wraps, because next grows only by take, which is at most r.
        const std::size_t r = messages.size() - next;
        if (r < n) {
            // Logged and then tolerated: with counts 2 and 3 but four messages, the second turn
            // gets two and the new one is empty. The log must come before turn.item_id is moved
            // out below.
            spdlog::error("[ai] 记忆分组与记忆条数对不上: chat_id=[{}] item_id=[{}] 分组:{} 实际:{}", chat_id, turn.item_id, n, r);
        }
        const std::size_t take = std::min(n, r);
        entity::ai_chat_memory::MemoryTurn t;
        t.item_id = std::move(turn.item_id);
        t.messages.assign(std::make_move_iterator(messages.begin() + next),
                          std::make_move_iterator(messages.begin() + next + take));
        next += take;
        out.push_back(std::move(t));
    }
    entity::ai_chat_memory::MemoryTurn last;
    last.item_id = item_id;
    last.messages.assign(std::make_move_iterator(messages.begin() + next), std::make_move_iterator(messages.end()));
    out.push_back(std::move(last));
    return out;
}

// Goes by the name alone and does not open the file. A name such as ".png" has no extension for
// std::filesystem and gives none. Only ASCII letters are lowered, so "a.JPG" gives image/jpeg in
// any locale.
std::optional<std::string> image_media_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2 || !utf8_util::is_valid(ext)) return std::nullopt;
    ext.erase(0, 1);
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return std::nullopt;
}

// Both paths are made canonical before they are compared, so "..", and links that lead out of the
// chat root, are judged by where they end. canonical also fails on a path that does not exist.
// Every refusal throws the same result code, so the caller cannot tell the reasons apart.
ChatImage resolve_chat_image(std::string_view path) {
    const auto chat_root = ChatFileStore::root();
    const auto refuse = [] { return to_error(ResultCode::ChatImagePathRefused); };
    std::error_code ec;
    const auto root = std::filesystem::canonical(chat_root, ec);
    if (ec) throw refuse();
    const auto file = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) throw refuse();
    // Component-wise prefix: "chat2/x" is not under "chat".
    auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    // The first test fails a file outside the root, the second the root itself. For root
    // /data/chat, the file /data/chat/a/b.png passes with f at "a".
    if (r != root.end() || f == file.end()) throw refuse();
    if (!std::filesystem::is_regular_file(file, ec)) throw refuse();
    // Takes the type from the resolved file, so the extension of a link does not count.
    auto media = image_media_type(file);
    if (!media) throw refuse();
    return ChatImage{file, *media};
}

}  // namespace velmora
