// A hidden viewer asks xrdp to stop sending frames and a shown one gets them
// again, while an xterm keeps the desktop changing.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace {

using namespace std::chrono_literals;
using velmora::test::run_async;

// Counts the frames (83) and keeps the errors (82) the viewer is sent.
class FrameCounter {
public:
    OnEventRdp on_event() {
        return [this](RespEventRdp ev) { return record(this, std::move(ev)); };
    }
    std::size_t frames() const {
        std::lock_guard g(mutex_);
        return frames_;
    }
    std::vector<std::string> errors() const {
        std::lock_guard g(mutex_);
        return errors_;
    }
    // Waits until more than `after` frames have come.
    bool wait_beyond(std::size_t after, std::chrono::milliseconds limit) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, limit, [&] { return frames_ > after; });
    }

private:
    static Task<void> record(FrameCounter* c, RespEventRdp ev) {
        {
            std::lock_guard g(c->mutex_);
            if (ev.code() == 83) ++c->frames_;
            if (auto* e = std::get_if<RespEventRdp::Error>(&ev.kind)) c->errors_.push_back(e->text);
        }
        c->cv_.notify_all();
        co_return;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::size_t frames_ = 0;
    std::vector<std::string> errors_;
};

TEST(ClientRdpVisibility, hidden_stops_the_frames_of_a_changing_desktop_and_shown_resumes_them) {
    if (::access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed (Debian package xterm)";
    velmora::test::TempDir dir, data;
    ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
    velmora::test::XrdpServer server(dir.path(), "tls");
    if (!server.ready()) GTEST_SKIP() << "xrdp peer: " << server.why_not();
    test::Row row;
    row.port = server.port();
    auto client = ClientRdp::create();
    FrameCounter viewer;
    run_async(client->open(test::context_of(row), viewer.on_event()));
    ASSERT_TRUE(client->opened());

    velmora::test::ProcessPeer xterm({"xterm", "-display", server.display(), "-geometry", "120x45+0+0", "-e", "sh",
                                      "-c", "while :; do ls -R /usr; done"},
                                     (dir.path() / "xterm.err").string());
    ASSERT_TRUE(viewer.wait_beyond(5, 15s)) << "the changing desktop sends frames";

    run_async(client->suppress_output(false));
    // What xrdp had on its way and the pipeline still held drains first.
    std::this_thread::sleep_for(1500ms);
    std::size_t hidden = viewer.frames();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(viewer.frames(), hidden) << "frames kept coming while hidden";

    run_async(client->suppress_output(true));
    EXPECT_TRUE(viewer.wait_beyond(viewer.frames(), 10s)) << "no frame after being shown again";
    EXPECT_TRUE(viewer.errors().empty()) << viewer.errors().front();
    run_async(client->close());
    EXPECT_FALSE(client->opened());
}

}  // namespace
}  // namespace velmora::rdp
