// Window resolution, the bounded snapshot walk with its hit-test probe, and
// the element actions, over any `ax::Platform`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "desktop/core/desktop_model.hpp"
#include "desktop/linux/ax_access.hpp"

namespace velmora::ax {

struct SnapshotOptions {
    std::uint64_t max_depth = 24;
    std::uint64_t max_nodes = 900;
    bool probe_hidden = true;
};

// The walk's fixed limits.
inline constexpr std::size_t kMaxChildren = 128;
inline constexpr std::size_t kMaxActionQueries = 500;
inline constexpr std::int64_t kProbeArea = 40000;
inline constexpr std::size_t kMaxProbedLeaves = 3;
inline constexpr std::chrono::milliseconds kProbeBudget{2500};

struct ResolvedWindow {
    ElementRef element;
    DesktopWindow window;
};

std::vector<CgWindow> list_cg_windows(Platform& platform);
std::vector<DesktopWindow> list_windows(Platform& platform);
ResolvedWindow resolve_window(Platform& platform, const std::optional<std::string>& id);
ResolvedWindow resolve_window_by_id(Platform& platform, const std::string& raw);
void focus_window(Platform& platform, const std::string& id);
void activate_window(Platform& platform, const std::optional<std::string>& id);

DesktopSnapshot snapshot(Platform& platform, const std::optional<std::string>& id, SnapshotOptions options);

ElementBox element_box(std::uint64_t eid);
// The name of the action that worked.
std::string press_element(Platform& platform, std::uint64_t eid);
void focus_element(std::uint64_t eid);
void set_element_text(std::uint64_t eid, const std::string& text);

}  // namespace velmora::ax
