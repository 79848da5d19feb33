#include "ai/agent/prompts.hpp"

#include <array>

namespace velmora::prompts {
namespace {

constexpr std::array<std::string_view, 12> kLanguages = {
    "简体中文", "English", "日本語", "한국어", "Deutsch", "Français",
    "Español", "Italiano", "Português", "Nederlands", "繁體中文", "हिंदी",
};

constexpr std::string_view kLanguageBlock =
    "[输出语言] 只按用户自己写的话判断语言（提问、追问、指令、回答），不看注入的模板、资料、工具回执或代码；"
    "只要存在用户的话，所有给人看的文字都用最近一条用户消息的语言书写；没有用户的话时用{{language}}书写。"
    "给人看的文字包括：会话标题、进度说明、阶段小结、任务清单、工具短标题、提问与选项、监督与审核理由、技能文字、"
    "设备档案、指标名称与理由、邮件标题与正文、工具检索回执、子任务报告、最终结论及其标题。"
    "用户用英文提问，标题和回执也用英文；用户用中文提问，不要整段输出英文。\n";

constexpr std::string_view kFixedLanguageBlock =
    "[输出语言] 本次输出语言已判定为{{language}}，所有给人看的文字一律用{{language}}书写，"
    "不要跟随注入的模板、资料、日志或工具回执的语言。给人看的文字包括：会话标题、进度说明、阶段小结、任务清单、"
    "工具短标题、提问与选项、监督与审核理由、技能文字、设备档案、指标名称与理由、邮件标题与正文、子任务报告、"
    "最终结论及其标题。\n";

constexpr std::string_view kFoldUser =
    "[上一版摘要]\n{{summary}}\n\n[即将移出上下文的对话原文]\n{{transcript}}\n\n输出更新后的完整摘要。\n";

constexpr std::string_view kLanguageMark = "[输出语言]";

// An unknown code reads as the first language.
std::size_t language_index(std::int32_t code) {
    return code < 0 || code >= static_cast<std::int32_t>(kLanguages.size()) ? 0 : static_cast<std::size_t>(code);
}

}  // namespace

std::string render(std::string_view tmpl, const Vars& vars) {
    std::string out(tmpl);
    for (const auto& [name, value] : vars) {
        const std::string holder = "{{" + name + "}}";
        std::string next;
        next.reserve(out.size());
        std::size_t from = 0;
        for (std::size_t at; (at = out.find(holder, from)) != std::string::npos; from = at + holder.size()) {
            next.append(out, from, at - from);
            next += value;
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
    }
    return out;
}

std::string_view language_name(std::int32_t code) { return kLanguages[language_index(code)]; }

std::string output_language_text(std::int32_t code) {
    // Every model run starts with one of these: each is rendered once.
    static const auto texts = [] {
        std::array<std::string, kLanguages.size()> out;
        for (std::size_t i = 0; i < kLanguages.size(); ++i) {
            out[i] = render(kLanguageBlock, {{"language", std::string(kLanguages[i])}});
        }
        return out;
    }();
    return texts[language_index(code)];
}

std::string output_language_fixed_text(std::string_view language) {
    return render(kFixedLanguageBlock, {{"language", std::string(language)}});
}

std::optional<std::string> output_language_addon_text(const std::vector<kiln_core::Message>& messages) {
    for (const auto& m : messages) {
        const auto* user = std::get_if<kiln_core::UserMessage>(&m);
        if (!user) continue;
        for (const auto& item : user->content) {
            const auto* text = std::get_if<kiln_core::Text>(&item);
            if (text && text->text.size() >= 14 && text->text.starts_with(kLanguageMark)) return text->text;
        }
    }
    return std::nullopt;
}

std::string fold_user_prompt(std::string_view summary, std::string_view transcript) {
    return render(kFoldUser, {{"summary", std::string(summary)}, {"transcript", std::string(transcript)}});
}

}  // namespace velmora::prompts
