#include "platform/desktop/clipboard_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/clipboard_file_util.hpp"
#include "core/error.hpp"
#include "core/process_util.hpp"
#include "core/utf8_util.hpp"
#include "desktop/linux/x_connection.hpp"

namespace velmora::clipboard_x11 {

namespace {

constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr std::size_t kMaxRead = std::size_t(4) << 20;
// Larger pictures are not turned into pixels.
constexpr std::uint64_t kMaxPixels = std::uint64_t(1) << 26;

bool is_text_target(std::string_view t) {
    return t == "UTF8_STRING" || t == "text/plain;charset=utf-8" || t == "STRING" || t == "TEXT" || t == "text/plain";
}

std::string percent_encode_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// ---- the owner of our writes ----

class Owner {
public:
    static std::unique_ptr<Owner> open() {
        auto owner = std::unique_ptr<Owner>(new Owner);
        owner->display_name_ = std::getenv("DISPLAY");
        owner->d_ = x_connection::open(owner->lost_);
        if (!owner->d_) throw Error("cannot open display");
        if (::pipe2(owner->wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw Error("cannot make the wake pipe");
        Display* d = owner->d_;
        owner->w_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        owner->clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        owner->targets_ = XInternAtom(d, "TARGETS", False);
        owner->utf8_ = XInternAtom(d, "UTF8_STRING", False);
        owner->text_ = XInternAtom(d, "TEXT", False);
        long max = XExtendedMaxRequestSize(d);
        if (max == 0) max = XMaxRequestSize(d);
        owner->max_bytes_ = static_cast<std::size_t>(max) * 4 - 1024;
        XFlush(d);
        owner->thread_ = std::thread([o = owner.get()] { o->serve(); });
        return owner;
    }

    ~Owner() {
        stop_ = true;
        wake();
        if (thread_.joinable()) thread_.join();
        if (d_) x_connection::close(d_, lost_);
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }

    // Lost, or DISPLAY names another server now.
    bool stale() const {
        const char* display = std::getenv("DISPLAY");
        return lost_.load() || !display || display_name_ != display;
    }

    void set(const std::vector<std::pair<std::string, std::string>>& types) {
        std::lock_guard g(mutex_);
        if (lost_) throw Error("the X connection was lost");
        std::map<Atom, std::string> data;
        for (const auto& [name, bytes] : types) data[XInternAtom(d_, name.c_str(), False)] = bytes;
        data_ = std::move(data);
        XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
        const bool ours = XGetSelectionOwner(d_, clipboard_) == w_;
        // Events read during that round trip wait in Xlib's queue.
        wake();
        if (lost_) throw Error("the X connection was lost");
        if (!ours) throw Error("the clipboard could not be taken");
    }

private:
    Owner() = default;

    void wake() {
        if (wake_[1] < 0) return;
        const char c = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
    }

    void serve() {
        pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            char drain[64];
            while (::read(wake_[0], drain, sizeof drain) > 0) {
            }
            std::lock_guard g(mutex_);
            while (!stop_ && !lost_ && XPending(d_) > 0) {
                XEvent ev;
                XNextEvent(d_, &ev);
                if (ev.type == SelectionRequest) answer(ev.xselectionrequest);
                if (ev.type == SelectionClear && XGetSelectionOwner(d_, clipboard_) != w_) data_.clear();
            }
            if (lost_) return;
        }
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        const Atom property = req.property == None ? req.target : req.property;
        if (req.selection == clipboard_ && !data_.empty()) {
            if (req.target == targets_) {
                std::vector<Atom> atoms{targets_};
                for (const auto& entry : data_) atoms.push_back(entry.first);
                XChangeProperty(d_, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
                reply.property = property;
            } else if (auto it = data_.find(req.target); it != data_.end() && it->second.size() <= max_bytes_) {
                // Data over one request would need the incremental transfer; it is refused instead.
                const Atom type = req.target == text_ ? utf8_ : req.target;
                XChangeProperty(d_, req.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(it->second.data()),
                                static_cast<int>(it->second.size()));
                reply.property = property;
            }
        }
        XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(d_);
    }

    std::string display_name_;
    Display* d_ = nullptr;
    Window w_ = 0;
    Atom clipboard_ = 0, targets_ = 0, utf8_ = 0, text_ = 0;
    std::size_t max_bytes_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> lost_{false};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;  // the connection and the data
    std::map<Atom, std::string> data_;
    std::thread thread_;
};

std::mutex g_owner_mutex;

Owner& owner() {
    // Lives for the whole process: its thread answers the clipboard's readers.
    static auto* slot = new std::unique_ptr<Owner>;
    if (!*slot || (*slot)->stale()) {
        slot->reset();
        *slot = Owner::open();
    }
    return **slot;
}

}  // namespace

bool has_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

std::optional<std::string> read(std::string_view target) {
    if (!has_display()) return std::nullopt;
    return process_util::run_capture("xclip", {"-selection", "clipboard", "-o", "-t", std::string(target)}, kReadTimeout,
                                     kMaxRead);
}

std::vector<std::string> targets() {
    std::vector<std::string> out;
    auto list = read("TARGETS");
    if (!list) return out;
    std::string_view rest = *list;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        auto line = utf8_util::trim(rest.substr(0, nl));
        if (!line.empty()) out.emplace_back(line);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    }
    return out;
}

std::optional<std::string> read_text() {
    auto text = read("UTF8_STRING");
    if (!text || !utf8_util::is_valid(*text)) return std::nullopt;
    return text;
}

std::optional<ClipboardImage> decode_png(std::string_view png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return std::nullopt;
    image.format = PNG_FORMAT_RGBA;
    if (image.width == 0 || image.height == 0 || std::uint64_t(image.width) * image.height > kMaxPixels) {
        png_image_free(&image);
        return std::nullopt;
    }
    ClipboardImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return std::nullopt;
    }
    out.png.assign(png.begin(), png.end());
    return out;
}

std::optional<ClipboardSnapshot> read_snapshot() {
    ClipboardSnapshot out;
    const auto offered = targets();
    const auto has = [&](std::string_view t) { return std::find(offered.begin(), offered.end(), t) != offered.end(); };
    if (has("text/uri-list")) {
        auto list = read("text/uri-list");
        if (!list) return std::nullopt;
        for (auto& path : clipboard_file_util::paths_of_uri_list(*list)) {
            if (utf8_util::is_valid(path)) out.files.push_back(std::move(path));
        }
    }
    if (std::any_of(offered.begin(), offered.end(), [](const std::string& t) { return is_text_target(t); })) {
        if (auto text = read_text()) out.text = std::move(*text);
    }
    if (has("text/html")) {
        if (auto html = read("text/html"); html && utf8_util::is_valid(*html)) out.html = std::move(*html);
    }
    if (has("image/png")) {
        if (auto png = read("image/png")) out.image = decode_png(*png);
    }
    return out;
}

// ---- the change watch ----

struct ChangeWatch::Impl {
    Display* d = nullptr;
    std::atomic<bool> lost{false};
    int event_base = 0;
    std::uint64_t count = 1;
    ~Impl() {
        if (d) x_connection::close(d, lost);
    }
};

ChangeWatch::ChangeWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChangeWatch::~ChangeWatch() = default;

Fallible<std::unique_ptr<ChangeWatch>> ChangeWatch::open() {
    if (!has_display()) return Error("DISPLAY is not set");
    auto impl = std::make_unique<Impl>();
    impl->d = x_connection::open(impl->lost);
    if (!impl->d) return Error("cannot open display");
    int error_base = 0;
    if (XFixesQueryExtension(impl->d, &impl->event_base, &error_base) == 0) return Error("the display lacks XFixes");
    XFixesSelectSelectionInput(impl->d, DefaultRootWindow(impl->d), XInternAtom(impl->d, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(impl->d, False);
    if (impl->lost) return Error("the X connection was lost");
    return std::unique_ptr<ChangeWatch>(new ChangeWatch(std::move(impl)));
}

bool ChangeWatch::wait_for_server(int stop_fd) {
    Impl& s = *impl_;
    if (s.lost || XEventsQueued(s.d, QueuedAlready) > 0) return true;
    pollfd fds[2] = {{ConnectionNumber(s.d), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return true;  // the count read next tells
        return stop_fd < 0 || (fds[1].revents & POLLIN) == 0;
    }
}

std::optional<std::uint64_t> ChangeWatch::change_count() {
    Impl& s = *impl_;
    if (s.lost) return std::nullopt;
    // A closed socket reads as readable with nothing to read: Xlib then sees
    // the loss itself.
    // Xlib is asked only when the server sent something: an idle tick costs
    // one poll.
    pollfd fd{ConnectionNumber(s.d), POLLIN, 0};
    const int ready = ::poll(&fd, 1, 0);
    if (ready > 0 && (fd.revents & (POLLHUP | POLLERR)) != 0) s.lost = true;
    if (ready <= 0 && XEventsQueued(s.d, QueuedAlready) == 0) return s.count;
    while (!s.lost && XPending(s.d) > 0) {
        XEvent ev;
        XNextEvent(s.d, &ev);
        if (ev.type == s.event_base + XFixesSelectionNotify) ++s.count;
    }
    if (s.lost) return std::nullopt;
    return s.count;
}

// ---- writes ----

void write(std::vector<std::pair<std::string, std::string>> types) {
    if (!has_display()) throw Error("DISPLAY is not set");
    std::lock_guard g(g_owner_mutex);
    owner().set(types);
}

void write_text(const std::string& text) {
    write({{"UTF8_STRING", text}, {"text/plain;charset=utf-8", text}, {"STRING", text}, {"TEXT", text}});
}

void write_html(const std::string& html) { write({{"text/html", html}}); }

void write_image(std::string_view encoded) {
    const bool bmp = encoded.size() >= 2 && encoded.substr(0, 2) == "BM";
    write({{bmp ? "image/bmp" : "image/png", std::string(encoded)}});
}

void write_files(const std::vector<std::string>& paths) {
    std::string uris, gnome = "copy";
    for (const auto& p : paths) {
        const auto uri = "file://" + percent_encode_path(p);
        uris += uri + "\r\n";
        gnome += "\n" + uri;
    }
    write({{"text/uri-list", uris}, {"x-special/gnome-copied-files", gnome}});
}

}  // namespace velmora::clipboard_x11
