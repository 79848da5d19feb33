// Operations of the settings row: its initial values, the corrections made at
// every start, the typed readings of its raw columns, the interface language
// and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/config.hpp"

namespace velmora::entity::config {

// Sent in place of a stored `redis_password`; a write that carries it keeps
// the stored password.
inline constexpr std::string_view kPasswordMask = "<redacted>";

// The interface language; its code is stored in `system_language`.
enum class SystemLanguage : std::int16_t { ZhHans, En, Ja, Ko, De, Fr, Es, It, Pt, Nl, ZhHant, Hi };

// A locale or language tag ("zh_TW.UTF-8", "pt-BR") to a language; En by default.
SystemLanguage language_from_locale(std::string_view locale);
// Codes 0 to 11 give their language, any other code En.
SystemLanguage language_from_code(std::int16_t code);
std::string_view native_name(SystemLanguage lang);

// Built-in lists, items separated by single spaces.
extern const std::string_view kDefaultConfirmPrefixTools;
extern const std::string_view kDefaultConfirmPrefixSkipTokens;
extern const std::string_view kDefaultWebFetchTrustedHosts;

// Blank: empty or only Unicode white space.
bool is_blank(std::string_view text);
// Absent or blank gives absent; otherwise the text without surrounding white space.
std::optional<std::string> trim_option(std::optional<std::string> value);
// Items of a list text (separators: white space, "," and ";"), ASCII letters
// lowered; an absent or blank value gives the items of `fallback`.
std::vector<std::string> split_config_list(const std::optional<std::string>& value, std::string_view fallback);
// Folders of `index_dirs`: one per line, trimmed, blank lines dropped.
std::vector<std::string> split_index_dirs(const std::optional<std::string>& value);
// The stored form of a folder list: the folders joined by single line feeds,
// none for an empty list. A folder with a line feed in its name is refused:
// it would read back as two folders.
std::optional<std::string> join_index_dirs(const std::vector<std::string>& dirs);

// The row a first start creates.
Model initial(std::optional<std::string> local_shell_id);
// The start corrections; true when any field changed. `shell_present` says
// whether the row's local shell is among the shells found on this machine.
bool apply_start_defaults(Model& row, std::optional<std::string> default_shell_id, bool shell_present);

// Provider ids: the cloud or the local column, as the row's switch says;
// absent or blank gives none, otherwise the text as stored.
std::optional<std::string> resolve_assist_provide_id(const Model& row);
std::optional<std::string> resolve_vision_provide_id(const Model& row);
std::optional<std::string> resolve_embedding_provide_id(const Model& row);
std::optional<std::string> resolve_image_gen_provide_id(const Model& row);
// The chosen dimension when it is above 0.
std::optional<std::int32_t> resolve_embedding_dim(const Model& row);
// 0 or below: 80; otherwise within 10 to 100.
std::int16_t resolve_shell_cpu_percent(const Model& row);
std::vector<std::string> resolve_confirm_prefix_tools(const Model& row);
std::vector<std::string> resolve_confirm_prefix_skip_tokens(const Model& row);
std::vector<std::string> resolve_web_fetch_trusted_hosts(const Model& row);

}  // namespace velmora::entity::config
