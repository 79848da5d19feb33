// The thin layer the snapshot walk and the element operations stand on: one
// attribute read with uniform failure reporting, values as text, booleans and
// rectangles, error names, the once-per-process wake-up and trust line, and
// the process-wide cache from the latest snapshot's element ids to live
// elements. Elements and the platform are interfaces so that the walk runs
// the same over the accessibility bus and over a scripted tree.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/core/desktop_model.hpp"

namespace velmora::ax {

// Result codes, the values the model's error names are kept for.
inline constexpr std::int32_t kSuccess = 0;
inline constexpr std::int32_t kFailure = -25200;
inline constexpr std::int32_t kIllegalArgument = -25201;
inline constexpr std::int32_t kInvalidUIElement = -25202;
inline constexpr std::int32_t kCannotComplete = -25204;
inline constexpr std::int32_t kAttributeUnsupported = -25205;
inline constexpr std::int32_t kActionUnsupported = -25206;
inline constexpr std::int32_t kNotImplemented = -25208;
inline constexpr std::int32_t kAPIDisabled = -25211;
inline constexpr std::int32_t kNoValue = -25212;

std::string ax_error_name(std::int32_t code);

struct Point {
    double x = 0;
    double y = 0;
};
struct Size {
    double width = 0;
    double height = 0;
};

class Element;
using ElementRef = std::shared_ptr<Element>;
using ElementList = std::vector<ElementRef>;

// An attribute value; monostate is "no value".
using Value = std::variant<std::monostate, std::string, bool, double, Point, Size, ElementRef, ElementList>;

struct Read {
    std::int32_t code = kNoValue;
    Value value;
};

// One live element; dropping the last reference releases it.
class Element {
public:
    virtual ~Element() = default;
    virtual Read copy(std::string_view attribute) = 0;
    virtual std::int32_t set(std::string_view attribute, const Value& value) = 0;
    virtual std::int32_t settable(std::string_view attribute, bool& out) = 0;
    virtual std::int32_t action_names(std::vector<std::string>& out) = 0;
    virtual std::int32_t perform(std::string_view action) = 0;
    virtual std::int32_t element_at(double x, double y, ElementRef& out) = 0;
    virtual std::int32_t pid(std::int32_t& out) = 0;
};

// One entry of the window server's list.
struct CgWindow {
    std::string owner;
    std::string name;
    std::int64_t pid = 0;
    std::int64_t number = 0;
    std::optional<ScreenRect> bounds;
};

// What the layer needs of the system besides elements.
class Platform {
public:
    virtual ~Platform() = default;
    // The application element of a process, with the layer's messaging time-out.
    virtual ElementRef application(std::int32_t pid) = 0;
    virtual ElementRef system_wide() = 0;
    // Front to back; nothing when the list is unavailable.
    virtual std::optional<std::vector<CgWindow>> window_list() = 0;
    // The trust line's checks after the tag, e.g. "display=:5 XTEST=true bus=true".
    virtual std::string trust_checks() = 0;
    // The press actions to try, in order.
    virtual std::vector<std::string> press_actions() const = 0;
    virtual void pause_ms(int ms) = 0;
};

// Diagnostics straight to standard error: "[desktop] {message}".
void diag(std::string_view message);

Read copy_attribute(Element& element, std::string_view attribute, bool verbose);
std::optional<std::string> element_string(Element& element, std::string_view attribute);
std::optional<bool> element_bool(Element& element, std::string_view attribute);
ElementRef element_ref(Element& element, std::string_view attribute, bool verbose = false);
ElementList element_list(Element& element, std::string_view attribute, bool verbose = false);
std::optional<ScreenRect> element_rect(Element& element);
std::vector<ScreenRect> collect_child_rects(Element& element, std::string_view attribute);
// Truncation toward zero, saturating, not-a-number as 0.
std::int32_t to_i32(double v);
std::optional<std::int32_t> element_pid(Element& element);

void ensure_accessibility_awake(Platform& platform, Element& application, std::int32_t pid);
void log_process_trust(Platform& platform, std::string_view tag);
// Whether the disabled notice was written (tests of the once-per-process rule).
bool api_disabled_logged();

// The latest snapshot's elements by eid; locked by whoever uses an element.
struct HandleCache {
    std::mutex mutex;
    std::map<std::uint64_t, ElementRef> handles;
};
HandleCache& handle_cache();
// Drops the previous content (releasing its elements) and stores `handles`.
void replace_handles(std::map<std::uint64_t, ElementRef> handles);

}  // namespace velmora::ax
