#include "desktop/linux/ax_access.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace velmora::ax {

namespace {

std::atomic<bool> g_api_disabled_logged{false};

struct AwakeSet {
    std::mutex mutex;
    std::set<std::int32_t> pids;
};
AwakeSet& awakened_pids() {
    static AwakeSet set;
    return set;
}

}  // namespace

std::string ax_error_name(std::int32_t code) {
    switch (code) {
        case kSuccess: return "Success";
        case kFailure: return "Failure";
        case kIllegalArgument: return "IllegalArgument";
        case kInvalidUIElement: return "InvalidUIElement";
        case kCannotComplete: return "CannotComplete";
        case kAttributeUnsupported: return "AttributeUnsupported";
        case kActionUnsupported: return "ActionUnsupported";
        case kNotImplemented: return "NotImplemented";
        case kAPIDisabled: return "APIDisabled";
        case kNoValue: return "NoValue";
        default: return std::to_string(code);
    }
}

void diag(std::string_view message) {
    const std::string line = fmt::format("[desktop] {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

Read copy_attribute(Element& element, std::string_view attribute, bool verbose) {
    Read read = element.copy(attribute);
    if (read.code == kAPIDisabled) {
        if (!g_api_disabled_logged.exchange(true)) {
            diag(fmt::format("辅助功能 API 被禁用(TCC)，当前进程未授权。first_attr={}", attribute));
        }
        return {kAPIDisabled, {}};
    }
    if (read.code != kSuccess) {
        if (verbose) diag(fmt::format("AX 读取 {} 失败 err={}", attribute, ax_error_name(read.code)));
        return {read.code, {}};
    }
    if (std::holds_alternative<std::monostate>(read.value)) {
        if (verbose) diag(fmt::format("AX 属性 {} 成功但值为空", attribute));
        return {kNoValue, {}};
    }
    return read;
}

std::optional<std::string> element_string(Element& element, std::string_view attribute) {
    auto read = copy_attribute(element, attribute, false);
    if (auto* s = std::get_if<std::string>(&read.value)) return std::move(*s);
    return std::nullopt;
}

std::optional<bool> element_bool(Element& element, std::string_view attribute) {
    auto read = copy_attribute(element, attribute, false);
    if (auto* b = std::get_if<bool>(&read.value)) return *b;
    return std::nullopt;
}

ElementRef element_ref(Element& element, std::string_view attribute, bool verbose) {
    auto read = copy_attribute(element, attribute, verbose);
    if (auto* e = std::get_if<ElementRef>(&read.value)) return std::move(*e);
    return nullptr;
}

ElementList element_list(Element& element, std::string_view attribute, bool verbose) {
    auto read = copy_attribute(element, attribute, verbose);
    if (auto* l = std::get_if<ElementList>(&read.value)) return std::move(*l);
    return {};
}

std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
    if (v <= static_cast<double>(INT32_MIN)) return INT32_MIN;
    return static_cast<std::int32_t>(v);
}

std::optional<ScreenRect> element_rect(Element& element) {
    auto pos = copy_attribute(element, "AXPosition", false);
    auto size = copy_attribute(element, "AXSize", false);
    const auto* p = std::get_if<Point>(&pos.value);
    const auto* s = std::get_if<Size>(&size.value);
    if (!p || !s) return std::nullopt;
    if (!(s->width > 0) || !(s->height > 0)) return std::nullopt;
    return ScreenRect{to_i32(p->x), to_i32(p->y), to_i32(s->width), to_i32(s->height)};
}

std::vector<ScreenRect> collect_child_rects(Element& element, std::string_view attribute) {
    std::vector<ScreenRect> out;
    for (const auto& child : element_list(element, attribute)) {
        if (!child) continue;
        if (auto r = element_rect(*child)) out.push_back(*r);
    }
    return out;
}

std::optional<std::int32_t> element_pid(Element& element) {
    std::int32_t pid = 0;
    if (element.pid(pid) != kSuccess) return std::nullopt;
    return pid;
}

void ensure_accessibility_awake(Platform& platform, Element& application, std::int32_t pid) {
    {
        auto& set = awakened_pids();
        std::lock_guard lock(set.mutex);
        if (!set.pids.insert(pid).second) return;
    }
    const auto manual = application.set("AXManualAccessibility", true);
    if (manual == kSuccess) {
        diag(fmt::format("辅助功能唤醒 pid={} AXManualAccessibility=Success", pid));
        platform.pause_ms(150);
        return;
    }
    const auto enhanced = application.set("AXEnhancedUserInterface", true);
    diag(fmt::format("辅助功能唤醒 pid={} AXManualAccessibility={} AXEnhancedUserInterface={}", pid, ax_error_name(manual),
                     ax_error_name(enhanced)));
    if (enhanced == kSuccess) platform.pause_ms(150);
}

void log_process_trust(Platform& platform, std::string_view tag) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string path = ec ? fmt::format("<unavailable:{}>", ec.message()) : exe.string();
    diag(fmt::format("{} pid={} exe={} {}", tag, ::getpid(), path, platform.trust_checks()));
}

bool api_disabled_logged() { return g_api_disabled_logged.load(); }

HandleCache& handle_cache() {
    static HandleCache cache;
    return cache;
}

void replace_handles(std::map<std::uint64_t, ElementRef> handles) {
    auto& cache = handle_cache();
    std::map<std::uint64_t, ElementRef> old;
    std::lock_guard lock(cache.mutex);
    old.swap(cache.handles);
    cache.handles = std::move(handles);
    old.clear();  // released under the lock, as the snapshot replaces the content
}

}  // namespace velmora::ax
