#include "desktop/linux/desktop_linux.hpp"

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <pthread.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "desktop/linux/x_connection.hpp"

namespace velmora::desktop_linux {

namespace {

using ax::ElementList;
using ax::ElementRef;
using ax::Read;
using ax::Value;

// ---------------------------------------------------------------- the thread

class A11yThread {
public:
    static A11yThread& instance() {
        static A11yThread* t = new A11yThread();  // never joined: lives with the process
        return *t;
    }
    template <class F>
    auto run(F&& f) -> decltype(f()) {
        if (std::this_thread::get_id() == id_) return f();
        std::packaged_task<decltype(f())()> task(std::forward<F>(f));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([&task] { task(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    A11yThread() {
        std::thread t([this] { loop(); });
        id_ = t.get_id();
        t.detach();
    }
    void loop() {
        pthread_setname_np(pthread_self(), "desktop-a11y");
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id id_;
};

// ---------------------------------------------------------------- X11

// One read's connection; a server lost during the read gives empty answers, not an exit.
struct XDisplay {
    Display* d = nullptr;
    std::atomic<bool> lost{false};
    XDisplay() : d(x_connection::open(lost)) {}
    ~XDisplay() {
        if (d) x_connection::close(d, lost);
    }
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;
};

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

std::vector<unsigned long> window_property(Display* d, Window w, const char* name, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) != Success) {
        return out;
    }
    if (data && format == 32 && actual == type) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
    }
    if (data) XFree(data);
    return out;
}

std::string window_title(Display* d, Window w) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1 << 16, False, utf8, &actual, &format, &count, &after, &data) ==
            Success &&
        data && actual == utf8 && format == 8) {
        out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    if (!out.empty()) return out;
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

std::string window_owner(Display* d, Window w, long pid) {
    XClassHint hint{};
    std::string out;
    if (XGetClassHint(d, w, &hint)) {
        if (hint.res_class) out = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
    }
    if (!out.empty()) return out;
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::getline(comm, out);
    return out;
}

Window top_level_of(Display* d, Window w) {
    const Window root = DefaultRootWindow(d);
    for (int i = 0; i < 64 && w != None && w != root; ++i) {
        Window r = 0, parent = 0, *children = nullptr;
        unsigned int n = 0;
        if (!XQueryTree(d, w, &r, &parent, &children, &n)) return None;
        if (children) XFree(children);
        if (parent == root) return w;
        w = parent;
    }
    return None;
}

Window front_window(Display* d) {
    auto active = window_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
    if (!active.empty() && active[0] != None) return active[0];
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return None;
    return top_level_of(d, focus);
}

std::vector<Window> stacking_front_to_back(Display* d) {
    const Window root = DefaultRootWindow(d);
    std::vector<Window> out;
    auto stacking = window_property(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    if (!stacking.empty()) {
        out.assign(stacking.rbegin(), stacking.rend());
        return out;
    }
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
        for (unsigned int i = n; i-- > 0;) out.push_back(children[i]);
        XFree(children);
    }
    return out;
}

std::optional<std::vector<ax::CgWindow>> list_on(Display* d) {
    std::vector<ax::CgWindow> out;
    const Window front = front_window(d);
    for (Window w : stacking_front_to_back(d)) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(d, w, &attrs) || attrs.map_state != IsViewable || attrs.override_redirect) continue;
        auto pid = window_property(d, w, "_NET_WM_PID", XA_CARDINAL);
        if (pid.empty()) continue;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        ax::CgWindow entry{window_owner(d, w, static_cast<long>(pid[0])), window_title(d, w), static_cast<std::int64_t>(pid[0]),
                           static_cast<std::int64_t>(w), ScreenRect{x, y, attrs.width, attrs.height}};
        if (w == front) {
            out.insert(out.begin(), std::move(entry));
        } else {
            out.push_back(std::move(entry));
        }
    }
    return out;
}

// Raises the viewable client window of `pid` nearest to `frame` and gives it the focus.
std::int32_t raise_x_window(std::int32_t pid, const std::optional<ScreenRect>& frame) {
    XDisplay x;
    if (!x.d) return ax::kCannotComplete;
    auto list = list_on(x.d).value_or(std::vector<ax::CgWindow>{});
    const ax::CgWindow* best = nullptr;
    std::int64_t best_d = std::numeric_limits<std::int64_t>::max();
    for (const auto& w : list) {
        if (w.pid != pid) continue;
        std::int64_t dist = 0;
        if (frame && w.bounds) {
            dist = std::llabs(std::int64_t{frame->x} - w.bounds->x) + std::llabs(std::int64_t{frame->y} - w.bounds->y) +
                   std::llabs(std::int64_t{frame->width} - w.bounds->width) + std::llabs(std::int64_t{frame->height} - w.bounds->height);
        }
        if (dist < best_d) {
            best_d = dist;
            best = &w;
        }
    }
    if (!best) return ax::kCannotComplete;
    const auto win = static_cast<Window>(best->number);
    XRaiseWindow(x.d, win);
    XSetInputFocus(x.d, win, RevertToParent, CurrentTime);
    XSync(x.d, False);
    return ax::kSuccess;
}

// ---------------------------------------------------------------- support

// The accessibility bus's address where the library looks for it, in its
// order: the environment, the display's root window, the session bus.
struct BusAddress {
    std::string address;
    std::string problem;  // set when no address was found
};

std::string root_window_bus_address() {
    if (display_name().empty() || std::getenv("WAYLAND_DISPLAY")) return {};
    XDisplay x;
    if (!x.d) return {};
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    const Atom name = XInternAtom(x.d, "AT_SPI_BUS", False);
    if (XGetWindowProperty(x.d, DefaultRootWindow(x.d), name, 0, 1 << 16, False, XA_STRING, &actual, &format, &count, &after,
                           &data) == Success &&
        data && actual == XA_STRING && format == 8) {
        out.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return out;
}

BusAddress session_bus_address() {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &err);
    if (!session) {
        BusAddress out{"", fmt::format("no session bus ({})", err.message ? err.message : "unknown")};
        dbus_error_free(&err);
        return out;
    }
    dbus_connection_set_exit_on_disconnect(session, FALSE);
    DBusMessage* call = dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, 1000, &err);
    dbus_message_unref(call);
    BusAddress out;
    const char* address = nullptr;
    if (!reply || !dbus_message_get_args(reply, &err, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) || !address || !*address) {
        out.problem = fmt::format("the accessibility bus is unreachable ({})", err.message ? err.message : "no address");
    } else {
        out.address = address;
    }
    if (reply) dbus_message_unref(reply);
    dbus_error_free(&err);
    dbus_connection_close(session);
    dbus_connection_unref(session);
    return out;
}

BusAddress bus_address() {
    const char* env = std::getenv("AT_SPI_BUS_ADDRESS");
    if (env && *env) return {env, ""};
    if (auto on_root = root_window_bus_address(); !on_root.empty()) return {on_root, ""};
    return session_bus_address();
}

// The library ends the process when it cannot reach the bus it found, so the
// bus is reached here first, the same way, and the tree is refused without it.
std::optional<std::string> bus_problem() {
    const BusAddress found = bus_address();
    if (!found.problem.empty()) return found.problem;
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* bus = dbus_connection_open_private(found.address.c_str(), &err);
    std::optional<std::string> why;
    if (!bus) {
        why = fmt::format("the accessibility bus at {} is unreachable ({})", found.address, err.message ? err.message : "unknown");
    } else {
        dbus_connection_set_exit_on_disconnect(bus, FALSE);
        if (!dbus_bus_register(bus, &err)) {
            why = fmt::format("the accessibility bus at {} does not answer ({})", found.address,
                              err.message ? err.message : "unknown");
        }
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    dbus_error_free(&err);
    return why;
}

bool g_atspi_ready = false;
// Set when the library's own connection failed: it would end the process on
// any later call, so it is never called again.
std::optional<std::string> g_atspi_broken;

void require_support() {
    {
        XDisplay x;
        if (!x.d) throw DesktopError::unsupported(fmt::format("cannot open display {}", display_name()));
    }
    if (g_atspi_ready) return;
    if (g_atspi_broken) throw DesktopError::unsupported(*g_atspi_broken);
    if (auto why = bus_problem()) throw DesktopError::unsupported(*why);
    if (atspi_init() == 2) {
        g_atspi_broken = "the accessibility bus could not be reached";
        throw DesktopError::unsupported(*g_atspi_broken);
    }
    atspi_set_timeout(1000, 1000);
    g_atspi_ready = true;
}

// Events libatspi queued since the last call, so its cached names and states are current.
void pump_events() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// ---------------------------------------------------------------- elements

std::string camel_case(std::string_view words) {
    std::string out;
    bool up = true;
    for (char c : words) {
        if (c == ' ' || c == '-' || c == '_') {
            up = true;
            continue;
        }
        out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        up = false;
    }
    return out;
}

struct GErr {
    GError* e = nullptr;
    ~GErr() {
        if (e) g_error_free(e);
    }
    GError** operator&() { return &e; }
    explicit operator bool() const { return e != nullptr; }
};

class AtspiElement;
ElementRef wrap(AtspiAccessible* a);  // takes the reference

bool has_state(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    const bool on = atspi_state_set_contains(set, state);
    g_object_unref(set);
    return on;
}

// Nothing when the states could not be read: a failed read (a time-out of a
// busy application) gives an empty set or DEFUNCT alone.
std::optional<bool> state_if_read(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return std::nullopt;
    GArray* all = atspi_state_set_get_states(set);
    const bool read = all && all->len > 0 && !(all->len == 1 && atspi_state_set_contains(set, ATSPI_STATE_DEFUNCT));
    if (all) g_array_free(all, TRUE);
    const bool on = atspi_state_set_contains(set, state);
    g_object_unref(set);
    if (!read) return std::nullopt;
    return on;
}

class AtspiElement final : public ax::Element {
public:
    explicit AtspiElement(AtspiAccessible* a) : a_(a) {}
    ~AtspiElement() override { g_object_unref(a_); }
    AtspiAccessible* raw() const { return a_; }

    Read copy(std::string_view attribute) override {
        GErr err;
        if (attribute == "AXRole") {
            const AtspiRole role = atspi_accessible_get_role(a_, &err);
            if (err) return {ax::kCannotComplete, {}};
            return {ax::kSuccess, role_name(role)};
        }
        if (attribute == "AXRoleDescription") return text_read(atspi_accessible_get_localized_role_name(a_, &err), err);
        if (attribute == "AXTitle") return text_read(atspi_accessible_get_name(a_, &err), err);
        if (attribute == "AXDescription") return text_read(atspi_accessible_get_description(a_, &err), err);
        if (attribute == "AXHelp") return {ax::kAttributeUnsupported, {}};
        if (attribute == "AXPlaceholderValue") return placeholder();
        if (attribute == "AXValue") return value();
        if (attribute == "AXPosition" || attribute == "AXSize") return extents(attribute == "AXPosition");
        if (attribute == "AXEnabled") return {ax::kSuccess, has_state(a_, ATSPI_STATE_SENSITIVE)};
        if (attribute == "AXFocused") return {ax::kSuccess, has_state(a_, ATSPI_STATE_FOCUSED)};
        if (attribute == "AXChildren") return children();
        if (attribute == "AXParent") {
            AtspiAccessible* parent = atspi_accessible_get_parent(a_, &err);
            if (err || !parent) return {ax::kNoValue, {}};
            return {ax::kSuccess, wrap(parent)};
        }
        if (attribute == "AXTitleUIElement") return labelled_by();
        if (attribute == "AXWindows") return windows(false);
        if (attribute == "AXSheets") return sheets();
        if (attribute == "AXWindow") return window();
        if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") return main_window(attribute == "AXFocusedWindow");
        return {ax::kAttributeUnsupported, {}};
    }

    std::int32_t set(std::string_view attribute, const Value& v) override {
        GErr err;
        if (attribute == "AXManualAccessibility" || attribute == "AXFrontmost") return ax::kSuccess;
        if (attribute == "AXFocused") {
            AtspiComponent* c = atspi_accessible_get_component_iface(a_);
            if (!c) return ax::kAttributeUnsupported;
            const bool ok = atspi_component_grab_focus(c, &err);
            g_object_unref(c);
            return ok && !err ? ax::kSuccess : ax::kCannotComplete;
        }
        if (attribute == "AXValue") {
            const auto* text = std::get_if<std::string>(&v);
            AtspiEditableText* e = atspi_accessible_get_editable_text_iface(a_);
            if (!e || !text) {
                if (e) g_object_unref(e);
                return ax::kAttributeUnsupported;
            }
            const bool ok = atspi_editable_text_set_text_contents(e, text->c_str(), &err);
            g_object_unref(e);
            return ok && !err ? ax::kSuccess : ax::kCannotComplete;
        }
        return ax::kAttributeUnsupported;
    }

    std::int32_t settable(std::string_view attribute, bool& out) override {
        out = false;
        if (attribute != "AXValue") return ax::kSuccess;
        AtspiEditableText* e = atspi_accessible_get_editable_text_iface(a_);
        if (e) g_object_unref(e);
        out = e != nullptr && has_state(a_, ATSPI_STATE_EDITABLE);
        return ax::kSuccess;
    }

    std::int32_t action_names(std::vector<std::string>& out) override {
        AtspiAction* action = atspi_accessible_get_action_iface(a_);
        if (!action) return ax::kSuccess;
        GErr err;
        const int n = atspi_action_get_n_actions(action, &err);
        bool press = false;
        for (int i = 0; i < n && !err; ++i) {
            GErr name_err;
            gchar* name = atspi_action_get_action_name(action, i, &name_err);
            if (!name) continue;
            std::string s = name;
            g_free(name);
            press = press || s == "click" || s == "press";
            out.push_back(std::move(s));
        }
        g_object_unref(action);
        if (press) out.push_back("AXPress");
        return err ? ax::kCannotComplete : ax::kSuccess;
    }

    std::int32_t perform(std::string_view name) override {
        if (name == "AXRaise") {
            GErr err;
            const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(a_, &err));
            if (err) return ax::kCannotComplete;
            return raise_x_window(pid, ax::element_rect(*this));
        }
        AtspiAction* action = atspi_accessible_get_action_iface(a_);
        if (!action) return ax::kActionUnsupported;
        GErr err;
        const int n = atspi_action_get_n_actions(action, &err);
        std::int32_t code = ax::kActionUnsupported;
        for (int i = 0; i < n && !err; ++i) {
            GErr name_err;
            gchar* action_name = atspi_action_get_action_name(action, i, &name_err);
            const bool match = action_name && name == action_name;
            g_free(action_name);
            if (!match) continue;
            GErr do_err;
            code = atspi_action_do_action(action, i, &do_err) && !do_err ? ax::kSuccess : ax::kCannotComplete;
            break;
        }
        g_object_unref(action);
        return code;
    }

    std::int32_t element_at(double x, double y, ElementRef& out) override {
        const auto px = ax::to_i32(x), py = ax::to_i32(y);
        AtspiAccessible* from = nullptr;
        GErr err;
        if (atspi_accessible_get_role(a_, &err) == ATSPI_ROLE_APPLICATION) {
            auto read = windows(true);
            auto* list = std::get_if<ElementList>(&read.value);
            for (auto& w : list ? *list : ElementList{}) {
                auto frame = ax::element_rect(*w);
                if (frame && frame->contains(px, py)) {
                    from = static_cast<AtspiElement&>(*w).raw();
                    g_object_ref(from);
                    break;
                }
            }
        } else {
            from = a_;
            g_object_ref(from);
        }
        if (!from) return ax::kNoValue;
        for (int depth = 0; depth < 64; ++depth) {
            AtspiComponent* c = atspi_accessible_get_component_iface(from);
            if (!c) break;
            GErr hit_err;
            AtspiAccessible* deeper = atspi_component_get_accessible_at_point(c, px, py, ATSPI_COORD_TYPE_SCREEN, &hit_err);
            g_object_unref(c);
            if (!deeper || hit_err) break;
            if (deeper == from) {
                g_object_unref(deeper);
                break;
            }
            g_object_unref(from);
            from = deeper;
        }
        out = wrap(from);
        return ax::kSuccess;
    }

    std::int32_t pid(std::int32_t& out) override {
        GErr err;
        const guint pid = atspi_accessible_get_process_id(a_, &err);
        if (err) return ax::kCannotComplete;
        out = static_cast<std::int32_t>(pid);
        return ax::kSuccess;
    }

private:
    static Read text_read(gchar* text, const GErr& err) {
        if (err || !text) {
            g_free(text);
            return {ax::kCannotComplete, {}};
        }
        std::string s = text;
        g_free(text);
        // An empty name is no name: the title element may still name the element.
        if (s.empty()) return {ax::kNoValue, {}};
        return {ax::kSuccess, std::move(s)};
    }

    std::string role_name(AtspiRole role) {
        switch (role) {
            case ATSPI_ROLE_PUSH_BUTTON: return "Button";
            case ATSPI_ROLE_TOGGLE_BUTTON: return "ToggleButton";
            case ATSPI_ROLE_CHECK_BOX: return "CheckBox";
            case ATSPI_ROLE_RADIO_BUTTON: return "RadioButton";
            case ATSPI_ROLE_COMBO_BOX: return "ComboBox";
            case ATSPI_ROLE_ENTRY:
            case ATSPI_ROLE_PASSWORD_TEXT: return "TextField";
            case ATSPI_ROLE_TEXT: return has_state(a_, ATSPI_STATE_MULTI_LINE) ? "TextArea" : "TextField";
            case ATSPI_ROLE_LINK: return "Link";
            case ATSPI_ROLE_MENU_ITEM:
            case ATSPI_ROLE_RADIO_MENU_ITEM:
            case ATSPI_ROLE_CHECK_MENU_ITEM: return "MenuItem";
            case ATSPI_ROLE_LIST_ITEM: return "ListItem";
            case ATSPI_ROLE_TABLE_CELL: return "Cell";
            case ATSPI_ROLE_TABLE_ROW: return "Row";
            case ATSPI_ROLE_TREE_ITEM: return "TreeItem";
            case ATSPI_ROLE_PAGE_TAB: return "Tab";
            case ATSPI_ROLE_SLIDER: return "Slider";
            case ATSPI_ROLE_SPIN_BUTTON: return "Spinner";
            case ATSPI_ROLE_MENU_BAR: return "MenuBar";
            case ATSPI_ROLE_MENU: return parent_role() == ATSPI_ROLE_MENU_BAR ? "MenuButton" : "Menu";
            case ATSPI_ROLE_FRAME:
            case ATSPI_ROLE_WINDOW: return "Window";
            case ATSPI_ROLE_DIALOG:
            case ATSPI_ROLE_ALERT: return "Dialog";
            case ATSPI_ROLE_LABEL:
            case ATSPI_ROLE_STATIC: return "StaticText";
            case ATSPI_ROLE_APPLICATION: return "Application";
            case ATSPI_ROLE_PANEL:
            case ATSPI_ROLE_FILLER: return "Group";
            case ATSPI_ROLE_UNKNOWN:
            case ATSPI_ROLE_INVALID: return "Unknown";
            default: {
                gchar* name = atspi_role_get_name(role);
                std::string out = name ? camel_case(name) : std::string("Unknown");
                g_free(name);
                return out;
            }
        }
    }

    AtspiRole parent_role() {
        GErr err;
        AtspiAccessible* parent = atspi_accessible_get_parent(a_, &err);
        if (!parent) return ATSPI_ROLE_INVALID;
        GErr role_err;
        const AtspiRole role = atspi_accessible_get_role(parent, &role_err);
        g_object_unref(parent);
        return role;
    }

    Read placeholder() {
        GErr err;
        GHashTable* attrs = atspi_accessible_get_attributes(a_, &err);
        if (!attrs) return {ax::kNoValue, {}};
        const auto* text = static_cast<const char*>(g_hash_table_lookup(attrs, "placeholder-text"));
        Read out = text ? Read{ax::kSuccess, std::string(text)} : Read{ax::kNoValue, {}};
        g_hash_table_unref(attrs);
        return out;
    }

    Read value() {
        AtspiText* text = atspi_accessible_get_text_iface(a_);
        if (!text) return {ax::kNoValue, {}};
        GErr name_err;
        gchar* name = atspi_accessible_get_name(a_, &name_err);
        const bool unnamed = !name || !*name;
        g_free(name);
        Read out{ax::kNoValue, {}};
        if (unnamed || has_state(a_, ATSPI_STATE_EDITABLE)) {
            GErr err;
            gchar* content = atspi_text_get_text(text, 0, -1, &err);
            if (content && !err) out = {ax::kSuccess, std::string(content)};
            g_free(content);
        }
        g_object_unref(text);
        return out;
    }

    Read extents(bool position) {
        AtspiComponent* c = atspi_accessible_get_component_iface(a_);
        if (!c) return {ax::kAttributeUnsupported, {}};
        GErr err;
        AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, &err);
        g_object_unref(c);
        if (!r || err) {
            g_free(r);
            return {ax::kCannotComplete, {}};
        }
        Value v = position ? Value(ax::Point{double(r->x), double(r->y)}) : Value(ax::Size{double(r->width), double(r->height)});
        g_free(r);
        return {ax::kSuccess, std::move(v)};
    }

    Read children() {
        GErr err;
        const gint n = atspi_accessible_get_child_count(a_, &err);
        if (err) return {ax::kCannotComplete, {}};
        ElementList out;
        out.reserve(static_cast<std::size_t>(std::max(n, 0)));
        for (gint i = 0; i < n; ++i) {
            GErr child_err;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a_, i, &child_err);
            out.push_back(child ? wrap(child) : nullptr);
        }
        return {ax::kSuccess, std::move(out)};
    }

    Read labelled_by() {
        GErr err;
        GArray* relations = atspi_accessible_get_relation_set(a_, &err);
        if (!relations) return {ax::kNoValue, {}};
        Read out{ax::kNoValue, {}};
        for (guint i = 0; i < relations->len; ++i) {
            AtspiRelation* rel = g_array_index(relations, AtspiRelation*, i);
            if (out.code != ax::kSuccess && atspi_relation_get_relation_type(rel) == ATSPI_RELATION_LABELLED_BY &&
                atspi_relation_get_n_targets(rel) > 0) {
                out = {ax::kSuccess, wrap(atspi_relation_get_target(rel, 0))};
            }
            g_object_unref(rel);
        }
        g_array_free(relations, TRUE);
        return out;
    }

    static bool is_window_role(AtspiRole role) {
        return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT;
    }

    // The application's showing windows (only its modal dialogs for sheets).
    Read windows(bool include_all_roles, bool modal_only = false) {
        GErr err;
        const gint n = atspi_accessible_get_child_count(a_, &err);
        if (err) return {ax::kCannotComplete, {}};
        ElementList out;
        for (gint i = 0; i < n; ++i) {
            GErr child_err;
            AtspiAccessible* child = atspi_accessible_get_child_at_index(a_, i, &child_err);
            if (!child) continue;
            GErr role_err;
            const AtspiRole role = atspi_accessible_get_role(child, &role_err);
            // A window whose states did not come back in time (a busy application) still counts as showing.
            const bool keep = (include_all_roles || is_window_role(role)) && state_if_read(child, ATSPI_STATE_SHOWING).value_or(true) &&
                              (!modal_only || (has_state(child, ATSPI_STATE_MODAL) && (role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT)));
            if (keep) {
                out.push_back(wrap(child));
            } else {
                g_object_unref(child);
            }
        }
        return {ax::kSuccess, std::move(out)};
    }

    // The sheets of a window: its application's showing modal dialogs, other than itself.
    Read sheets() {
        GErr err;
        AtspiAccessible* app = atspi_accessible_get_application(a_, &err);
        if (!app) return {ax::kNoValue, {}};
        AtspiElement owner(app);
        auto all = owner.windows(false, true);
        ElementList out;
        if (auto* list = std::get_if<ElementList>(&all.value)) {
            for (auto& w : *list) {
                if (static_cast<AtspiElement&>(*w).raw() != a_) out.push_back(w);
            }
        }
        return {ax::kSuccess, std::move(out)};
    }

    Read window() {
        AtspiAccessible* at = a_;
        g_object_ref(at);
        for (int i = 0; i < 256; ++i) {
            GErr err;
            AtspiAccessible* parent = atspi_accessible_get_parent(at, &err);
            if (!parent) break;
            GErr role_err;
            if (atspi_accessible_get_role(parent, &role_err) == ATSPI_ROLE_APPLICATION) {
                g_object_unref(parent);
                if (at == a_) break;
                return {ax::kSuccess, wrap(at)};
            }
            g_object_unref(at);
            at = parent;
        }
        g_object_unref(at);
        return {ax::kNoValue, {}};
    }

    Read main_window(bool focused_only) {
        auto all = windows(false);
        auto* list = std::get_if<ElementList>(&all.value);
        if (!list) return {ax::kNoValue, {}};
        for (auto& w : *list) {
            if (!focused_only || has_state(static_cast<AtspiElement&>(*w).raw(), ATSPI_STATE_ACTIVE)) return {ax::kSuccess, w};
        }
        return {ax::kNoValue, {}};
    }

    AtspiAccessible* a_;
};

ElementRef wrap(AtspiAccessible* a) { return std::make_shared<AtspiElement>(a); }

ElementRef application_of(std::int32_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return nullptr;
    GErr err;
    const gint n = atspi_accessible_get_child_count(desktop, &err);
    ElementRef out;
    for (gint i = 0; i < n && !out; ++i) {
        GErr child_err;
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &child_err);
        if (!app) continue;
        GErr pid_err;
        if (static_cast<std::int32_t>(atspi_accessible_get_process_id(app, &pid_err)) == pid && !pid_err) {
            out = wrap(app);
        } else {
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return out;
}

// The system-wide element: its focused application is the one owning the front X window.
class SystemWide final : public ax::Element {
public:
    Read copy(std::string_view attribute) override {
        if (attribute != "AXFocusedApplication") return {ax::kAttributeUnsupported, {}};
        XDisplay x;
        if (!x.d) return {ax::kCannotComplete, {}};
        const Window front = front_window(x.d);
        if (front == None) return {ax::kNoValue, {}};
        auto pid = window_property(x.d, front, "_NET_WM_PID", XA_CARDINAL);
        if (pid.empty()) return {ax::kNoValue, {}};
        auto app = application_of(static_cast<std::int32_t>(pid[0]));
        if (!app) return {ax::kNoValue, {}};
        return {ax::kSuccess, app};
    }
    std::int32_t set(std::string_view, const Value&) override { return ax::kAttributeUnsupported; }
    std::int32_t settable(std::string_view, bool& out) override {
        out = false;
        return ax::kSuccess;
    }
    std::int32_t action_names(std::vector<std::string>&) override { return ax::kSuccess; }
    std::int32_t perform(std::string_view) override { return ax::kActionUnsupported; }
    std::int32_t element_at(double, double, ElementRef&) override { return ax::kNotImplemented; }
    std::int32_t pid(std::int32_t&) override { return ax::kCannotComplete; }
};

class LinuxPlatform final : public ax::Platform {
public:
    ElementRef application(std::int32_t pid) override { return application_of(pid); }
    ElementRef system_wide() override { return std::make_shared<SystemWide>(); }
    std::optional<std::vector<ax::CgWindow>> window_list() override { return x_window_list(); }
    std::string trust_checks() override {
        XDisplay x;
        int event = 0, error = 0, major = 0, minor = 0;
        const bool xtest = x.d && XTestQueryExtension(x.d, &event, &error, &major, &minor);
        const bool bus = g_atspi_ready;
        return fmt::format("display={} open={} XTEST={} a11y_bus={}", display_name(), x.d != nullptr, xtest, bus);
    }
    std::vector<std::string> press_actions() const override { return {"click", "press", "activate"}; }
    void pause_ms(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

LinuxPlatform& platform() {
    static LinuxPlatform p;
    return p;
}

template <class F>
auto on_a11y(F&& f) -> decltype(f()) {
    return A11yThread::instance().run([&]() -> decltype(f()) {
        require_support();
        pump_events();
        return f();
    });
}

}  // namespace

std::optional<std::vector<ax::CgWindow>> x_window_list() {
    XDisplay x;
    if (!x.d) return std::nullopt;
    return list_on(x.d);
}

std::vector<DesktopWindow> list_windows() {
    return on_a11y([] { return ax::list_windows(platform()); });
}

DesktopSnapshot snapshot(const std::optional<std::string>& window_id, ax::SnapshotOptions options) {
    return on_a11y([&] { return ax::snapshot(platform(), window_id, options); });
}

void focus_window(const std::string& window_id) {
    on_a11y([&] { ax::focus_window(platform(), window_id); });
}

void activate_window(const std::optional<std::string>& window_id) {
    on_a11y([&] { ax::activate_window(platform(), window_id); });
}

ElementBox element_box(std::uint64_t eid) {
    return on_a11y([&] { return ax::element_box(eid); });
}

std::string press_element(std::uint64_t eid) {
    return on_a11y([&] { return ax::press_element(platform(), eid); });
}

void focus_element(std::uint64_t eid) {
    on_a11y([&] { ax::focus_element(eid); });
}

void set_element_text(std::uint64_t eid, const std::string& text) {
    on_a11y([&] { ax::set_element_text(eid, text); });
}

}  // namespace velmora::desktop_linux
