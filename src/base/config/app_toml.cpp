/*
 * Holds the default configuration as TOML text and fills in the data directory. resolve_app_toml()
 * reads the directory, escapes it with toml_escape() and puts it in place of each placeholder. The
 * placeholders stand inside double-quoted strings, which is why the value has to be escaped first.
 */
#include "base/config/app_toml.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

// The [auth] lists, allow_origins and account_service are repeated as constants in app_toml.hpp,
// so a change here has to be made there too.
const std::string_view kEmbeddedAppToml = R"toml([system]
data_dir = "${VELMORA_DATA_DIR}"

[logger]
override_filter = "info,kiln_core=warn"

# 发布版没有控制台, 日志写到数据目录下按天滚动的文件里; ${VELMORA_DATA_DIR} 在加载前替换.
[logger.file]
enable = true
dir = "${VELMORA_DATA_DIR}/logs"
rotation = "daily"
max_log_files = 7
filename_prefix = "velmora"
filename_suffix = "log"

[web]
binding = "127.0.0.1"
port = 18790
graceful = false
allow_origins = [
    "http://localhost:15173",
    "http://127.0.0.1:15173",
    "http://localhost:9000",
    "http://127.0.0.1:9000",
    "https://www.velmora.app",
    "http://velmora.localhost",
    "https://velmora.localhost",
    "velmora://localhost",
    "https://asset.localhost",
    "http://asset.localhost",
]

[frontend]
# 端口必须在 Windows 动态 TCP 端口范围 (默认 1024-15000) 之外,
# 否则虚拟化 NAT 的端口保留可能占用它, 开发服务器绑定时报 EACCES.
dev_port = 15173

[socket_io]
default_namespace = "/"

[auth]
require_prefixes = [
    "/cloud_sync",
    "/command_suggest",
    "/ai_agent/generate_skill",
    "/ai_agent/cancel_generate_skill",
    "/ai_plan_task/run_now",
]
require_paths = [
    "/account/profile",
    "/account/logout",
    "/account/delete_code",
    "/account/delete_account",
]
warmup_allow_paths = [
    "/account/report_error",
    "/system/platform/info",
    "/system/window/minimize",
    "/system/window/toggle_maximize",
    "/system/window/close",
    "/system/window/start_dragging",
    "/system/window/maximized",
    "/system/window/fullscreen",
]
# 账号服务 (登录, 云同步, 共享配置) 的基础地址.
account_service = "https://api.velmora.app"
)toml";

std::string toml_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // Where char is signed, a UTF-8 byte such as 0xE4 is negative and would pass the test for
        // control characters; as unsigned it is copied unchanged.
        auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{:04X}", c);
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

std::string resolve_app_toml() {
    std::string value;
    // A failure leaves value empty, and the loop below then removes the placeholders instead of
    // leaving them in the text.
    try {
        value = toml_escape(data_dir::from_env().string());
    } catch (const std::exception&) {
    }
    std::string text(kEmbeddedAppToml);
    static constexpr std::string_view kPlaceholder = "${VELMORA_DATA_DIR}";
    // The search resumes behind the inserted value, so a directory whose own name contains the
    // placeholder is not expanded again, which would never end.
    for (auto pos = text.find(kPlaceholder); pos != std::string::npos; pos = text.find(kPlaceholder, pos + value.size())) {
        text.replace(pos, kPlaceholder.size(), value);
    }
    return text;
}

}  // namespace velmora
