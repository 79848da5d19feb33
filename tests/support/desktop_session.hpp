// A desktop of the test's own: Xvnc on a claimed display, a private session
// bus (which starts the accessibility bus on demand), and the GTK test window
// of tests/peers/desktop_app.py, whose JSON event lines are collected.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/x_display.hpp"

namespace velmora::test {

// A name with a slash is tested as a path; other names are looked up in each PATH folder. For
// "a:b" the first pass takes "a" (start 0, end 1), the second takes "b" (start 2, end 3), and
// start 4 ends the loop.
inline bool program_exists(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// The GTK window, with a pipe to its stdin and a reader of its stdout.
class DesktopApp {
public:
    DesktopApp(const std::vector<std::string>& env, const std::vector<std::string>& extra_args = {}) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        // The child leads its own process group so that the destructor can kill it with whatever
        // it started, and the death signal covers a test process that ends without running the
        // destructor.
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            // The child must not keep the originals: its own copy of in[1] would stop its stdin
            // from ever reaching end of file.
            for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
            for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
            std::vector<std::string> args{"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/tests/peers/desktop_app.py"};
            args.insert(args.end(), extra_args.begin(), extra_args.end());
            // execv needs a null-terminated array of pointers into `args`, so `args` must not
            // change from here on.
            std::vector<char*> argv;
            for (auto& s : args) argv.push_back(s.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        // Started last, once `out_` is set. If a pipe could not be made, the constructor has
        // already returned and there is no reader to join.
        reader_ = std::thread([this] { read_lines(); });
    }
    ~DesktopApp() {
        // The guard matters: with `pid_` still -1, `-pid_` would be 1 and the signal would go to
        // process 1.
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) ::close(in_);
        // Killing the group closes the write end of the pipe, which ends the reader's blocking
        // read. `out_` is closed only after the join, so the reader never uses a closed
        // descriptor.
        if (reader_.joinable()) reader_.join();
        if (out_ >= 0) ::close(out_);
    }
    DesktopApp(const DesktopApp&) = delete;
    DesktopApp& operator=(const DesktopApp&) = delete;

    int pid() const { return pid_; }
    void send(const std::string& command) {
        std::string line = command + "\n";
        [[maybe_unused]] auto n = ::write(in_, line.data(), line.size());
    }
    // Returns a copy, so callers can walk it without the lock while the reader goes on appending.
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The first event with this key, waiting up to `limit`.
    std::optional<nlohmann::json> wait_for(const std::string& key, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return wait_until([&](const nlohmann::json& e) { return e.contains(key); }, limit);
    }
    // Polls every 20 ms and scans from the oldest event each time, so an event that came before
    // the call also matches. A test waiting for a repeat must tell it apart in `pred`. With a
    // limit of zero the events are not looked at and the result is empty.
    std::optional<nlohmann::json> wait_until(const std::function<bool(const nlohmann::json&)>& pred,
                                             std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            for (const auto& e : events()) {
                if (pred(e)) return e;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

private:
    // Runs on the reader thread. `line` lives across reads, so an event split between two buffers
    // is joined before it is parsed.
    void read_lines() {
        std::string line;
        char buf[4096];
        for (;;) {
            const auto n = ::read(out_, buf, sizeof buf);
            // End of file and a read error both end the thread; a last line without its newline is
            // dropped.
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    line += buf[i];
                    continue;
                }
                // Parsing without exceptions lets output that is not JSON be skipped; an exception
                // leaving this thread would end the test process.
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                line.clear();
                if (parsed.is_discarded()) continue;
                std::lock_guard lock(mutex_);
                events_.push_back(std::move(parsed));
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    // Guarded by `mutex_`, and only ever appended to.
    std::vector<nlohmann::json> events_;
};

// The constructor brings the desktop up in stages and stops at the first that fails, leaving the
// reason in `why_` and `ok_` false. Callers check ok() before they use the display or the bus.
class DesktopSession {
public:
    DesktopSession() : claim_(40) {
        for (const char* p : {"Xvnc", "dbus-daemon", "/usr/libexec/at-spi-bus-launcher", "/usr/bin/python3"}) {
            if (!program_exists(p)) {
                why_ = std::string(p) + " is not installed";
                return;
            }
        }
        // Having python is not enough: this import fails when the GTK 3 bindings are missing,
        // which would otherwise show only as a window that never reports.
        if (std::system("/usr/bin/python3 -c \"import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk\" "
                        ">/dev/null 2>&1") != 0) {
            why_ = "python3-gi with GTK 3 is not installed";
            return;
        }
        if (claim_.number() == 0) {
            why_ = "no free X display number";
            return;
        }
        display_ = ":" + std::to_string(claim_.number());
        // The process id and display number together keep parallel test processes, and two
        // sessions in one process, out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("velmora-desktop-" + std::to_string(::getpid()) + "-" + std::to_string(claim_.number()));
        std::filesystem::create_directories(dir_);
        // The VNC side listens on loopback only, since it asks for no password, and on a free port
        // instead of the default derived from the display number.
        xvnc_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"Xvnc", display_, "-localhost", "-SecurityTypes", "None", "-rfbport", std::to_string(free_port()),
                                     "-geometry", "1024x768", "-depth", "24"},
            (dir_ / "xvnc.log").string());
        const auto socket = "/tmp/.X11-unix/X" + std::to_string(claim_.number());
        // The socket's appearance is the sign that the server is up: at most 600 waits of 50 ms,
        // about 30 seconds.
        for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(socket)) {
            why_ = "Xvnc did not start";
            return;
        }
        // Programs the bus starts inherit its environment, so DISPLAY must be set here and Xvnc
        // must already be running. The private HOME and runtime folder keep them off the user's
        // own session.
        bus_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"env", "DISPLAY=" + display_, "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(), "dbus-daemon",
                                     "--session", "--nofork", "--print-address=1"},
            (dir_ / "bus.log").string());
        // `--print-address=1` makes the daemon write its address to stdout, so this line both
        // shows that it started and tells clients where to connect.
        address_ = bus_->first_line(std::chrono::seconds(30));
        if (address_.empty()) {
            why_ = "the session bus did not start";
            return;
        }
        ok_ = true;
    }

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& display() const { return display_; }
    const std::string& bus() const { return address_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The environment of a program on this desktop.
    std::vector<std::string> env() const {
        // Entries are in the "NAME=value" form that DesktopApp passes to putenv. The x11 backend
        // keeps GTK on this display even when the test runs under Wayland.
        return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                "GTK_A11Y=atk", "NO_AT_BRIDGE=0", "GDK_BACKEND=x11"};
    }
    // The output of a shell command run on this desktop.
    static std::string env_of(const DesktopSession& s, const std::string& command) {
        // Despite the name, this runs `command` and returns its stdout; stderr is discarded, and a
        // failed popen gives an empty string. Only DISPLAY is set, not the bus address.
        std::string out;
        if (FILE* p = ::popen(("DISPLAY=" + s.display() + " " + command + " 2>/dev/null").c_str(), "r")) {
            char buf[512];
            while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    // This process on this desktop.
    void enter() const {
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    }

private:
    // Declared first and so destroyed last: the display number stays claimed until the bus and
    // Xvnc objects are gone.
    XDisplayClaim claim_;
    bool ok_ = false;
    std::string why_;
    std::string display_;
    std::string address_;
    std::filesystem::path dir_;
    std::unique_ptr<ProcessPeer> xvnc_;
    std::unique_ptr<ProcessPeer> bus_;
};

}  // namespace velmora::test
