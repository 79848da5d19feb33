// The compiled prompt patterns of one device: login, password, device and
// pager prompts, from the device's Telnet configuration with fixed defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/entity/config_telnet.hpp"
#include "remote/telnet/prompt/pcre.hpp"

namespace velmora::telnet {

class TelnetPromptPattern {
public:
    static TelnetPromptPattern from_config(const entity::config_telnet::Model& config);
    // The trimmed configured text when it compiles, else the default (logged).
    static Pcre compile(const std::optional<std::string>& configured, std::string_view fallback);

    // A login prompt is the unfinished last line, and the pattern matches at
    // its end: only white space and colons follow the match, so a line such
    // as "Last login: Sat Dec 19 ..." never counts.
    bool is_username_prompt(std::string_view text) const;
    bool is_password_prompt(std::string_view text) const;
    bool is_device_prompt(std::string_view text) const;
    std::optional<std::pair<std::size_t, std::size_t>> find_more_prompt(std::string_view text) const;
    bool is_command_end(std::string_view prompt, std::string_view output) const;

    std::string more_response;
    Pcre more_pattern;
    Pcre username_pattern;
    Pcre password_pattern;
    Pcre prompt_pri_pattern;
    Pcre prompt_alt_pattern;

private:
    bool line_is_device_prompt(std::string_view line) const;
    static bool ends_with_prompt(const Pcre& pattern, std::string_view text);
};

}  // namespace velmora::telnet
