// The platform-neutral model of the desktop as the assistant sees it: the
// element tree of one window, the window list entry, an element's on-screen
// box, the layer's errors, and the pure renderings and comparisons the desktop
// tools show the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora {

// Global screen coordinates; a stored rectangle always has a positive size.
struct ScreenRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    bool operator==(const ScreenRect&) const = default;
    // The click point, in 32-bit arithmetic truncating toward zero.
    std::int32_t cx() const { return x + width / 2; }
    std::int32_t cy() const { return y + height / 2; }
    // Edges included.
    bool contains(std::int32_t px, std::int32_t py) const;
    bool contains(const ScreenRect& inner) const;
    // Strict: each starts before the other ends, on both axes.
    bool overlaps(const ScreenRect& other) const;
};

struct DiffEntry;

struct DesktopNode {
    std::uint64_t eid = 0;
    std::string role;
    std::string name;
    std::optional<std::string> value;
    std::optional<ScreenRect> bounds;
    bool enabled = true;
    bool focused = false;
    bool in_viewport = false;
    bool clickable = false;
    std::vector<DesktopNode> children;

    // Its first `limit` characters and "…" when the text is longer.
    static std::string truncate_chars(std::string_view text, std::size_t limit);

    std::string line() const;
    bool is_interactive_role() const;
    bool listable() const;
    bool interactive() const { return clickable || is_interactive_role(); }
    std::size_t interactive_count() const;

    struct Caps {
        std::size_t interactive = 0;
        std::size_t text = 0;
    };
    struct Counters {
        std::size_t interactive = 0;
        std::size_t text = 0;
        std::size_t omitted = 0;
    };
    // Caps and counters are the caller's, shared across the whole walk.
    void render_visible(std::string& out, const Caps& caps, Counters& counters) const;
    // `query` already lower-cased; an empty one matches every node with bounds.
    void collect_query(std::string_view query, std::vector<std::string>& out) const;
    void collect_rects(std::vector<std::pair<std::uint64_t, ScreenRect>>& out) const;
    void collect_entries(std::vector<DiffEntry>& out) const;
};

struct DesktopWindow {
    std::string id;
    std::string title;
    std::string app;
    bool front = false;
};

struct ElementBox {
    ScreenRect rect;
    std::optional<ScreenRect> window_rect;
    bool in_window = false;
};

// The one error of the desktop layer, carried as the system's error value; its
// message is the kind's text.
class DesktopError : public Error {
public:
    enum class Kind { Unsupported, WindowNotFound, ElementNotFound, Failed };

    static DesktopError unsupported(std::string_view reason);
    static DesktopError window_not_found(std::string_view detail);
    static DesktopError element_not_found(std::string_view detail);
    static DesktopError failed(std::string_view detail);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }

private:
    DesktopError(Kind kind, std::string detail, const std::string& text)
        : Error(text), kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

struct DiffEntry {
    std::string key;
    std::string line;
};

struct SnapshotDiff {
    std::vector<std::string> added;
    std::vector<std::string> removed;

    std::string summary() const;
};

struct ActionSignal {
    std::vector<DiffEntry> entries;
    std::size_t count = 0;

    SnapshotDiff diff_since(const ActionSignal& older) const;
};

struct DesktopSnapshot {
    DesktopWindow window;
    DesktopNode root;
    bool truncated = false;

    ActionSignal action_signal() const;
};

// Lines of the entries of `a` without a counterpart in `b` (a multiset difference on keys).
std::vector<std::string> missing_lines(const std::vector<DiffEntry>& a, const std::vector<DiffEntry>& b);

}  // namespace velmora
