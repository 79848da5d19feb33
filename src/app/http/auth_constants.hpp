// The path lists of the sign-in gate and the cross-origin allow-list: each
// list's entries in order, joined by commas.
#pragma once

#include <string_view>

namespace velmora::http::auth_constants {

inline constexpr std::string_view REQUIRE_PREFIXES =
    "/cloud_sync,/command_suggest,/ai_agent/generate_skill,/ai_agent/cancel_generate_skill,/ai_plan_task/run_now";
inline constexpr std::string_view REQUIRE_PATHS =
    "/account/profile,/account/logout,/account/delete_code,/account/delete_account";
inline constexpr std::string_view WARMUP_ALLOW_PATHS =
    "/account/report_error,/system/platform/info,/system/window/minimize,/system/window/toggle_maximize,"
    "/system/window/close,/system/window/start_dragging,/system/window/maximized,/system/window/fullscreen";
inline constexpr std::string_view ALLOW_ORIGINS =
    "http://localhost:15173,http://127.0.0.1:15173,http://localhost:9000,http://127.0.0.1:9000,"
    "https://velmora.app,http://velmora.localhost,https://velmora.localhost,velmora://localhost,"
    "https://asset.localhost,http://asset.localhost";

}  // namespace velmora::http::auth_constants
