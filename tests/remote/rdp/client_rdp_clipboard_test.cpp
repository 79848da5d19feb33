// The clipboard and the shared folder of a session against xrdp with
// xrdp-chansrv: the local clipboard is a scripted watcher, the remote one
// xclip on the Xvnc display.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "support/async.hpp"
#include "support/loopback_port.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace client_rdp_clipboard_test {

using namespace std::chrono_literals;
using velmora::test::run_async;
using velmora::test::TempDir;
namespace fs = std::filesystem;

// Stands in for the clipboard watcher: the test copies, the session writes.
class ScriptedClipboard : public LocalClipboard, public clipboard_bridge::ClipboardAccess {
public:
    std::optional<clipboard_bridge::ClipboardSnapshot> latest() override {
        std::lock_guard g(mutex_);
        return snapshot_;
    }
    std::shared_ptr<void> subscribe(Listener listener) override {
        std::lock_guard g(mutex_);
        listener_ = std::move(listener);
        return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) {
            std::lock_guard g(mutex_);
            listener_ = nullptr;
        });
    }
    void mark_self_write() override { record("mark"); }
    clipboard_bridge::ClipboardAccess* access() override { return this; }
    void set_text(const std::string& text) override { record("text:" + text); }
    void set_html(const std::string& html) override { record("html:" + html); }
    void set_image(ByteView) override { record("image"); }
    void set_files(const std::vector<std::string>& paths) override {
        for (const auto& p : paths) record("file:" + p);
    }

    // The user copies: the watcher reports it to the listener, if any.
    void copy(clipboard_bridge::ClipboardSnapshot snapshot) {
        Listener listener;
        {
            std::lock_guard g(mutex_);
            snapshot_ = snapshot;
            listener = listener_;
        }
        if (listener) listener(std::move(snapshot));
    }
    bool subscribed() {
        std::lock_guard g(mutex_);
        return listener_ != nullptr;
    }
    std::vector<std::string> writes() {
        std::lock_guard g(mutex_);
        return writes_;
    }
    bool wait_for(const std::string& entry, std::chrono::milliseconds limit) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, limit, [&] { return std::find(writes_.begin(), writes_.end(), entry) != writes_.end(); });
    }

private:
    void record(std::string what) {
        {
            std::lock_guard g(mutex_);
            writes_.push_back(std::move(what));
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<clipboard_bridge::ClipboardSnapshot> snapshot_;
    Listener listener_;
    std::vector<std::string> writes_;
};

Task<void> ignore_event(RespEventRdp) { co_return; }

std::string paste(const std::string& display) {
    return velmora::test::run_capture("timeout 10 xclip -o -selection clipboard -display " + display + " 2>/dev/null");
}

std::string without_cr(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
    return s;
}

TEST(ClientRdpChannels, clipboard_both_ways_and_the_shared_folder_with_chansrv) {
    if (std::system("command -v xclip >/dev/null 2>&1") != 0) GTEST_SKIP() << "xclip is not installed";
    TempDir dir, data, share;
    ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
    velmora::test::XrdpServer server(dir.path(), "tls", "high", "", true);
    if (!server.ready()) GTEST_SKIP() << "xrdp peer: " << server.why_not();
    auto clipboard = std::make_shared<ScriptedClipboard>();
    clipboard->copy(clipboard_bridge::ClipboardSnapshot{"before the open", "", {}, std::nullopt});
    auto client = ClientRdp::create(ClientRdp::Services{nullptr, clipboard, nullptr, nullptr, nullptr});
    test::Row row;
    row.port = server.port();
    row.drive_path = share.path().string();
    run_async(client->open(test::context_of(row), ignore_event));
    EXPECT_TRUE(clipboard->subscribed());

    // What was on the local clipboard at the open is offered once the server's
    // clipboard is up.
    std::string pasted;
    for (int i = 0; i < 20 && without_cr(pasted) != "before the open"; ++i) {
        std::this_thread::sleep_for(250ms);
        pasted = paste(server.display());
    }
    EXPECT_EQ(without_cr(pasted), "before the open");

    // Remote copy: lands locally with LF line ends, marked as our own write.
    auto copied = dir.path() / "copied.txt";
    std::ofstream(copied, std::ios::binary) << "from the remote\r\nside";
    velmora::test::ProcessPeer copier({"xclip", "-quiet", "-i", "-selection", "clipboard", "-display",
                                       server.display(), copied.string()},
                                      (dir.path() / "xclip.err").string());
    ASSERT_TRUE(clipboard->wait_for("text:from the remote\nside", 10s));
    auto writes = clipboard->writes();
    auto text_at = std::find(writes.begin(), writes.end(), "text:from the remote\nside");
    EXPECT_NE(std::find(writes.begin(), text_at, "mark"), text_at) << "no self-write mark before the write";

    // Local copy after the open: reaches the remote clipboard.
    clipboard->copy(clipboard_bridge::ClipboardSnapshot{"local\ntext", "", {}, std::nullopt});
    pasted.clear();
    for (int i = 0; i < 20 && without_cr(pasted) != "local\ntext"; ++i) {
        std::this_thread::sleep_for(250ms);
        pasted = paste(server.display());
    }
    EXPECT_EQ(without_cr(pasted), "local\ntext");

    // The shared folder, when chansrv can mount it (FUSE).
    fs::path drives = dir.path() / "thinclient_drives";
    auto fuse_mounted = [&] {
        std::ifstream mounts("/proc/mounts");
        std::string line;
        while (std::getline(mounts, line))
            if (line.find(drives.string()) != std::string::npos) return true;
        return false;
    };
    bool mounted = velmora::test::eventually(fuse_mounted, 3s);
    if (mounted) {
        fs::path mount;
        ASSERT_TRUE(velmora::test::eventually(
            [&] {
                std::error_code ec;
                for (auto& e : fs::directory_iterator(drives, ec))
                    if (e.is_directory()) mount = e.path();
                return !mount.empty();
            },
            5s));
        std::ofstream(mount / "written.txt") << "over the drive";
        EXPECT_TRUE(velmora::test::eventually([&] { return fs::exists(share.path() / "written.txt"); }, 5s));
        std::ifstream back(mount / "written.txt");
        std::string text((std::istreambuf_iterator<char>(back)), {});
        EXPECT_EQ(text, "over the drive");
    } else {
        ::testing::Test::RecordProperty("drive", "chansrv did not mount the shared folder");
    }

    run_async(client->close());
    EXPECT_FALSE(clipboard->subscribed());
    // After close a local change reaches nobody.
    clipboard->copy(clipboard_bridge::ClipboardSnapshot{"after close", "", {}, std::nullopt});
}

}  // namespace
}  // namespace velmora::rdp
