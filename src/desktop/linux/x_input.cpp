/*
 * Turns mouse, key and text requests into XTEST events on one X connection that stays open between
 * requests. A body such as click() or key_combo() builds a Connection, which borrows the current
 * Link, queues events on it and calls sync(), so that a lost server surfaces as an error. The
 * bodies don't switch threads themselves: they must run inside run_on_input_thread() or
 * post_to_input_thread(), since the Link has no lock. Characters without a usable key get a spare
 * keycode for the length of the body; the Connection's destructor undoes that and lets go of held
 * keys.
 */
#include "desktop/linux/x_input.hpp"

#include <poll.h>
#include <pthread.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "desktop/linux/x_connection.hpp"

namespace velmora::x_input {

namespace {

// Changes A to Z alone, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Printable Latin-1 code points equal their keysyms; the rest get the Unicode flag bit, so U+20AC
// becomes 0x010020AC. Line breaks and tabs become the keys that produce them.
unsigned long keysym_of(char32_t cp) {
    if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
    if (cp == '\n' || cp == '\r') return XK_Return;
    if (cp == '\t') return XK_Tab;
    return 0x01000000UL | cp;  // the Unicode keysym range
}

// Keys are stored in lower case because parse_combo() lower-cases each piece before the lookup.
const std::map<std::string, unsigned long, std::less<>>& named_keys() {
    static const std::map<std::string, unsigned long, std::less<>> keys = {
        {"ctrl", XK_Control_L}, {"control", XK_Control_L}, {"alt", XK_Alt_L},     {"option", XK_Alt_L},
        {"shift", XK_Shift_L},  {"cmd", XK_Super_L},       {"command", XK_Super_L}, {"meta", XK_Super_L},
        {"super", XK_Super_L},  {"win", XK_Super_L},       {"enter", XK_Return},  {"return", XK_Return},
        {"tab", XK_Tab},        {"esc", XK_Escape},        {"escape", XK_Escape}, {"space", XK_space},
        {"backspace", XK_BackSpace}, {"del", XK_Delete},   {"delete", XK_Delete}, {"up", XK_Up},
        {"down", XK_Down},      {"left", XK_Left},         {"right", XK_Right},   {"home", XK_Home},
        {"end", XK_End},        {"pageup", XK_Prior},      {"pagedown", XK_Next}, {"f1", XK_F1},
        {"f2", XK_F2},          {"f3", XK_F3},             {"f4", XK_F4},         {"f5", XK_F5},
        {"f6", XK_F6},          {"f7", XK_F7},             {"f8", XK_F8},         {"f9", XK_F9},
        {"f10", XK_F10},        {"f11", XK_F11},           {"f12", XK_F12},
    };
    return keys;
}

// Jobs are taken in the order they were queued and run one after another, which is what lets the X
// connection go without a lock.
class InputThread {
public:
    static InputThread& instance() {
        // Never deleted: the detached thread goes on using the mutex and queue, so destroying them
        // at exit would pull them from under it.
        static InputThread* t = new InputThread();  // lives with the process
        return *t;
    }
    void run(const std::function<void()>& body) {
        // A body that calls run() again from the input thread is executed in place; queued, it
        // would wait for a thread that is waiting for it.
        if (std::this_thread::get_id() == id_) return body();
        std::packaged_task<void()> task(body);
        auto done = task.get_future();
        // The job holds a reference because a packaged_task cannot be copied, as std::function
        // requires. The wait on the future below keeps the task in scope and rethrows what the
        // body threw.
        post([&task] { task(); });
        done.get();
    }
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    InputThread() {
        std::thread t([this] {
            pthread_setname_np(pthread_self(), "desktop-input");
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    // The predicate covers spurious wakeups and jobs queued before the thread
                    // first got here, whose notification nobody heard.
                    cv_.wait(lock, [&] { return !queue_.empty(); });
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                // Runs with the mutex released, so other threads, and the job itself, can queue
                // more work meanwhile. An exception leaving a posted job would end the process;
                // run() avoids that through its packaged_task.
                job();
            }
        });
        // Set before instance() returns, hence before a job can be queued and compare its own
        // thread with it.
        id_ = t.get_id();
        t.detach();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::thread::id id_;
};

}  // namespace

Button parse_button(std::string_view text) {
    const std::string b = ascii_lower(utf8_util::trim(text));
    if (b.empty() || b == "left") return Button::Left;
    if (b == "middle") return Button::Middle;
    if (b == "right") return Button::Right;
    throw Error(fmt::format("unknown mouse button: {}", b));
}

std::vector<Key> parse_combo(std::string_view text) {
    std::vector<Key> keys;
    std::size_t start = 0;
    // The bound includes size() so that the last piece is handled like the others: for "ctrl+c",
    // start goes 0, 5, 7 and the loop ends. Empty pieces are skipped, so "ctrl++c" reads as
    // "ctrl+c".
    while (start <= text.size()) {
        auto plus = text.find('+', start);
        if (plus == std::string_view::npos) plus = text.size();
        const std::string piece = ascii_lower(utf8_util::trim(text.substr(start, plus - start)));
        start = plus + 1;
        if (piece.empty()) continue;
        if (auto it = named_keys().find(piece); it != named_keys().end()) {
            keys.push_back({it->second});
            continue;
        }
        const auto step = utf8_util::decode_at(piece, 0);
        // The piece must be exactly one character: a two-byte "é" passes, while "ab" decodes to
        // length 1 of 2 and is rejected.
        if (step.valid && step.len == piece.size()) {
            keys.push_back({keysym_of(step.cp)});
            continue;
        }
        throw Error(fmt::format("unknown key: {}", piece));
    }
    if (keys.empty()) throw Error(fmt::format("empty key combo: {}", text));
    return keys;
}

namespace {

// The input thread's X connection, kept from one body to the next: opening one
// costs more than the input it carries.
struct Link {
    Display* d = nullptr;
    // Xlib keeps this flag's address from open() on, so a Link must not move while connected; it
    // is held by pointer for that reason.
    std::atomic<bool> lost{false};
    std::string display;  // the DISPLAY it was opened for
};

// An unset DISPLAY counts as empty, so the result can be compared with the name a Link was opened
// for.
std::string display_env() {
    const char* name = std::getenv("DISPLAY");
    return name ? name : "";
}

// Only the input thread touches it.
std::unique_ptr<Link>& current_link() {
    static std::unique_ptr<Link> link;
    return link;
}

// Reads what the server sent since the last body: a closed socket shows the
// server gone; keyboard mapping changes refresh Xlib's keycode tables.
void refresh(Link& link) {
    // A zero timeout makes this a mere look at the socket; a body is not delayed when the server
    // has sent nothing.
    pollfd fd{ConnectionNumber(link.d), POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0) link.lost = true;
    if (ready <= 0 && XEventsQueued(link.d, QueuedAlready) == 0) return;
    // The flag is tested first on each turn: XPending() may itself discover the loss, after which
    // Xlib must not be called on this connection.
    while (!link.lost && XPending(link.d) > 0) {
        XEvent ev;
        XNextEvent(link.d, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
}

void drop_link() {
    auto& link = current_link();
    if (!link) return;
    // A last look at the socket, so that a server that died since the last body is known as lost
    // before close() decides whether to touch the connection.
    if (!link->lost) refresh(*link);
    x_connection::close(link->d, link->lost);
    // Freed after the close, since the connection refers to the flag inside the Link.
    link.reset();
}

// The live connection to the server DISPLAY names, opened again when its
// server went away or DISPLAY names another.
Link& acquire_link() {
    auto& link = current_link();
    if (link && (link->lost || link->display != display_env())) drop_link();
    if (link) {
        // A server that died while the connection was idle shows up here, and the body gets a new
        // connection instead of an error.
        refresh(*link);
        if (link->lost) drop_link();
    }
    if (link) return *link;
    auto fresh = std::make_unique<Link>();
    fresh->display = display_env();
    fresh->d = x_connection::open(fresh->lost);
    if (!fresh->d) throw Error(fmt::format("cannot open display {}", fresh->display));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(fresh->d, &event, &error, &major, &minor)) {
        x_connection::close(fresh->d, fresh->lost);
        throw Error("the X server has no XTEST extension");
    }
    // Stored only after the XTEST check passed; a failed attempt leaves no link behind and the
    // next body tries afresh.
    link = std::move(fresh);
    return *link;
}

}  // namespace

// State of a single body. The link is borrowed from current_link() and outlives it; the key lists
// are what the destructor has to undo.
struct Connection::Impl {
    Link* link = nullptr;
    Display* d = nullptr;
    // Keys put down by press() and not yet released, oldest first.
    std::vector<KeyCode> held;
    std::vector<KeyCode> remapped;  // spare keycodes given a keysym for this body
    // Keysym to the spare keycode it got, so a character repeated in a text uses up one keycode.
    std::map<unsigned long, KeyCode> spares;
    bool queued = false;  // events not yet synced

    bool lost() const { return link->lost.load(); }
    void sync() {
        // False keeps received events in Xlib's queue, where the next body's refresh() finds the
        // mapping changes. XSync() also returns when the server is gone, hence the check of the
        // flag below.
        XSync(d, False);
        queued = false;
        if (lost()) throw Error("the X connection was lost");
    }
    // The keycode typing `sym`, and whether Shift is needed for it.
    std::pair<KeyCode, bool> code_for(unsigned long sym) {
        if (auto it = spares.find(sym); it != spares.end()) return {it->second, false};
        // Only the plain and shifted levels of the first group: others need modifiers we do not hold.
        const KeyCode code = XKeysymToKeycode(d, sym);
        // XKeysymToKeycode() may name a key that has the symbol on some other level, so both
        // usable levels are checked. With a and A on one key, "a" gives no Shift and "A" gives
        // Shift; a symbol on a third level falls through to a spare key.
        if (code != 0 && XkbKeycodeToKeysym(d, code, 0, 0) == sym) return {code, false};
        if (code != 0 && XkbKeycodeToKeysym(d, code, 0, 1) == sym) return {code, true};
        return {spare(sym), false};
    }
    // A keycode without symbols, given `sym` until the body ends.
    KeyCode spare(unsigned long sym) {
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(d, &min, &max);
        KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
        KeyCode found = 0;
        // The map holds `per` symbols for each keycode: with min 8 and per 7, keycode 10 owns
        // entries 14 to 20. A keycode qualifies when its entries are all NoSymbol and this body
        // has not handed it out.
        for (int code = max; map && code >= min && !found; --code) {
            bool empty = true;
            for (int i = 0; i < per; ++i) empty = empty && map[(code - min) * per + i] == NoSymbol;
            if (empty && std::find(remapped.begin(), remapped.end(), code) == remapped.end()) found = static_cast<KeyCode>(code);
        }
        if (map) XFree(map);
        // Checked before `found`, because a lost connection also yields no map and would otherwise
        // be reported as a missing key.
        if (lost()) throw Error("the X connection was lost");
        // The mask strips the Unicode flag bit, so 0x010020AC is shown as U+20AC.
        if (!found) throw Error(fmt::format("no key can type U+{:04X}", sym & 0xffffff));
        // The same symbol on the plain and shifted levels, so the key types it whether or not
        // Shift is down.
        KeySym syms[2] = {static_cast<KeySym>(sym), static_cast<KeySym>(sym)};
        XChangeKeyboardMapping(d, found, 2, syms, 1);
        // Recorded after the server took the mapping. sync() throws only for a lost connection,
        // where the destructor has nothing to restore.
        sync();
        remapped.push_back(found);
        spares.emplace(sym, found);
        return found;
    }
    void key(KeyCode code, bool down) {
        // Set before the call, so the destructor still syncs if the event is refused halfway
        // through a body.
        queued = true;
        if (!XTestFakeKeyEvent(d, code, down, CurrentTime)) throw Error("the X server refused the key event");
    }
};

Connection::Connection() : impl_(new Impl) {
    try {
        impl_->link = &acquire_link();
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the Impl is freed
        // here.
        delete impl_;
        throw;
    }
    impl_->d = impl_->link->d;
}

// The connection stays open; what this body changed does not outlive it.
Connection::~Connection() {
    if (!impl_->lost()) {
        // Newest first, and before the remapped keycodes lose their symbols.
        for (auto it = impl_->held.rbegin(); it != impl_->held.rend(); ++it) XTestFakeKeyEvent(impl_->d, *it, False, CurrentTime);
        for (KeyCode code : impl_->remapped) {
            // Clearing is a full restore, since spare() picks only keycodes that had no symbols.
            KeySym none[2] = {NoSymbol, NoSymbol};
            XChangeKeyboardMapping(impl_->d, code, 2, none, 1);
        }
        // Plain XSync() rather than sync(), which could throw out of a destructor.
        if (impl_->queued || !impl_->held.empty() || !impl_->remapped.empty()) XSync(impl_->d, False);
    }
    delete impl_;
}

void Connection::sync() { impl_->sync(); }

void Connection::move(std::int32_t x, std::int32_t y) {
    impl_->queued = true;
    // Screen -1 means the screen the pointer is on.
    if (!XTestFakeMotionEvent(impl_->d, -1, x, y, CurrentTime)) throw Error("the X server refused the pointer move");
}

void Connection::click(Button button) {
    const unsigned int b = button == Button::Left ? 1 : button == Button::Middle ? 2 : 3;
    impl_->queued = true;
    if (!XTestFakeButtonEvent(impl_->d, b, True, CurrentTime) || !XTestFakeButtonEvent(impl_->d, b, False, CurrentTime)) {
        throw Error("the X server refused the button event");
    }
}

void Connection::scroll(std::int32_t amount, bool horizontal) {
    // X reports the wheel as buttons: 4 up, 5 down, 6 left, 7 right. An amount of -3 without
    // `horizontal` clicks button 4 three times; 0 clicks nothing.
    const unsigned int b = horizontal ? (amount > 0 ? 7 : 6) : (amount > 0 ? 5 : 4);
    // Widened before negating, as the lowest 32-bit value has no positive counterpart in 32 bits.
    const std::int64_t clicks = amount < 0 ? -std::int64_t{amount} : amount;
    impl_->queued = true;
    for (std::int64_t i = 0; i < clicks; ++i) {
        if (!XTestFakeButtonEvent(impl_->d, b, True, CurrentTime) || !XTestFakeButtonEvent(impl_->d, b, False, CurrentTime)) {
            throw Error("the X server refused the wheel event");
        }
    }
}

void Connection::press(const Key& key) {
    auto [code, shifted] = impl_->code_for(key.keysym);
    impl_->key(code, true);
    // Noted only once the event was accepted, so the destructor releases just what went down.
    impl_->held.push_back(code);
}

void Connection::release(const Key& key) {
    auto [code, shifted] = impl_->code_for(key.keysym);
    impl_->key(code, false);
    auto& held = impl_->held;
    // Removes the latest press of this code; std::next(it).base() is the forward iterator to the
    // element `it` refers to. If key() threw above, the entry stays and the destructor tries
    // again.
    if (auto it = std::find(held.rbegin(), held.rend(), code); it != held.rend()) held.erase(std::next(it).base());
}

void Connection::click(const Key& key) {
    auto [code, shifted] = impl_->code_for(key.keysym);
    const KeyCode shift = XKeysymToKeycode(impl_->d, XK_Shift_L);
    // For "A" the server gets Shift down, key down, key up, Shift up.
    if (shifted) impl_->key(shift, true);
    impl_->key(code, true);
    impl_->key(code, false);
    if (shifted) impl_->key(shift, false);
}

void Connection::type(std::string_view text) {
    // Keys for the characters no key types are mapped first, all at once: a window
    // reads the new mapping when it handles the server's notice, before the keys.
    const auto before = impl_->remapped.size();
    for (std::size_t i = 0; i < text.size();) {
        const auto step = utf8_util::decode_at(text, i);
        i += step.len;
        // Called for its side effect of assigning spare keycodes. When they run out it throws
        // here, before a single character has been typed.
        impl_->code_for(keysym_of(step.cp));
    }
    // Skipped when this text needed no new mapping, so ordinary text is typed at once.
    if (impl_->remapped.size() > before) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::size_t in_piece = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = utf8_util::decode_at(text, i);
        i += step.len;
        click(Key{keysym_of(step.cp)});
        // Syncing by pieces stops a long text soon after the server is lost: 45 characters sync
        // after 20, after 40 and at the end.
        if (++in_piece == 20) {
            impl_->sync();
            in_piece = 0;
        }
    }
    impl_->sync();
}

namespace {
// Lets disconnect() return without starting the input thread just to close a connection that was
// never opened.
std::atomic<bool> g_input_started{false};
}  // namespace

void run_on_input_thread(const std::function<void()>& body) {
    g_input_started = true;
    InputThread::instance().run(body);
}

void post_to_input_thread(std::function<void()> job) {
    g_input_started = true;
    InputThread::instance().post(std::move(job));
}

void disconnect() {
    // Closing goes through the queue as well, so it cannot cut into a running body.
    if (g_input_started) run_on_input_thread([] { drop_link(); });
}

namespace {

std::unique_ptr<Connection> connect() {
    try {
        return std::make_unique<Connection>();
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to initialize input simulation: {}", e.what()));
    }
}

// One step of a body: its failure reads "{what}: {reason}".
template <class F>
void step(std::string_view what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", what, e.what()));
    }
}

}  // namespace

void move_mouse(std::int32_t x, std::int32_t y) {
    auto c = connect();
    step("failed to move mouse", [&] {
        c->move(x, y);
        c->sync();
    });
}

void click(std::int32_t x, std::int32_t y, std::string_view button, bool double_click) {
    auto c = connect();
    const Button b = parse_button(button);  // after the connection: a missing display is told first
    step("failed to move mouse", [&] { c->move(x, y); });
    // One round trip for the move and the click: the server takes them in order.
    step("click failed", [&] {
        c->click(b);
        c->sync();
    });
    if (!double_click) return;
    // The first click is already synced, so this pause separates the two at the server; unsent,
    // both could arrive together.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    step("second click failed", [&] {
        c->click(b);
        c->sync();
    });
}

void scroll(std::int32_t amount, bool horizontal) {
    auto c = connect();
    step("scroll failed", [&] {
        c->scroll(amount, horizontal);
        c->sync();
    });
}

void key_combo(std::string_view combo) {
    auto c = connect();
    const auto keys = parse_combo(combo);
    // All keys but the last are held as modifiers: "ctrl+shift+t" presses ctrl and shift, then
    // clicks t. If a press fails, the exception leaves at once and the destructor releases the
    // earlier ones.
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) step("failed to press modifier key", [&] { c->press(keys[i]); });
    // Kept aside so that the modifiers are released before the caller hears of the failure.
    std::optional<Error> failure;
    try {
        step("key press failed", [&] {
            c->click(keys.back());
            c->sync();
        });
    } catch (const Error& e) {
        failure = e;
    }
    // Reverse order without the last key: with three keys the body sees 1, then 0. parse_combo()
    // returns at least one key, so the subtraction cannot wrap. These releases are only queued;
    // the destructor's sync delivers them.
    for (std::size_t i = keys.size() - 1; i-- > 0;) {
        try {
            c->release(keys[i]);
        } catch (const std::exception&) {
            // released anyway when the body ends
        }
    }
    if (failure) throw *failure;
}

void type_text(std::string_view text) {
    auto c = connect();
    step("failed to type text", [&] { c->type(text); });
}

}  // namespace velmora::x_input
