/*
 * Assembles a sub-agent's starting text by appending labelled sections in a fixed order and
 * leaving out those with no input. The background section arrives as a finished string;
 * parent_background makes such a string by walking the tool calls of a message history and listing
 * paths and searches without repeats. Neither function calls the other, so a caller has to hand
 * the result across. No state is kept between calls.
 */
#include "ai/task/subagent_prompt.hpp"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "ai/hook/subagent_hooks.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace subagent_prompt {

namespace {

// The text cites the label [背景参考] and the line 用户的原始问题, which build and parent_background write
// below, so renaming either means changing both places.
constexpr std::string_view kRole =
    "[子任务]\n你是主助手派出的子任务代理, 与主助手同一套工具和审批档位: 需要审批的操作照常发起, 会弹给用户决定, "
    "被跳过就换路或写进报告。看不见父会话历史, 任务以下面的 prompt 为准, 不要自己改题; 不能再派 task。做完交一份报告: "
    "做了什么、依据(路径:行号)、没做成的和需要主助手接手的。报告和过程中所有给用户看的文字遵循 [输出语言]: [背景参考] "
    "里「用户的原始问题」就是用户原话, 以它的语言为准, 不要跟着任务 prompt 的语言走。\n\n";

}  // namespace

std::string build(const std::vector<std::string>& scope, const std::vector<std::string>& named_files,
                  const std::optional<Environment>& environment, std::string_view background, std::string_view task) {
    std::string out(kRole);
    // The named files are listed inside this section, so an empty scope leaves them out as well.
    if (!scope.empty()) {
        out += "[任务范围]\n只允许访问以下目录, 工具的 root / cwd / files.root 直接填这些绝对路径, 不要用相对路径, "
               "也不要去范围外的目录:\n";
        for (const auto& dir : scope) out += "- " + dir + "\n";
        if (auto common = scope_rules::common_ancestor(scope)) {
            out += fmt::format("这些目录的公共上级是 {}(仅供拼路径参考, 不是允许范围)。\n", *common);
        }
        std::vector<std::string> remaining;
        for (const auto& f : named_files) {
            const auto key = scope_rules::normalize(f);
            // Both sides are normalized before comparing, so a named path that is itself a scope
            // directory is not listed a second time as a file to read.
            const bool is_scope = std::any_of(scope.begin(), scope.end(),
                                              [&](const std::string& d) { return scope_rules::normalize(d) == key; });
            if (!is_scope) remaining.push_back(f);
        }
        if (!remaining.empty()) {
            out += "调用方点名的文件(先直接批量读完它们, 再决定还要不要搜):\n";
            for (const auto& f : remaining) out += "- " + f + "\n";
        }
        out += "\n";
    }
    if (environment) {
        out += fmt::format("[运行环境]\n操作系统 {}, 本机终端是 {}, 命令语法必须按它写。\n\n", environment->os,
                           environment->terminal);
    }
    // Trimming serves only this test: a background of blanks drops the section, any other is
    // inserted untrimmed.
    if (!utf8_util::trim(background).empty()) {
        out += fmt::format(
            "[背景参考]\n以下是主代理已经掌握的情况, 只用来避免重复劳动和理解问题来源, 不是你的结论, "
            "以你自己读到的代码为准:\n{}\n",
            background);
    }
    // The task comes last and is passed as an argument, not as part of the format string, so
    // braces in it or in the sections above are printed as they are.
    return fmt::format("{}[任务]\n{}", out, task);
}

}  // namespace subagent_prompt

namespace parent_background {

namespace {

constexpr std::size_t kQuestionChars = 300, kSummaryChars = 800, kListed = 30, kSearchChars = 120;

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values other than EOF, and a plain char holding a
        // UTF-8 byte may be negative, hence the cast.
        const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y)) return false;
    }
    return true;
}

// A missing key and a value of another type look the same to the caller: {"path": 5} gives nullopt
// for "path", with no exception.
std::optional<std::string> string_of(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// The first spelling and its position are kept: adding "SRC/a.cpp" after "src/a.cpp" changes
// nothing. The scan is linear, so a list of n texts costs about n comparisons per call.
void push_unique(std::vector<std::string>& list, std::string text) {
    for (const auto& t : list) {
        if (ascii_equal_ignoring_case(t, text)) return;
    }
    list.push_back(std::move(text));
}

std::string parent_background(std::string_view question, std::string_view summary,
                              const std::vector<kiln_core::Message>& history) {
    std::vector<std::string> files, searches;
    for (const auto& m : history) {
        const auto* assistant = std::get_if<kiln_core::AssistantMessage>(&m);
        if (!assistant) continue;
        for (const auto& part : assistant->content) {
            const auto* call = std::get_if<kiln_core::ToolCall>(&part);
            if (!call) continue;
            const auto& name = call->function.name;
            const nlohmann::json& args = call->function.arguments.raw();
            if (!args.is_object()) continue;
            if (name == "file_read") {
                // One root applies to the single path and to every item of "files"; a call
                // carrying both forms contributes both.
                const auto root = string_of(args, "root");
                if (auto path = string_of(args, "path")) push_unique(files, scope_rules::join(root, *path));
                if (auto it = args.find("files"); it != args.end() && it->is_array()) {
                    for (const auto& f : *it) {
                        if (!f.is_object()) continue;
                        if (auto path = string_of(f, "path")) push_unique(files, scope_rules::join(root, *path));
                    }
                }
            } else if (name == "code_search" || name == "code_semantic") {
                std::string query;
                if (auto q = string_of(args, "query")) {
                    // A string "query" wins, and "queries" is then not looked at. Otherwise ["a",
                    // "b"] in a code_search call is recorded as one entry, "code_search a | b".
                    query = *q;
                } else if (auto it = args.find("queries"); it != args.end() && it->is_array()) {
                    std::vector<std::string> parts;
                    for (const auto& q : *it) {
                        if (q.is_string()) parts.push_back(q.get<std::string>());
                    }
                    query = fmt::format("{}", fmt::join(parts, " | "));
                } else {
                    continue;
                }
                push_unique(searches, fmt::format("{} {}", name, query));
            }
        }
    }
    std::string out;
    const auto q = utf8_util::trim(question);
    if (!q.empty()) out += fmt::format("用户的原始问题: {}\n", truncate_chars(q, kQuestionChars));
    const auto s = utf8_util::trim(summary);
    if (!s.empty()) out += fmt::format("主代理此前的上下文摘要: {}\n", truncate_chars(s, kSummaryChars));
    if (!files.empty()) {
        // The header gives the full count while the list stops at kListed: with 45 files it says
        // 45 and 30 paths follow.
        out += fmt::format("主代理已经读过的文件({} 个, 说明它们和问题相关):\n", files.size());
        for (std::size_t i = 0; i < files.size() && i < kListed; ++i) out += "- " + files[i] + "\n";
    }
    if (!searches.empty()) {
        out += "主代理已经做过的检索(不必重复):\n";
        for (std::size_t i = 0; i < searches.size() && i < kListed; ++i) {
            // Shortened only for display. Repeats were dropped on the full text, so two long
            // searches that differ near their end can show up as equal lines.
            out += "- " + truncate_chars(searches[i], kSearchChars) + "\n";
        }
    }
    return out;
}

}  // namespace parent_background

}  // namespace velmora
