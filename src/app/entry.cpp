#include "app/entry.hpp"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/bootstrap.hpp"
#include "base/runtime.hpp"
#include "base/system/crash_marker.hpp"
#include "base/system/system_app.hpp"
#include "core/data_dir.hpp"
#include "core/error.hpp"
#include "core/temp_root.hpp"
#include "platform/desktop/fatal.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "platform/desktop/main_window.hpp"
#include "platform/desktop/service_impl_system_util.hpp"
#include "platform/open_here/open_here.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

[[noreturn]] void die(const std::string& text, int status = 101) {
    auto line = text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(status);
}

// A reopen shows and focuses "main"; an opening also un-minimises it.
void bring_main_forward(DesktopShell& shell, bool unminimize) {
    if (unminimize) return show_main_window(shell);
    if (!shell.has_window(kMainWindow)) return;
    try { shell.show_window(kMainWindow); } catch (...) {}
    try { shell.focus_window(kMainWindow); } catch (...) {}
}

void on_run_event(std::shared_ptr<DesktopShell> shell, RunEvent& event) {
    switch (event.kind) {
        case RunEvent::Kind::ExitRequested: {
            auto system = try_global();
            if (!system || system->exited()) return;
            event.prevent_exit();
            asio::co_spawn(asio::make_strand(runtime::io()), SystemUtilServiceImpl::quit(shell), asio::detached);
            return;
        }
        case RunEvent::Kind::Exit:
            try {
                crash_marker::disarm(shell->app_data_dir());
            } catch (...) {
            }
            return;
        case RunEvent::Kind::Opened:
            OpenHere::ingest_open_args(event.urls);
            bring_main_forward(*shell, true);
            return;
        case RunEvent::Kind::Reopen:
            bring_main_forward(*shell, false);
            return;
    }
}

// The set-up hook: data directory, crash marker, panic hook, framework thread,
// command-line open requests.
void setup(const std::shared_ptr<LinuxShell>& shell, const std::vector<std::string>& args) {
    std::filesystem::path dir;
    try {
        dir = shell->app_data_dir();
    } catch (const std::exception& e) {
        die(fmt::format("resolve app_data_dir: {}", detailed(e)));
    }
    // Held by its descriptor from here on: the program knows it by what it
    // is, wherever it is moved, and makes no second one at its old path.
    // One that cannot be made or held is left to start-up, which stops on
    // the fatal page with the reason while the process goes on serving it.
    try {
        data_dir::create_private(dir);
        data_dir::hold(dir);
        dir = data_dir::from_env();
    } catch (const std::exception& e) {
        spdlog::error("hold app_data_dir: {}", detailed(e));
        if (::setenv("VELMORA_DATA_DIR", dir.c_str(), 1) != 0) die("set VELMORA_DATA_DIR failed");
    }
    // The temporary folder inside it, held from the start as well.
    try {
        temp_root::path();
    } catch (const std::exception& e) {
        spdlog::error("hold temp dir: {}", detailed(e));
    }
    data_dir::on_moved([weak = std::weak_ptr<LinuxShell>(shell)](const std::string& text) {
        if (auto s = weak.lock()) s->notify("Velmora", text);
    });
    auto version = shell->version();
    crash_marker::arm(dir, version);
    install_panic_hook();
    // The launch's links are the shell's first opening, there before any
    // component asks for them.
    std::vector<std::string> launch_args(args.begin() + 1, args.end());
    shell->open_deep_links(launch_args, false);
    spawn_framework_thread(shell);
    OpenHere::ingest_open_args(launch_args);
}

}  // namespace

void run(int argc, char** argv) {
    // Fixed heap thresholds, set before any thread: with the defaults a
    // worker's arena gives a free top of a few hundred KiB back after each
    // model request (its prompt and body) and faults it in again on the next.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
    // Only the shell's event loop takes SIGINT/SIGTERM: block them before any thread exists.
    LinuxShell::block_exit_signals();
    // Until the configuration sets logging up, log lines go to standard error.
    spdlog::set_default_logger(spdlog::stderr_color_st("early"));

    std::vector<std::string> args(argv, argv + argc);

    // The shell's generated context, built on its own 8 MiB thread.
    LinuxShell::Context context;
    try {
        auto tid = runtime::start_thread("shell-context", kContextStack, [&context] {
            context = {"app.velmora", "Velmora", VELMORA_VERSION};
        }, false);
        pthread_join(static_cast<pthread_t>(tid), nullptr);
    } catch (const std::exception&) {
        die("unable to create thread with 8MiB stack");
    }

    std::shared_ptr<LinuxShell> shell;
    try {
        shell = std::make_shared<LinuxShell>(std::move(context), args);
    } catch (const std::exception& e) {
        die(fmt::format("error while running alias application: {}", detailed(e)));
    }

    // Plug-ins, in this order: single instance, start at login, opener, dialogs,
    // clipboard, haptics, notifications, deep links.
    std::weak_ptr<LinuxShell> weak = shell;
    if (!shell->claim_single_instance([weak](std::vector<std::string> second) {
            auto shell = weak.lock();
            if (!shell) return;
            spdlog::info("[shell] 第二次启动, 移交 {} 个参数", second.size());
            // What the desktop did to the window or the tray: nothing else.
            constexpr std::string_view kDesktopEvent = "--desktop-event=";
            for (const auto& arg : second) {
                if (arg.starts_with(kDesktopEvent)) return shell->desktop_event(arg.substr(kDesktopEvent.size()));
            }
            OpenHere::ingest_open_args(second);
            shell->open_deep_links(second, true);
            bring_main_forward(*shell, true);
        })) {
        std::_Exit(0);
    }
    fatal_page::register_commands(*shell);

    setup(shell, args);
    shell->run([shell](DesktopShell&, RunEvent& event) { on_run_event(shell, event); });
}

}  // namespace velmora
