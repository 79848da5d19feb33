// An X server of the test's own (Xvnc on a claimed display) and xclip as the
// other application on it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/x_display.hpp"

namespace velmora::test {

class XServer {
public:
    XServer() : claim_(70) {
        if (std::system("command -v Xvnc >/dev/null && command -v xclip >/dev/null") != 0) {
            why_ = "Xvnc or xclip is not installed";
            return;
        }
        if (claim_.number() == 0) {
            why_ = "no free X display number";
            return;
        }
        display_ = ":" + std::to_string(claim_.number());
        dir_ = std::filesystem::temp_directory_path() /
               ("velmora-x-" + std::to_string(::getpid()) + "-" + std::to_string(claim_.number()));
        std::filesystem::create_directories(dir_);
        start();
    }
    ~XServer() {
        kill();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    const std::string& display() const { return display_; }
    const std::filesystem::path& dir() const { return dir_; }
    // The server goes away (its clients see the connection end).
    void kill() {
        if (xvnc_) xvnc_->stop();
    }
    // A new server on the same display, after the old one went away.
    bool restart() {
        kill();
        std::error_code ec;
        std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(claim_.number()), ec);
        std::filesystem::remove("/tmp/.X" + std::to_string(claim_.number()) + "-lock", ec);
        ok_ = false;
        start();
        return ok_;
    }

    // Another application copies `bytes` as `target`; it owns the clipboard
    // until the next copy. Returns once it serves them: xclip takes the
    // clipboard from a child it leaves behind, which may come late.
    void copy(const std::string& bytes, const std::string& target = "UTF8_STRING") {
        const auto file = dir_ / ("copy-" + std::to_string(++copies_));
        std::ofstream(file, std::ios::binary) << bytes;
        run("xclip -selection clipboard -i -t '" + target + "' " + file.string());
        served(bytes, target);
    }
    // What another application pastes; nothing when xclip fails.
    std::optional<std::string> paste(const std::string& target = "UTF8_STRING") const {
        std::string out;
        FILE* p = ::popen(("DISPLAY=" + display_ + " timeout 10 xclip -selection clipboard -o -t '" + target + "' 2>/dev/null")
                              .c_str(),
                          "r");
        if (!p) return std::nullopt;
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        if (::pclose(p) != 0) return std::nullopt;
        return out;
    }

private:
    void start() {
        xvnc_ = std::make_unique<ProcessPeer>(
            std::vector<std::string>{"Xvnc", display_, "-localhost", "-SecurityTypes", "None", "-rfbport",
                                     std::to_string(free_port()), "-geometry", "320x240", "-depth", "24"},
            (dir_ / "xvnc.log").string());
        const auto socket = "/tmp/.X11-unix/X" + std::to_string(claim_.number());
        for (int i = 0; i < 600 && !std::filesystem::exists(socket); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The socket exists a moment before the server answers.
        for (int i = 0; i < 200 && !ok_; ++i) {
            ok_ = probe();
            if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!ok_) why_ = "Xvnc did not start";
        // The probe's copy must not take the clipboard during a test.
        if (ok_) served("", "UTF8_STRING");
    }
    void served(const std::string& bytes, const std::string& target) const {
        for (int i = 0; i < 200 && paste(target) != bytes; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool probe() const {
        return std::system(("DISPLAY=" + display_ + " timeout 10 xclip -selection clipboard -i /dev/null 2>/dev/null").c_str()) == 0;
    }
    void run(const std::string& command) const {
        [[maybe_unused]] int rc = std::system(("DISPLAY=" + display_ + " " + command + " >/dev/null 2>&1").c_str());
    }

    XDisplayClaim claim_;
    bool ok_ = false;
    std::string why_;
    std::string display_;
    std::filesystem::path dir_;
    std::unique_ptr<ProcessPeer> xvnc_;
    int copies_ = 0;
};

}  // namespace velmora::test
