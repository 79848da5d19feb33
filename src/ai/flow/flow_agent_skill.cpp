/*
 * Distils a bound chat's history, the user's key points, or both into one reusable skill record by
 * asking a model for JSON and reading the answer. An extraction checks its sources, loads the
 * provider row, builds or reuses an agent, composes the prompt from a cached head and a
 * per-request tail, then parses the reply, all raced against a cancel token. Tokens sit in a
 * sharded task map, filled when a task begins and emptied when it is cancelled or ended. The
 * cached prompt texts are remade under a lock when the tool list changes.
 */
#include "ai/flow/flow_agent_skill.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <charconv>
#include <limits>
#include <set>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "ai/tools/conversation/tool_chat_history.hpp"
#include "ai/tools/suggest/tool_suggest_web_fetch.hpp"
#include "ai/tools/suggest/tool_suggest_web_search.hpp"
#include "ai/tools/tool_manager.hpp"
#include "base/system/app_registry.hpp"
#include "base/caught.hpp"
#include "base/until_cancelled.hpp"
#include "core/api/result_model.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

// The keys and the default sort of 100 demanded here match what field_of and read_output accept,
// so a change to the record must be made in both places. The rules about a mounted or absent
// chat_history rely on build_callable_tools offering that tool for a bound chat only.
constexpr std::string_view kSystemPrompt = R"P(你是Velmora技能提炼器。根据已绑定会话的对话历史，和/或用户需求说明，提炼可复用的技能，供后续 Agent 按需加载执行。技能主题跟用户需求走（编程、文档、办公、运维等均可），不要默认做成运维流程。

工作方式：
1. 若已挂载 chat_history：先按需查询目标会话（默认 scope=user 看需求；再用 search / recent_ai / all 补齐步骤、命令、路径与工具调用）。禁止假设已看到全文。
2. 若未挂载 chat_history：以用户需求说明为唯一来源生成技能；不要尝试调用 chat_history。
3. 仅当用户要点要求联网，或已有信息不足以确认外部事实时，才使用已挂载的 web_search / web_fetch；未挂载则不要尝试。优先 web_search，需要某页原文时再用 web_fetch。
4. 提炼过程只调用上述查询工具；不要调用 shell / sftp / 设备执行类工具。
5. 信息够用后，只输出最终技能 JSON，不要解释过程。

输出要求：
1. 只输出一个合法 JSON 对象：以 { 开头、以 } 结尾；不要 markdown 代码块，不要前后解释文字。
2. 字段必须是英文 key：name、description、content、sort。
3. content 必须是单个 JSON 字符串：换行写成 \n，双引号写成 \"，禁止在字符串里直接换行。
4. sort 为数字，默认 100；description 可为空字符串。
5. description 用第三人称写清 WHAT 与 WHEN，便于日后被路由命中。name、description、content 语言遵循 [输出语言]。
6. content 用 [输出语言] 指定的语言写成可执行流程：目标、步骤、选用工具、危险操作须确认、失败注意点。

内容规则：
1. 有会话历史时，以对话中真实发生的成功路径为主；失败仅作注意点，不要把失败当标准流程。
2. 无会话历史时，按需求说明给出可执行流程；不要臆造未说明的环境事实。
3. 若提供了当前技能草稿：先读需求说明（及对话）判断意图——要点要求局部改则在草稿上修订并尽量保留未提及部分；要点要求重写/另做则可不保留旧正文；意图不清且草稿与要点冲突时以需求说明为准，不要无故整篇重写。无草稿时从对话/要点生成。
4. 对话或说明里出现的真实设备、分组、路径、服务名、命令骨架可以保留；不要臆造未出现的环境事实。
5. 工具名以「用户消息中的工具清单 ∪ 历史中实际出现的工具」为准；禁止臆造未提供的工具。
6. 对外部状态有破坏性的操作（覆盖上传、停服务、重启、删文件等）必须写明先确认再执行。
7. 信息不足时在 content 中写清需要用户补充什么，禁止编造。

正确示例：
{"name":"示例技能","description":"按既定步骤完成任务并校验结果。在用户要复用该流程时使用。","content":"步骤1：...\\n步骤2：...","sort":100}
)P";

// The user prompt in two parts: the head depends only on the binding and
// the tool catalogue, so it is rendered once for both. The catalogue and a
// blank line end the head.
constexpr std::string_view kUserPromptNotes = R"P([提炼目标]
{{source_note}}

[可用查询工具]
{{history_note}}
{{web_search_note}}

[系统 builtin 工具清单]
仅供写 content 时选用真实工具名；提炼过程不要调用清单中的执行类工具。
)P";
// Shared by the cached head and user_prompt_head, so both close the catalogue the same way before
// the draft section starts.
constexpr std::string_view kHeadEnd = "\n\n";
constexpr std::string_view kUserPromptTail = R"P([当前技能草稿]
name: {{draft_name}}
description: {{draft_description}}
content:
{{draft_content}}

[用户要点]
{{key_points}}

请按系统提示查够信息后，只输出一个合法技能 JSON 对象。
)P";

// Limits for the warning in parse_skill: the first cuts the brace slice that failed to parse, the
// second the whole trimmed answer.
constexpr std::size_t kJsonCut = 600;
constexpr std::size_t kRawCut = 800;

// A reading failure of the answer record, with the reader's text.
struct Unreadable {
    std::string text;
};

// The field a key of the answer stands for, or none for an ignored key.
std::optional<std::string_view> field_of(const std::string& key) {
    // The Chinese keys are accepted because a model may translate them. The views point at string
    // literals, so they stay valid after the key string is gone, which the set of seen fields in
    // read_output needs.
    if (key == "name" || key == "名称") return "name";
    if (key == "content" || key == "内容") return "content";
    if (key == "description" || key == "说明") return "description";
    if (key == "sort") return "sort";
    return std::nullopt;
}

// A missing or unusable sort should not cost the whole skill: null and unparsable text give 100. A
// fraction, boolean, array or object still throws and makes the record unreadable.
std::int16_t read_sort(const njson& v) {
    if (v.is_null()) return 100;
    if (v.is_number_integer() || v.is_number_unsigned()) {
        // Checked before the signed read below, where a value above the int64 maximum would wrap
        // to a negative number and then be clamped to 0.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw Unreadable{"invalid value for `sort`: integer out of range"};
        }
        const std::int64_t n = v.get<std::int64_t>();
        // The clamp makes the narrowing cast lossless: 40000 becomes 32767 and -5 becomes 0.
        return static_cast<std::int16_t>(std::clamp<std::int64_t>(n, 0, 32767));
    }
    if (v.is_string()) {
        std::string_view t = utf8_util::trim(v.get_ref<const std::string&>());
        // std::from_chars takes no leading plus sign, so "+7" would otherwise be refused and fall
        // back to 100.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        std::int16_t n = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        // The number must fill the whole trimmed text and fit 16 bits: "12a" stops early and
        // "40000" is out of range, so both yield 100.
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 100;
        return n;
    }
    throw Unreadable{fmt::format("invalid type for `sort`: expected an integer, a string or null, found {}", v.type_name())};
}

// Nothing is converted: a number or null given as text is an error. The caller has to let null
// through first where it is allowed, as read_output does for the description.
std::string read_text(const njson& v, std::string_view field) {
    if (!v.is_string()) throw Unreadable{fmt::format("invalid type for `{}`: expected a string, found {}", field, v.type_name())};
    return v.get<std::string>();
}

// The answer record read strictly from `text`.
FlowAgentSkill::Skill read_output(std::string_view text) {
    std::set<std::string_view> seen;
    std::optional<std::string> twice;
    // Repeated fields are caught while parsing, because the finished object keeps one value per
    // key and would hide them. Depth 1 means the keys of the outermost object, so nested keys do
    // not count. Aliases share one field: {"name":"a","名称":"b"} is reported as a duplicate `name`.
    auto cb = [&](int depth, njson::parse_event_t ev, njson& parsed) {
        if (ev == njson::parse_event_t::key && depth == 1 && !twice) {
            if (auto field = field_of(parsed.get<std::string>()); field && !seen.insert(*field).second) {
                twice = std::string(*field);
            }
        }
        return true;
    };
    njson j;
    try {
        // Strict parsing also fails on text after the object, which is why parse_skill has a
        // second attempt on a narrower slice.
        j = njson::parse(text, cb);
    } catch (const njson::exception& e) {
        throw Unreadable{e.what()};
    }
    if (!j.is_object()) throw Unreadable{fmt::format("invalid type: expected a JSON object, found {}", j.type_name())};
    // Thrown after the parse and the object test, so broken JSON is reported as such first. Past
    // this point each field occurs at most once, and the order of the loop below cannot decide
    // which value wins.
    if (twice) throw Unreadable{fmt::format("duplicate field `{}`", *twice)};
    FlowAgentSkill::Skill skill;
    skill.sort = 100;
    bool has_name = false, has_content = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
        auto field = field_of(it.key());
        if (!field) continue;
        if (*field == "name") {
            skill.name = read_text(it.value(), "name");
            has_name = true;
        } else if (*field == "content") {
            skill.content = read_text(it.value(), "content");
            has_content = true;
        } else if (*field == "description") {
            // A null description counts as not given and leaves the default, whereas null for name
            // or content is a type error.
            if (!it.value().is_null()) skill.description = read_text(it.value(), "description");
        } else {
            skill.sort = read_sort(it.value());
        }
    }
    // Only presence is tested: an empty string for name or content passes.
    if (!has_name) throw Unreadable{"missing field `name`"};
    if (!has_content) throw Unreadable{"missing field `content`"};
    return skill;
}

std::string value_or_empty(const std::optional<std::string>& text) {
    return text ? *text : std::string(FlowAgentSkill::kEmpty);
}

// Cached and varying entries both go through here, so a line has the same form whether it was kept
// or has just been read from the tool.
std::string catalog_line(const ToolBase& tool) {
    return fmt::format("- {}: {}", tool.wire_name(), tool.offered_description());
}

// The notes have to agree with the tools given to the agent: chat_bound must be true exactly when
// a chat id is passed to build_callable_tools, or the prompt demands a tool the model lacks.
std::string prompt_notes(bool chat_bound) {
    const std::string source_note =
        chat_bound ? "结合已绑定会话历史、用户需求说明与当前技能草稿（若有）输出一条可复用技能 JSON；局部修订或推倒重来以需求说明为准。"
                   : "结合用户需求说明与当前技能草稿（若有）输出一条可复用技能 JSON；局部修订或推倒重来以需求说明为准。无会话历史可查。";
    const std::string history_note = chat_bound ? "chat_history：必用，按需分批检索，不要假设已看到全文。"
                                                : "chat_history：未绑定会话，不可用；不要尝试调用。";
    const std::string web_note =
        "web_search / web_fetch：仅当用户要点要求联网、或已有信息不足以确认外部事实时使用；先 search，需要某页原文再用 fetch。";
    return prompts::render(kUserPromptNotes,
                           {{"source_note", source_note}, {"history_note", history_note}, {"web_search_note", web_note}});
}

}  // namespace

// The two web tools are made once here and copied into the tool list of each agent built later.
FlowAgentSkill::FlowAgentSkill(std::shared_ptr<const ToolManager> tools, std::shared_ptr<const ConfigService> config,
                               std::shared_ptr<const AiProvideService> provides,
                               std::shared_ptr<const AiChatItemService> items)
    : tools_(std::move(tools)),
      web_tools_{ToolSuggestWebFetch::as_kiln_tool(), ToolSuggestWebSearch::as_kiln_tool()},
      config_(std::move(config)),
      provides_(std::move(provides)),
      items_(std::move(items)) {}

// An id maps to the same shard each time, so holding that one shard's mutex is enough to guard its
// entry, and tasks in other shards do not wait. The caller takes the lock; this function does not.
FlowAgentSkill::Shard& FlowAgentSkill::Tasks::of(const std::string& id) {
    return shards[std::hash<std::string>{}(id) % shards.size()];
}

CancelToken FlowAgentSkill::begin_task(const std::string& task_id) const {
    // Trimming serves the blank test only; the id is stored as given, so cancel_task and end_task
    // need exactly the same string.
    if (utf8_util::trim(task_id).empty()) throw to_error(ResultCode::SkillTaskIdEmpty);
    auto& shard = tasks_->of(task_id);
    std::lock_guard lock(shard.mu);
    // Lookup and insertion are one step under the lock, so of two simultaneous starts with one id
    // a single one gets a token and the other is told that a generation is running.
    auto [at, added] = shard.tasks.try_emplace(task_id);
    if (!added) throw to_error(ResultCode::SkillGenerationRunning);
    return at->second;
}

// Taking the entry out makes a second cancel of the same id throw SkillGenerationNotRunning.
void FlowAgentSkill::cancel_task(const std::string& task_id) const {
    std::optional<CancelToken> removed;
    {
        auto& shard = tasks_->of(task_id);
        std::lock_guard lock(shard.mu);
        auto at = shard.tasks.find(task_id);
        if (at == shard.tasks.end()) throw to_error(ResultCode::SkillGenerationNotRunning);
        removed = at->second;
        shard.tasks.erase(at);
    }
    // Cancelled after the lock is released, since whatever this wakes may call end_task, which
    // takes the same mutex.
    removed->cancel();
}

void FlowAgentSkill::end_task(const std::string& task_id) const {
    auto& shard = tasks_->of(task_id);
    std::lock_guard lock(shard.mu);
    // Erasing an absent id does nothing, so this may follow a cancel_task that already removed the
    // entry.
    shard.tasks.erase(task_id);
}

void FlowAgentSkill::ensure_not_cancelled(const CancelToken& token) {
    if (token.is_cancelled()) throw to_error(ResultCode::RunCancelled);
}

// Blank text becomes no value, so later has-value tests mean real content: "  " gives none and " a
// " gives "a".
std::optional<std::string> FlowAgentSkill::normalize_optional_text(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto t = utf8_util::trim(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

asio::awaitable<entity::ai_provide::Model> FlowAgentSkill::resolve_provide(std::string id) const {
    auto row = co_await provides_->find_by_id(std::move(id));
    if (!row) throw to_error(ResultCode::ProviderNotFound);
    co_return row->get();
}

std::string FlowAgentSkill::build_tool_catalog() const { return texts()->catalog(); }

// With nothing before or after it, the message is just the head.
std::string FlowAgentSkill::prompt_head(bool chat_bound) const { return texts()->message(chat_bound, "", ""); }

namespace {

// `before` and `lead`, then each varying tool's line as it reads now with the
// kept part after it, then `end` and `after`.
std::string with_varying_lines(std::string_view before, const std::string& lead, const std::vector<ToolRef>& varying,
                               const std::vector<std::string>& parts, std::string_view end, std::string_view after) {
    // The lines are collected first because a varying description is read live: reading it once
    // makes the reserved size fit the text that is copied. `parts` must hold one more entry than
    // `varying`; parts[0] is not used here, as it is already in `lead`.
    std::vector<std::string> lines;
    std::size_t size = before.size() + lead.size() + end.size() + after.size();
    for (std::size_t i = 0; i < varying.size(); ++i) {
        lines.push_back(catalog_line(*varying[i]));
        size += lines.back().size() + parts[i + 1].size();
    }
    std::string out;
    out.reserve(size);
    out += before;
    out += lead;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out += lines[i];
        out += parts[i + 1];
    }
    out += end;
    out += after;
    return out;
}

}  // namespace

std::string FlowAgentSkill::Texts::catalog() const { return with_varying_lines("", parts[0], varying, parts, "", ""); }

std::string FlowAgentSkill::Texts::message(bool chat_bound, std::string_view before, std::string_view after) const {
    // While nothing varies the lead is the whole head, its end included.
    return with_varying_lines(before, leads[chat_bound], varying, parts, varying.empty() ? "" : kHeadEnd, after);
}

// The result is shared and not altered once published, so a caller can go on using its copy while
// another thread replaces the cached one.
std::shared_ptr<const FlowAgentSkill::Texts> FlowAgentSkill::texts() const {
    auto tools = tools_->tools();
    std::lock_guard lock(texts_->mu);
    auto& made = texts_->made;
    // Made again only when a tool was registered since.
    if (!made || made->tools != tools) {
        auto next = std::make_shared<Texts>();
        std::string part;
        // Splits the catalogue at each tool whose description varies. For A fixed, B varying and C
        // fixed, the parts are "- A: a\n" and "\n- C: c", and B's line is put between them at use.
        // The address test needs `tool` to be a reference into the list.
        for (const auto& tool : tools) {
            if (&tool != &tools.front()) part += '\n';
            if (tool->description_varies()) {
                next->parts.push_back(std::move(part));
                // Puts the moved-from string back into a known empty state before the next tool
                // appends to it.
                part.clear();
                next->varying.push_back(tool);
            } else {
                part += catalog_line(*tool);
            }
        }
        // This closing part is pushed even when empty, which keeps the count at one more than the
        // varying tools. Without tools, the catalogue is the kNoTools text.
        next->parts.push_back(tools.empty() ? std::string(kNoTools) : std::move(part));
        for (bool bound : {false, true}) {
            next->leads[bound] = prompt_notes(bound) + next->parts[0];
            // The end can be baked in only when no varying line follows the lead; otherwise
            // message() adds it after the last part.
            if (next->varying.empty()) next->leads[bound] += kHeadEnd;
        }
        // Moved last, since the loop and the empty test above still read the list.
        next->tools = std::move(tools);
        made = std::move(next);
    }
    return made;
}

// The history tool is tied to one chat id, so the model cannot choose another chat, and a list
// holding it must not be reused for another request.
std::vector<kiln_agent::DynamicTool> FlowAgentSkill::build_callable_tools(const std::optional<std::string>& chat_id) const {
    std::vector<kiln_agent::DynamicTool> tools;
    if (chat_id) {
        // Only the history reader is used: the bound form reports to no chat.
        ToolChatHistory history(items_, nullptr, nullptr, nullptr);
        tools.push_back(ToolChatHistoryBound(std::move(history), *chat_id).as_kiln_tool());
    }
    tools.insert(tools.end(), web_tools_.begin(), web_tools_.end());
    return tools;
}

std::string_view FlowAgentSkill::system_prompt() { return kSystemPrompt; }

// Builds the same layout as Texts::message, but from a catalogue handed in. run_extract uses the
// cached texts instead, so a change of layout has to be made on both routes.
std::string FlowAgentSkill::build_user_prompt(bool chat_bound, const std::optional<std::string>& key_points,
                                              const std::optional<std::string>& draft_name,
                                              const std::optional<std::string>& draft_description,
                                              const std::optional<std::string>& draft_content,
                                              const std::string& tool_catalog) {
    return user_prompt_head(chat_bound, tool_catalog) +
           user_prompt_tail(key_points, draft_name, draft_description, draft_content);
}

std::string FlowAgentSkill::user_prompt_head(bool chat_bound, const std::string& tool_catalog) {
    return prompt_notes(chat_bound) + tool_catalog + std::string(kHeadEnd);
}

std::string FlowAgentSkill::user_prompt_tail(const std::optional<std::string>& key_points,
                                             const std::optional<std::string>& draft_name,
                                             const std::optional<std::string>& draft_description,
                                             const std::optional<std::string>& draft_content) {
    // Normalises again, so raw request fields can be passed directly; text already normalised is
    // unchanged.
    auto shown = [](const std::optional<std::string>& t) { return value_or_empty(normalize_optional_text(t)); };
    return prompts::render(kUserPromptTail, {{"draft_name", shown(draft_name)},
                                             {"draft_description", shown(draft_description)},
                                             {"draft_content", shown(draft_content)},
                                             {"key_points", shown(key_points)}});
}

FlowAgentSkill::Skill FlowAgentSkill::parse_skill(std::string_view answer) {
    const std::string_view raw = utf8_util::trim(answer);
    std::string_view candidate = raw;
    if (raw.starts_with("```")) {
        std::string_view rest = raw.substr(3);
        if (rest.starts_with("json")) rest.remove_prefix(4);
        rest = utf8_util::trim(rest);
        // The fence is removed only when it is closed. An answer cut off before the closing
        // backticks stays whole and is left to the brace search below.
        if (rest.ends_with("```")) candidate = utf8_util::trim(rest.substr(0, rest.size() - 3));
    }
    candidate = utf8_util::trim(candidate);
    std::string error;
    try {
        return read_output(candidate);
    } catch (const Unreadable&) {
        // The first reading's error is dropped: the brace search follows.
    }
    // Takes the widest span, from the first opening to the last closing brace, to drop chatter
    // around the object: `Here: {"name":"a","content":"b"} done` fails the strict reading but
    // succeeds here. An answer that is valid JSON but lacks a field fails twice, and the second
    // error is logged.
    const auto open = candidate.find('{');
    const auto close = candidate.rfind('}');
    if (open == std::string_view::npos) {
        error = "no JSON object found in response";
    } else if (close == std::string_view::npos) {
        error = "JSON object in response is incomplete";
    } else if (close < open) {
        error = "invalid JSON boundaries in response";
    } else {
        const std::string_view slice = candidate.substr(open, close - open + 1);
        try {
            return read_output(slice);
        } catch (const Unreadable& e) {
            error = fmt::format("{} | json={}", e.text, truncate_chars(slice, kJsonCut));
        }
    }
    spdlog::warn("[ai] 技能提炼结果解析失败: {} raw={}", error, truncate_chars(raw, kRawCut));
    // The detail stays in the log; the caller gets just the result code.
    throw to_error(ResultCode::SkillAnswerUnreadable);
}

asio::awaitable<FlowAgentSkill::Skill> FlowAgentSkill::extract(Request req, CancelToken token,
                                                               std::function<void()> at_end) const {
    // An extraction cancelled before it starts does no work, yet at_end still runs, so cleanup
    // tied to it is not skipped.
    if (token.is_cancelled()) {
        if (at_end) at_end();
        throw to_error(ResultCode::RunCancelled);
    }
    // The preparation runs in the raced task too: one task per extraction,
    // not one for the caller's wait and one for the model call.
    auto task = [](const FlowAgentSkill* self, Request req, std::function<void()> at_end) -> asio::awaitable<Skill> {
        // The outcome is held, error or value, so that at_end runs in both cases and before the
        // result is passed on; take() then yields one or the other.
        auto done = co_await caught(self->run_extract(std::move(req)));
        if (at_end) at_end();
        co_return std::move(done).take();
    };
    auto skill = co_await until_cancelled(std::move(token), task(this, std::move(req), std::move(at_end)));
    // No value means the cancellation won the race; an error of the extraction itself leaves
    // through the await above.
    if (!skill) throw to_error(ResultCode::RunCancelled);
    co_return std::move(*skill);
}

asio::awaitable<FlowAgentSkill::Skill> FlowAgentSkill::run_extract(Request req) const {
    const auto chat_id = normalize_optional_text(req.chat_id);
    const auto key_points = normalize_optional_text(req.key_points);
    const auto draft_name = normalize_optional_text(req.name);
    const auto draft_description = normalize_optional_text(req.description);
    const auto draft_content = normalize_optional_text(req.content);
    // A draft alone is not a source: a bound chat or key points are required. The test comes
    // before the provider lookup, so an unusable request costs no query.
    if (!chat_id && !key_points) throw to_error(ResultCode::SkillSourceMissing);
    // Holding the shared pointer keeps these texts alive across the awaits below, even if a newly
    // registered tool causes the cache to be remade meanwhile.
    const auto texts = this->texts();
    const entity::ai_provide::Model row = co_await resolve_provide(req.ai_provide_id);
    auto build = [&](const entity::ai_provide::Model& r) { return build_agent(r, kSystemPrompt, build_callable_tools(chat_id)); };
    // A bound agent carries its chat id in the history tool and is built per request. Without a
    // chat the prompt and tools do not depend on the request, so the agent comes from a cache
    // looked up by provider row, and `build` then runs with no chat id.
    kiln_agent::Agent agent = chat_id ? build(row) : *unbound_agents_->get(row, build);
    const auto language = co_await config_->select_system_language();
    const std::string tail = user_prompt_tail(key_points, draft_name, draft_description, draft_content);
    // The output language text goes first, then the notes and catalogue, then the draft and key
    // points; the system prompt refers to that language block for all the written fields.
    std::string message =
        texts->message(chat_id.has_value(), prompts::output_language_text(static_cast<std::int32_t>(language)) + "\n\n", tail);
    co_return parse_skill(co_await prompt_agent_with_turns(std::move(agent), std::move(message), kMaxTurns));
}

VELMORA_COMPONENT(FlowAgentSkill, 200, [](AppRegistry& app) {
    auto tools = app.require<ToolManager>();
    auto config = app.require<ConfigService>();
    auto provides = app.require<AiProvideService>();
    auto items = app.require<AiChatItemService>();
    return std::make_shared<FlowAgentSkill>(std::move(tools), std::move(config), std::move(provides), std::move(items));
});

}  // namespace velmora
