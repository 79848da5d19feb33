#include "remote/telnet/prompt/prompt_pattern.hpp"

#include <spdlog/spdlog.h>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "remote/telnet/prompt/prompt_text.hpp"

namespace velmora::telnet {

namespace ct = entity::config_telnet;

Pcre TelnetPromptPattern::compile(const std::optional<std::string>& configured, std::string_view fallback) {
    if (configured) {
        auto text = utf8_util::trim(*configured);
        if (!text.empty()) {
            try {
                return Pcre(text);
            } catch (const std::exception& e) {
                spdlog::warn("[telnet] 正则编译失败，回退默认值 pattern={} fallback={} error={}", text, fallback,
                             detailed(e));
            }
        }
    }
    return Pcre(fallback);
}

TelnetPromptPattern TelnetPromptPattern::from_config(const ct::Model& c) {
    return TelnetPromptPattern{
        c.more_response && !c.more_response->empty() ? *c.more_response : std::string(ct::MORE_RESPONSE),
        compile(c.more_pattern, ct::MORE_PATTERN),
        compile(c.username_pattern, ct::USERNAME_PATTERN),
        compile(c.password_pattern, ct::PASSWORD_PATTERN),
        compile(c.prompt_pri_pattern, ct::PROMPT_PRI_PATTERN),
        compile(c.prompt_alt_pattern, ct::PROMPT_ALT_PATTERN),
    };
}

bool TelnetPromptPattern::ends_with_prompt(const Pcre& pattern, std::string_view text) {
    auto line = prompt_text::waiting_line(text);
    if (!line) return false;
    const std::string_view view(*line);
    std::size_t from = 0;
    while (auto m = pattern.search(view, from)) {
        if (view.find_first_not_of(" \t:", m->second) == std::string_view::npos) return true;
        from = m->first + 1;
        while (from < view.size() && (static_cast<unsigned char>(view[from]) & 0xC0) == 0x80) ++from;
        if (from > view.size()) break;
    }
    return false;
}

bool TelnetPromptPattern::is_username_prompt(std::string_view text) const {
    return ends_with_prompt(username_pattern, text);
}

bool TelnetPromptPattern::is_password_prompt(std::string_view text) const {
    return ends_with_prompt(password_pattern, text);
}

bool TelnetPromptPattern::line_is_device_prompt(std::string_view line) const {
    return prompt_pri_pattern.matches(line) || prompt_alt_pattern.matches(line);
}

bool TelnetPromptPattern::is_device_prompt(std::string_view text) const {
    auto line = prompt_text::extract_prompt_line(text);
    return line && line_is_device_prompt(*line);
}

std::optional<std::pair<std::size_t, std::size_t>> TelnetPromptPattern::find_more_prompt(std::string_view text) const {
    return more_pattern.search(text);
}

bool TelnetPromptPattern::is_command_end(std::string_view prompt, std::string_view output) const {
    auto line = prompt_text::extract_prompt_line(output);
    if (!line || !line_is_device_prompt(*line)) return false;
    auto known = prompt_text::extract_base_prompt(prompt);
    auto seen = prompt_text::extract_base_prompt(*line);
    return known.starts_with(seen) || seen.starts_with(known);
}

}  // namespace velmora::telnet
