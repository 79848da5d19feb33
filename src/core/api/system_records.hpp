// Bodies of the desktop routes under "/system": the main window, opening
// addresses and local paths, notifications and haptic feedback.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace velmora {

// No action: the settings row's close action.
struct ReqWindowClose {
    std::optional<std::int16_t> action;
    bool operator==(const ReqWindowClose&) const = default;
};
VELMORA_JSON(ReqWindowClose, (action))

struct ReqWindowFullscreen {
    bool fullscreen = false;
    bool operator==(const ReqWindowFullscreen&) const = default;
};
VELMORA_JSON(ReqWindowFullscreen, (fullscreen))

struct ReqWindowAttention {
    bool active = false;
    bool operator==(const ReqWindowAttention&) const = default;
};
VELMORA_JSON(ReqWindowAttention, (active))

// Start at login, and the file-manager entry that opens a folder here.
struct ReqAutoStart {
    bool enabled = false;
    bool operator==(const ReqAutoStart&) const = default;
};
VELMORA_JSON(ReqAutoStart, (enabled))
using ReqOpenHere = ReqAutoStart;

// Placed on the clipboard unchanged.
struct ReqClipboardText {
    std::string text;
    bool operator==(const ReqClipboardText&) const = default;
};
VELMORA_JSON(ReqClipboardText, (text))

struct ReqOpenUrl {
    std::string url;
    bool operator==(const ReqOpenUrl&) const = default;
};
VELMORA_JSON(ReqOpenUrl, (url))

struct ReqLocalPath {
    std::string path;
    bool operator==(const ReqLocalPath&) const = default;
};
VELMORA_JSON(ReqLocalPath, (path))

struct ReqNotify {
    std::string title;
    std::string body;
    bool operator==(const ReqNotify&) const = default;
};
VELMORA_JSON(ReqNotify, (title, body))

struct ReqHaptic {
    std::string kind;
    std::optional<std::string> style;
    std::optional<std::uint32_t> duration;
    std::optional<std::string> notification_type;
    bool operator==(const ReqHaptic&) const = default;
};
VELMORA_JSON(ReqHaptic, (kind, style, duration, notification_type))
VELMORA_JSON_OPTIONS(ReqHaptic, o) { o.camel_case(); }

}  // namespace velmora
