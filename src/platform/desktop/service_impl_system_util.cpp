/*
 * Backs the desktop features around the main window: window commands, the tray, copies of picked
 * files, start at login and the open-here menu. Window commands pass through window_call, which
 * runs them on the shell's main thread and turns shell failures into one result code. At start the
 * resize and close listeners are registered, then the tray is built, then the menu is synced from
 * the stored config. A close request or the tray's quit item moves to the runtime's io context,
 * where the work can await the config and the shutdown without holding up the main thread.
 */
#include "platform/desktop/service_impl_system_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "base/system/system_app.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/utf8_util.hpp"
#include "platform/desktop/autostart_xdg.hpp"
#include "platform/desktop/desktop_shell.hpp"
#include "platform/desktop/main_thread.hpp"
#include "platform/desktop/main_window.hpp"
#include "platform/open_here/open_here.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

using Language = entity::config::SystemLanguage;

// Rows are indexed by the numeric value of the language, columns by the positions tray_spec reads:
// show, home, new chat, quit. A row inserted in the middle would shift every language after it.
constexpr std::array<std::array<std::string_view, 4>, 12> kTrayLabels = {{
    {"显示主界面", "打开首页", "新建聊天", "退出"},
    {"Show Velmora", "Open Home", "New Chat", "Quit"},
    {"Velmoraを表示", "ホームを開く", "新しいチャット", "終了"},
    {"Velmora 표시", "홈 열기", "새 채팅", "종료"},
    {"Velmora anzeigen", "Startseite öffnen", "Neuer Chat", "Beenden"},
    {"Afficher Velmora", "Ouvrir l'accueil", "Nouveau chat", "Quitter"},
    {"Mostrar Velmora", "Abrir inicio", "Nuevo chat", "Salir"},
    {"Mostra Velmora", "Apri home", "Nuova chat", "Esci"},
    {"Mostrar Velmora", "Abrir início", "Novo chat", "Sair"},
    {"Velmora tonen", "Startpagina openen", "Nieuwe chat", "Afsluiten"},
    {"顯示主界面", "打開首頁", "新建聊天", "結束"},
    {"Velmora दिखाएँ", "होम खोलें", "नई चैट", "बाहर निकलें"},
}};

// The page change is only broadcast to the connected clients; the shell itself does not navigate.
// The tray sends 0 for home and 1 for a new chat.
void navigate(WsManager& ws, std::int16_t page) {
    ws.broadcast_all(RespEventWindow{RespEventWindow::Navigate{page}}.to_resp());
}

}  // namespace

void open_in_browser(DesktopShell& shell, std::string_view url) {
    try {
        shell.open_path(url);
    } catch (const std::exception& e) {
        // The shell's own error text goes to the log only; the caller gets the result code.
        spdlog::warn("[system] 打开地址失败 {}: {}", url, detailed(e));
        throw to_error(ResultCode::OpenUrlFailed);
    }
}

SystemUtilServiceImpl::SystemUtilServiceImpl(std::shared_ptr<DesktopShell> shell, std::shared_ptr<WsManager> ws,
                                             std::shared_ptr<ConfigService> config)
    : shell_(std::move(shell)), ws_(std::move(ws)), config_(std::move(config)) {}

const std::array<std::string_view, 4>& SystemUtilServiceImpl::tray_labels(Language language) {
    auto code = static_cast<std::size_t>(language);
    // A value outside the table, including a negative one that the cast turns into a huge index,
    // falls back to row 1, English.
    return kTrayLabels[code < kTrayLabels.size() ? code : 1];
}

std::string SystemUtilServiceImpl::existing_local_path(std::string_view path) {
    auto trimmed = std::string(utf8_util::trim(path));
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as missing instead of
    // throwing a filesystem error, so the caller sees one result code for empty, missing and
    // unreadable paths.
    if (trimmed.empty() || !std::filesystem::exists(trimmed, ec)) throw to_error(ResultCode::LocalPathInvalid);
    return trimmed;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Zero is a valid digit, so a character that is not hexadecimal needs a negative answer.
    return -1;
}

// Percent-escapes decoded to bytes; a broken escape stays as written.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0 because 2 <
        // 3, while a trailing "%4" fails and is copied as written.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the byte "A". Skipping the two digits keeps this a
                // single pass, so "%2541" becomes "%41" and is not decoded again.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The content and mode of `from` into a new file `to`, made only when no file
// of that name exists; a half-written copy is removed. Throws the system's text.
void copy_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw Error(std::strerror(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        // The error number is saved before close, which may overwrite it.
        const int err = errno;
        ::close(in);
        throw Error(std::strerror(err));
    }
    // Permission bits together with set-user-ID, set-group-ID and sticky; the file type bits are
    // left out because fchmod does not take them.
    const mode_t mode = st.st_mode & 07777;
    // O_EXCL makes the existence check and the creation one atomic step, and it also refuses a
    // dangling symbolic link at the target. The file stays private to its owner until the content
    // is complete and the real mode is set.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        // copy_one recognises this message by its opening words, so the two texts must change
        // together.
        if (err == EEXIST) throw Error(fmt::format("target already exists: {}", to.string()));
        throw Error(std::strerror(err));
    }
    int err = 0;
    // In the kernel where it can; a plain read and write loop where it cannot
    // (another file system, an old kernel).
    bool kernel = true;
    // Null offsets make each call advance both file positions, by at most 1 GiB here. The loop
    // therefore runs until 0 marks the end of the source, and the fallback below can carry on from
    // wherever the kernel copy stopped.
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        // These errors mean that the kernel cannot do this copy for this pair of files, not that
        // the copy is lost; any other error is final.
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) kernel = false;
        else err = errno;
        break;
    }
    // The 1 MiB buffer is allocated only when the fallback loop will run.
    std::vector<char> buf(kernel || err ? 0 : 1 << 20);
    while (!kernel && !err) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked, so the rest is offered again until the whole
        // block is out. An error here leaves the inner loop, and the outer condition then ends the
        // copy.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += w;
        }
    }
    // Set on the open descriptor after the last write: the umask does not apply to fchmod, and
    // writing could have cleared the set-ID bits.
    if (!err && ::fchmod(out, mode) != 0) err = errno;
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already kept.
    if (::close(out) != 0 && !err) err = errno;
    if (err) {
        ::unlink(to.c_str());
        throw Error(std::strerror(err));
    }
}

}  // namespace

namespace {

void copy_one(const std::string& dest_dir, const std::string& source) {
    const auto from = SystemUtilServiceImpl::resolve_picked_path(source);
    struct stat info {};
    // stat follows symbolic links, so a link to a file is copied as that file's content and a link
    // to a directory is refused.
    if (::stat(from.c_str(), &info) != 0) throw Error(fmt::format("copy source not found: {}", source));
    if (S_ISDIR(info.st_mode)) throw Error(fmt::format("directory import is not supported: {}", source));
    const auto file_name = from.filename().string();
    // A path ending in a slash has an empty file name, and ".." would lead out of the destination
    // directory.
    if (file_name.empty() || file_name == "." || file_name == ".." || !utf8_util::is_valid(file_name)) {
        throw Error(fmt::format("invalid source file name: {}", source));
    }
    const auto to = std::filesystem::path(dest_dir) / file_name;
    struct stat existing {};
    // An early answer for the common case; the exclusive create in copy_new_file is what really
    // decides.
    if (::stat(to.c_str(), &existing) == 0) throw Error(fmt::format("target already exists: {}", to.string()));
    // The target is made only if it is still missing: a file that appeared
    // meanwhile is never replaced.
    try {
        copy_new_file(from, to);
    } catch (const std::exception& e) {
        const std::string why = e.what();
        // Passed on unchanged, so a target that appears late gives the same message as one found
        // by the check above.
        if (why.starts_with("target already exists: ")) throw;
        throw Error(fmt::format("copy {} -> {}: {}", source, to.string(), why));
    }
}

}  // namespace

std::filesystem::path SystemUtilServiceImpl::resolve_picked_path(std::string_view source) {
    const auto trimmed = utf8_util::trim(source);
    if (trimmed.empty()) throw Error("copy source path is empty");
    if (!trimmed.starts_with("file://")) return std::filesystem::path(std::string(trimmed));
    // A file address is "file://" HOST PATH: the host up to the first "/", the
    // path up to a query or fragment.
    std::string_view rest = trimmed.substr(7);
    // When no delimiter is found, npos is larger than the size, so min takes the whole rest as the
    // host.
    const auto host_end = std::min(rest.find_first_of("/?#"), rest.size());
    const auto host = rest.substr(0, host_end);
    if (host.find_first_of(" <>[]^|%\\") != std::string_view::npos) {
        throw Error(fmt::format("invalid source file url: {}: {}", trimmed, "invalid domain character"));
    }
    if (!host.empty() && host != "localhost") {
        throw Error(fmt::format("source file url is not a local path: {}", trimmed));
    }
    auto path = rest.substr(host_end);
    // The cut comes before decoding, so an escaped "%3F" survives as a question mark inside the
    // file name. An address with no path at all means the root directory.
    path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
    return std::filesystem::path(percent_decoded(path.empty() ? "/" : path));
}

// Stops at the first source that fails and rethrows its error; files copied before it stay in the
// destination. The destination is checked before the list, so a bad directory is reported even
// when there are no sources.
SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::copy_local_into(std::string dest_dir,
                                                                         std::vector<std::string> sources) {
    spdlog::info("[file] dest={} sources={}", dest_dir, sources.size());
    struct stat st {};
    bool found = false;
    co_await runtime::blocking_void([&] { found = ::stat(dest_dir.c_str(), &st) == 0; });
    if (!found) throw to_error(ResultCode::LocalPathInvalid);
    if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("copy destination is not a directory: {}", dest_dir));
    if (sources.empty()) throw Error("copy sources is empty");
    // Each source's checks and copy in one blocking step, in order.
    for (const auto& source : sources) {
        // The failure is carried out of the blocking step by hand and rethrown in the coroutine,
        // with its type and text intact.
        std::exception_ptr failed;
        co_await runtime::blocking_void([&] {
            try {
                copy_one(dest_dir, source);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        if (failed) std::rethrow_exception(failed);
    }
}

void SystemUtilServiceImpl::main_window() const {
    if (!shell_->has_window(kMainWindow)) throw to_error(ResultCode::WindowNotFound);
}

namespace {

// Binds the shell so that an operation taking it becomes the callable without arguments that
// on_main expects.
template <class Fn>
auto on_shell(DesktopShell* shell, Fn fn) {
    return [shell, fn]() mutable { return fn(*shell); };
}

}  // namespace

// One operation on "main" through the main thread; the shell's own error
// text is logged, not answered.
template <class Fn>
SystemUtilServiceImpl::Task<std::invoke_result_t<Fn&, DesktopShell&>> SystemUtilServiceImpl::window_call(Fn fn) const {
    // Kept outside the try block, so a missing window is answered as WindowNotFound and not folded
    // into WindowCommandFailed.
    main_window();
    try {
        co_return co_await on_main(*shell_, on_shell(shell_.get(), std::move(fn)));
    } catch (const std::exception& e) {
        spdlog::warn("[system] 主窗口操作失败: {}", detailed(e));
    }
    throw to_error(ResultCode::WindowCommandFailed);
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::window_minimize() const {
    co_await window_call([](DesktopShell& s) { s.minimize_window(kMainWindow); });
}

SystemUtilServiceImpl::Task<bool> SystemUtilServiceImpl::window_maximized() const {
    co_return co_await window_call([](DesktopShell& s) { return s.is_maximized(kMainWindow); });
}

// The query and the change in one main-thread task: a failed query changes nothing.
SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::window_toggle_maximize() const {
    co_await window_call([](DesktopShell& s) {
        s.is_maximized(kMainWindow) ? s.unmaximize_window(kMainWindow) : s.maximize_window(kMainWindow);
    });
}

SystemUtilServiceImpl::Task<bool> SystemUtilServiceImpl::window_fullscreen() const {
    co_return co_await window_call([](DesktopShell& s) { return s.is_fullscreen(kMainWindow); });
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::window_set_fullscreen(bool on) const {
    co_await window_call([on](DesktopShell& s) { s.set_simple_fullscreen(kMainWindow, on); });
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::window_request_attention(bool active) const {
    co_await window_call([active](DesktopShell& s) {
        s.request_attention(kMainWindow, active ? Attention::Informational : Attention::None);
    });
}

// Start at login and open here ---------------------------------------------------

bool SystemUtilServiceImpl::auto_start() {
    try {
        return autostart_xdg::enabled();
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to read auto-start state: {}", e.what()));
    }
}

void SystemUtilServiceImpl::save_auto_start(bool enabled) {
    try {
        enabled ? autostart_xdg::enable() : autostart_xdg::disable();
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to {} auto-start: {}", enabled ? "enable" : "disable", e.what()));
    }
}

namespace {

std::function<void(ConfigService::Model&)> set_open_here(bool enabled) {
    return [enabled](ConfigService::Model& row) { row.open_here_enabled = enabled; };
}

}  // namespace

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::save_open_here(bool enabled) const {
    // The menu is synced from the row read back after the change, not from the argument, because
    // it also needs the stored language.
    auto change = set_open_here(enabled);
    co_await config_->mutate(std::move(change));
    auto row = co_await config_->select_config();
    if (!row) throw Error("default config is not found");
    OpenHere::sync_menu(row->open_here_enabled, row->system_language);
}

// Close action and quit ---------------------------------------------------------

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::quit(std::shared_ptr<DesktopShell> shell) {
    // The shell is taken by value so that the coroutine keeps it alive across the wait. The
    // application's exit work is awaited first, since exit(0) asks the process to end; without a
    // global application only the shell is told.
    std::optional<SystemApp> system = try_global();
    if (system) co_await system->on_exit();
    shell->exit(0);
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::run_close_action(std::int16_t action) const {
    // Only 2 hides the window; every other value quits. The meaning of 0, asking the clients,
    // exists in apply_close_action alone, so a 0 passed explicitly to window_close quits as well.
    if (action != 2) co_return co_await quit(shell_);
    co_await window_call([](DesktopShell& s) { s.hide_window(kMainWindow); });
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::apply_close_action() const {
    auto row = co_await config_->select_config();
    // Without a config row the action is 1, which quits.
    std::int16_t action = row ? row->close_action : 1;
    if (action == 0) {
        // The window stays as it is; a client can answer by calling window_close with the chosen
        // action.
        ws_->broadcast_all(RespEventWindow{RespEventWindow::CloseRequested{}}.to_resp());
        co_return;
    }
    co_await run_close_action(action);
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::window_close(std::optional<std::int16_t> action) const {
    if (action) co_return co_await run_close_action(*action);
    co_await apply_close_action();
}

// Start ------------------------------------------------------------------------------

// The listeners and the tray's handlers are made outside the coroutines (this
// compiler mishandles lambda captures inside them). They live in the shell:
// none holds an owning handle of it.
namespace {

WindowListener maximized_listener(DesktopShell* shell, std::shared_ptr<WsManager> ws, bool initial) {
    // Shared because a std::function must be copyable and an atomic is not; copies of the listener
    // then also agree on the last known state.
    auto flag = std::make_shared<std::atomic<bool>>(initial);
    return [shell, ws = std::move(ws), flag](WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::Resized) return;
        bool now;
        try {
            now = shell->is_maximized(kMainWindow);
        } catch (const std::exception&) {
            return;
        }
        // Resizes that keep the state are silent. Starting from false, the first resize seen as
        // maximized swaps in true, gets false back and broadcasts; the next one gets true back and
        // does not.
        if (flag->exchange(now) != now) ws->broadcast_all(RespEventWindow{RespEventWindow::Maximized{now}}.to_resp());
    };
}

WindowListener close_listener(std::weak_ptr<const SystemUtilServiceImpl> weak) {
    return [weak = std::move(weak)](WindowEvent& event) {
        if (event.kind != WindowEvent::Kind::CloseRequested) return;
        // The shell never closes "main" itself; the close action runs off the
        // main thread, and nobody waits for its answer.
        event.prevent_close();
        // The listener holds the service weakly, so it does not prolong its life. The locked
        // handle is then captured by the coroutine, which keeps the service alive until the close
        // action is done.
        auto self = weak.lock();
        if (!self) return;
        asio::co_spawn(runtime::io(), [self]() -> asio::awaitable<void> {
            try {
                co_await self->apply_close_action();
            } catch (const std::exception&) {
            }
        }, asio::detached);
    };
}

// The returned task moves its listener out, so it is good for one run only.
std::function<void()> add_listener(DesktopShell* shell, WindowListener listener) {
    return [shell, listener = std::move(listener)]() mutable { shell->add_window_listener(kMainWindow, std::move(listener)); };
}

TraySpec tray_spec(const std::array<std::string_view, 4>& labels, std::string icon,
                   const std::shared_ptr<DesktopShell>& shell, std::shared_ptr<WsManager> ws) {
    TraySpec spec;
    spec.id = "main";
    spec.icon = std::move(icon);
    spec.tooltip = "Velmora";
    spec.menu = {{"tray_show", std::string(labels[0])},
                 {"tray_home", std::string(labels[1])},
                 {"tray_new_chat", std::string(labels[2])},
                 {"", ""},
                 {"tray_quit", std::string(labels[3])}};
    // The menu and icon handlers are stored in the shell, so an owning pointer here would make a
    // cycle. The weak handle is for quitting alone, where the spawned coroutine needs to own the
    // shell while it runs.
    DesktopShell* raw = shell.get();
    spec.on_menu = [raw, ws = std::move(ws), weak = std::weak_ptr<DesktopShell>(shell)](std::string_view id) {
        if (id == "tray_show") {
            show_main_window(*raw);
        } else if (id == "tray_home" || id == "tray_new_chat") {
            // The window comes forward before the page change is broadcast.
            show_main_window(*raw);
            navigate(*ws, id == "tray_home" ? 0 : 1);
        } else if (id == "tray_quit") {
            if (auto owner = weak.lock()) asio::co_spawn(runtime::io(), SystemUtilServiceImpl::quit(owner), asio::detached);
        }
    };
    spec.on_icon = [raw](const TrayIconEvent& event) {
        // Acting on the release only makes a click, which is a press and a release, count once.
        if (event.button == TrayIconEvent::Button::Left && event.state == TrayIconEvent::State::Up)
            show_main_window(*raw);
    };
    return spec;
}

std::function<void()> build_tray(std::shared_ptr<DesktopShell> shell, TraySpec spec) {
    // Held through a shared pointer so that the task stays copyable for std::function; the
    // description is moved out on the first run, so the task must not run twice.
    auto held = std::make_shared<TraySpec>(std::move(spec));
    return [shell = std::move(shell), held] { shell->build_tray(std::move(*held)); };
}

}  // namespace

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::watch_window_maximized() const {
    bool initial = false;
    try {
        // The starting state lets the listener skip a first broadcast that would change nothing.
        // If the query fails, false is assumed and the listener is still registered.
        initial = co_await window_maximized();
    } catch (const std::exception&) {
    }
    co_await on_main_void(*shell_, add_listener(shell_.get(), maximized_listener(shell_.get(), ws_, initial)));
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::watch_window_close_requested() const {
    // weak_from_this needs the service to be owned by a shared pointer; otherwise the handle is
    // empty and close requests would be held back with no action following.
    co_await on_main_void(*shell_, add_listener(shell_.get(), close_listener(weak_from_this())));
}

SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::setup_tray() const {
    // The reference points into the static label table, so it stays valid across the later wait.
    const auto& labels = tray_labels(co_await config_->select_system_language());
    auto icon = shell_->default_window_icon();
    if (!icon) throw Error("window icon missing, cannot create tray");
    try {
        co_await on_main_void(*shell_, build_tray(shell_, tray_spec(labels, *icon, shell_, ws_)));
    } catch (const std::exception& e) {
        throw Error(fmt::format("failed to create tray: {}", e.what()));
    }
}

// Without a main window the listeners are skipped, but the tray is still built. A missing icon, a
// failed tray or a missing config row ends the start with an error, and the first two do so before
// the menu is synced.
SystemUtilServiceImpl::Task<void> SystemUtilServiceImpl::start() {
    if (shell_->has_window(kMainWindow)) {
        co_await watch_window_maximized();
        co_await watch_window_close_requested();
    }
    co_await setup_tray();
    auto row = co_await config_->select_config();
    if (!row) throw Error("default config is not found");
    OpenHere::sync_menu(row->open_here_enabled, row->system_language);
}

// Created through make_shared, which is what makes weak_from_this usable for the close listener.
VELMORA_COMPONENT(SystemUtilServiceImpl, 1000, [](AppRegistry& app) {
    return std::make_shared<SystemUtilServiceImpl>(app.require<DesktopShell>(), app.require<WsManager>(),
                                                   app.require<ConfigService>());
});

}  // namespace velmora
