#include "ai/hook/context_hooks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "ai/agent/ai_tool_id.hpp"
#include "ai/memory/tool_history.hpp"

namespace velmora {

namespace ka = kiln_agent;
using boost::asio::awaitable;

namespace {

constexpr std::int16_t kToolSearchId = 64;

}  // namespace

// ---- ToolActiveHook

std::optional<ka::RequestPatch> ToolActiveHook::patch() const {
    if (!enabled_ || !activation_) return std::nullopt;
    if (auto made = activation_->prepared_offer(req_id_, chat_id_)) return std::move(*made);
    const auto catalog = activation_->catalog(req_id_);
    if (!catalog) return std::nullopt;
    return offer_of(*catalog, activation_->handle_names(req_id_), activation_->activated(chat_id_));
}

std::optional<ka::RequestPatch> ToolActiveHook::offer_of(const ToolCatalog& catalog,
                                                         const std::vector<std::string>& names,
                                                         const std::set<std::string>& activated) {
    if (catalog.deferred.empty() || names.empty()) return std::nullopt;
    // The server's names come sorted: each tool is looked up in them as they are.
    auto in_handle = [&](const std::string& name) { return std::binary_search(names.begin(), names.end(), name); };
    std::vector<std::string> active;
    for (const auto& name : catalog.always_offered) {
        if (in_handle(name)) active.push_back(name);
    }
    // One line "- name — summary" for each tool still held back, written in place.
    std::string hidden;
    for (const auto& t : catalog.deferred) {
        if (activated.contains(t.name)) {
            if (in_handle(t.name)) active.push_back(t.name);
            continue;
        }
        if (!hidden.empty()) hidden += '\n';
        hidden.append("- ").append(t.name).append(" \u2014 ").append(t.summary);
    }
    ka::RequestPatch p;
    p.active_tools = std::move(active);
    if (!hidden.empty()) {
        std::string text = fmt::format(
            "[可检索工具]\n以下工具当前不可直接调用；需要时先用 {} 按关键词检索，命中的工具从下一轮起可用：\n",
            AiToolId::as_str(kToolSearchId));
        text += hidden;
        p.documents.push_back(kiln_core::RequestDocument{std::string(kDocumentId), std::move(text), {}});
    }
    return p;
}

awaitable<ka::CompletionCallAction> ToolActiveHook::on_completion_call(ka::HookContext&, const ka::CompletionCallView&) {
    auto p = patch();
    if (!p) co_return ka::CompletionCallAction::cont();
    co_return ka::CompletionCallAction::with_patch(std::move(*p));
}

// ---- SessionContextHook

std::vector<kiln_core::RequestDocument> SessionContextHook::build_documents() const {
    std::vector<kiln_core::RequestDocument> docs;
    if (!source_) return docs;
    for (const auto& [path, content] : source_->agents_docs(req_id_)) {
        docs.push_back({fmt::format("agents-md:{}", path), fmt::format("[项目规范 {}]\n{}", path, content), {}});
    }
    if (auto todo = source_->todo_snapshot(req_id_)) {
        docs.push_back({"todo-snapshot",
                        fmt::format("[任务清单]\n这是你之前用 todo_write 记录的任务清单，仍然有效。按它继续推进，每完成一步用 "
                                    "todo_write 更新状态。条目语言遵循 [输出语言]：\n{}",
                                    *todo),
                        {}});
    }
    if (auto chat = source_->chat_id(req_id_)) {
        if (auto materials = source_->render_materials(*chat)) docs.push_back({"materials", std::move(*materials), {}});
    }
    const std::vector<std::string> changed = source_->changed_paths(req_id_);
    if (!changed.empty()) {
        docs.push_back({"file-change-notice",
                        fmt::format("[本轮改动]\n已修改 {} 个文件：\n{}\n收尾前必须验证改动（构建/测试/lint "
                                    "至少一项），验证失败要么修复要么在答复里如实说明。",
                                    changed.size(), fmt::join(changed, "\n")),
                        {}});
    }
    return docs;
}

awaitable<ka::CompletionCallAction> SessionContextHook::on_completion_call(ka::HookContext&,
                                                                          const ka::CompletionCallView&) {
    auto docs = build_documents();
    if (docs.empty()) co_return ka::CompletionCallAction::cont();
    ka::RequestPatch p;
    p.documents = std::move(docs);
    co_return ka::CompletionCallAction::with_patch(std::move(p));
}

// ---- ContextFoldHook

std::string tool_call_key(std::string_view tool, const nlohmann::json& arguments) {
    if (arguments.is_object() && arguments.contains("__internal_call_id")) {
        nlohmann::json copy = arguments;
        copy.erase("__internal_call_id");
        return fmt::format("{}:{}", tool, copy.dump());
    }
    return fmt::format("{}:{}", tool, arguments.dump());
}

std::size_t prune_superseded(std::vector<kiln_core::Message>& messages, const std::set<std::string>& tools) {
    if (tools.empty()) return 0;
    // The key of every call of a listed tool, by call id.
    std::map<std::string, std::string> key_of;
    for (const auto& m : messages) {
        const auto* a = std::get_if<kiln_core::AssistantMessage>(&m);
        if (!a) continue;
        for (const auto& c : a->content) {
            const auto* call = std::get_if<kiln_core::ToolCall>(&c);
            if (call && tools.contains(call->function.name)) {
                key_of[call->id.str()] = tool_call_key(call->function.name, call->function.arguments.raw());
            }
        }
    }
    if (key_of.empty()) return 0;
    // The newest message holding a result of each key keeps its results.
    std::map<std::string, std::size_t> newest;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto* u = std::get_if<kiln_core::UserMessage>(&messages[i]);
        if (!u) continue;
        for (const auto& c : u->content) {
            const auto* r = std::get_if<kiln_core::ToolResult>(&c);
            if (!r) continue;
            if (auto k = key_of.find(r->call.str()); k != key_of.end()) newest[k->second] = i;
        }
    }
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        auto* u = std::get_if<kiln_core::UserMessage>(&messages[i]);
        if (!u) continue;
        for (auto& c : u->content) {
            auto* r = std::get_if<kiln_core::ToolResult>(&c);
            if (!r) continue;
            auto k = key_of.find(r->call.str());
            if (k == key_of.end() || newest[k->second] == i) continue;
            if (r->content.size() == 1) {
                const auto* t = std::get_if<kiln_core::Text>(&r->content[0]);
                if (t && t->text == kSupersededText) continue;
            }
            r->content = {kiln_core::ToolResultContent::text(std::string(kSupersededText))};
            ++replaced;
        }
    }
    return replaced;
}

namespace {

bool same_message(const kiln_core::Message& a, const kiln_core::Message& b) {
    return static_cast<const kiln_core::Message::variant&>(a) == static_cast<const kiln_core::Message::variant&>(b);
}

}  // namespace

awaitable<ka::CompletionCallAction> ContextFoldHook::on_completion_call(ka::HookContext&,
                                                                       const ka::CompletionCallView& v) {
    std::vector<kiln_core::Message> list;
    {
        std::unique_ptr<FoldSession> state = co_await folding_->lock_fold_state();
        const std::uint64_t covered = state->covered();
        std::optional<std::vector<kiln_core::Message>> folded =
            co_await state->fold_for_turn(req_id_, v.history, v.prompt, cancel_);
        if (state->covered() != covered && fold_counter_) fold_counter_->fetch_add(1);
        if (!folded && untouched_by_repair(v.prompt) &&
            std::all_of(v.history.begin(), v.history.end(), untouched_by_repair)) {
            co_return ka::CompletionCallAction::cont();
        }
        list = folded ? std::move(*folded) : v.history;
        list.push_back(v.prompt);
        if (const std::size_t n = prune_superseded(list, supersede_tools_); n > 0) {
            spdlog::info("[ai] 剔除被取代的工具结果 req_id={} 条数={}", req_id_, n);
        }
        list = folding_->sanitize_tool_history(std::move(list));
        if (!list.empty() && same_message(list.back(), v.prompt)) list.pop_back();
    }
    bool unchanged = list.size() == v.history.size();
    for (std::size_t i = 0; unchanged && i < list.size(); ++i) unchanged = same_message(list[i], v.history[i]);
    if (unchanged) co_return ka::CompletionCallAction::cont();
    co_return ka::CompletionCallAction::with_patch(ka::RequestPatch{}.with_history(std::move(list)));
}

}  // namespace velmora
