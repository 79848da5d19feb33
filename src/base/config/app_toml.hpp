// The embedded default configuration.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// The configuration text compiled into the program, with the placeholder
// "${VELMORA_DATA_DIR}" inside basic (escaping) strings.
extern const std::string_view kEmbeddedAppToml;

// The [auth] lists and [web] allow_origins of the text, each joined by commas.
inline constexpr std::string_view kRequirePrefixes =
    "/cloud_sync,/command_suggest,/ai_agent/generate_skill,/ai_agent/cancel_generate_skill,/ai_plan_task/run_now";
inline constexpr std::string_view kRequirePaths =
    "/account/profile,/account/logout,/account/delete_code,/account/delete_account";
inline constexpr std::string_view kWarmupAllowPaths =
    "/account/report_error,/system/platform/info,/system/window/minimize,/system/window/toggle_maximize,"
    "/system/window/close,/system/window/start_dragging,/system/window/maximized,/system/window/fullscreen";
inline constexpr std::string_view kAllowOrigins =
    "http://localhost:15173,http://127.0.0.1:15173,http://localhost:9000,http://127.0.0.1:9000,"
    "https://www.velmora.app,http://velmora.localhost,https://velmora.localhost,velmora://localhost,"
    "https://asset.localhost,http://asset.localhost";

// [auth] account_service: the base address of the account service.
inline constexpr std::string_view kAccountService = "https://api.velmora.app";

// The text with VELMORA_DATA_DIR substituted, escaped for a TOML basic string
// so that any path (quotes, backslashes, line breaks, non-ASCII) survives.
// An unset or non-UTF-8 variable substitutes the empty text.
std::string resolve_app_toml();

// `value` escaped for the inside of a TOML basic string.
std::string toml_escape(std::string_view value);

}  // namespace velmora
