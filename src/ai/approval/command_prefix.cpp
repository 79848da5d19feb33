#include "ai/approval/command_prefix.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "core/entity/config.hpp"
#include "core/entity/config_ops.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace {

void ascii_lower(std::string& s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
}

// The first line that is not blank, trimmed; empty when there is none.
std::string_view first_line(std::string_view text) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const auto line = utf8_util::trim(text.substr(0, nl));
        if (!line.empty()) return line;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return {};
}

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0, pos = 0;
    while (pos < line.size()) {
        const auto step = utf8_util::decode_at(line, pos);
        if (utf8_util::is_white_space(step.cp)) {
            if (pos > start) out.push_back(line.substr(start, pos - start));
            start = pos + step.len;
        }
        pos += step.len;
    }
    if (pos > start) out.push_back(line.substr(start, pos - start));
    return out;
}

}  // namespace

CommandPrefixRule CommandPrefixRule::from_config(const entity::config::Model* row) {
    namespace config = entity::config;
    if (!row) {
        return {config::split_config_list(std::nullopt, config::kDefaultConfirmPrefixSkipTokens),
                config::split_config_list(std::nullopt, config::kDefaultConfirmPrefixTools)};
    }
    return {config::resolve_confirm_prefix_skip_tokens(*row), config::resolve_confirm_prefix_tools(*row)};
}

std::vector<std::string> CommandPrefixRule::tokens_of(std::string_view command) const {
    std::vector<std::string> out;
    for (const auto word : words_of(first_line(command))) {
        if (word.find('=') != std::string_view::npos && word.front() != '-') continue;
        if (out.empty()) {
            if (std::find(skip_tokens.begin(), skip_tokens.end(), word) != skip_tokens.end()) continue;
            const auto cut = word.find_last_of("/\\");
            std::string name(cut == std::string_view::npos ? word : word.substr(cut + 1));
            ascii_lower(name);
            out.push_back(std::move(name));
            continue;
        }
        std::string token(word);
        ascii_lower(token);
        out.push_back(std::move(token));
    }
    return out;
}

std::string CommandPrefixRule::prefix_of(std::string_view command) const { return prefix_of_tokens(tokens_of(command)); }

std::string CommandPrefixRule::prefix_of_tokens(const std::vector<std::string>& tokens) const {
    if (tokens.empty()) return {};
    if (tokens.size() > 1 && tokens[1].front() != '-' &&
        std::find(tools.begin(), tools.end(), tokens[0]) != tools.end())
        return tokens[0] + " " + tokens[1];
    return tokens[0];
}

std::shared_ptr<const CommandPrefixRule> CommandPrefixRule::shared_from_config(const entity::config::Model* row) {
    using Settings = std::pair<std::optional<std::string>, std::optional<std::string>>;
    struct Kept {
        std::mutex mutex;
        std::optional<Settings> settings;  // none: built without a row
        bool built = false;
        std::shared_ptr<const CommandPrefixRule> rule;
    };
    static Kept kept;
    std::optional<Settings> settings;
    if (row) settings = Settings{row->confirm_prefix_skip_tokens, row->confirm_prefix_tools};
    {
        std::lock_guard lock(kept.mutex);
        if (kept.built && kept.settings == settings) return kept.rule;
    }
    auto made = std::make_shared<const CommandPrefixRule>(from_config(row));
    std::lock_guard lock(kept.mutex);
    kept.settings = std::move(settings);
    kept.built = true;
    kept.rule = made;
    return made;
}

bool CommandPrefixRule::is_compound(std::string_view command) {
    if (command.find_first_of(";&|`<>") != std::string_view::npos) return true;
    if (command.find("$(") != std::string_view::npos) return true;
    std::size_t lines = 0;
    while (!command.empty()) {
        const auto nl = command.find('\n');
        if (!utf8_util::trim(command.substr(0, nl)).empty() && ++lines > 1) return true;
        if (nl == std::string_view::npos) break;
        command.remove_prefix(nl + 1);
    }
    return false;
}

std::vector<std::string_view> CommandPrefixRule::segments(std::string_view command) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= command.size(); ++i) {
        if (i < command.size() && std::string_view("\n;&|`()").find(command[i]) == std::string_view::npos) continue;
        const auto piece = utf8_util::trim(command.substr(start, i - start));
        if (!piece.empty()) out.push_back(piece);
        start = i + 1;
    }
    return out;
}

}  // namespace velmora
