// A hidden viewer asks xrdp to stop sending frames and a shown one gets them
// again, while an xterm keeps the desktop changing.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/temp_dir.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/frame_counter.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace client_rdp_visibility_test {

using namespace std::chrono_literals;
using velmora::test::run_async;

// Opens a session against a real xrdp server whose desktop an xterm keeps repainting, then
// switches output off and on through the client while a FrameCounter counts what reaches the
// viewer. Frames have to be seen flowing before output is switched off, since a counter that
// stands still would otherwise prove nothing. Without an executable xterm or a ready xrdp the test
// is skipped, not failed.
TEST(ClientRdpVisibility, hidden_stops_the_frames_of_a_changing_desktop_and_shown_resumes_them) {
    if (::access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "xterm is not installed (Debian package xterm)";
    // Declared ahead of the server and the client, so both directories are destroyed after them.
    velmora::test::TempDir dir, data;
    ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
    velmora::test::XrdpServer server(dir.path(), "tls");
    if (!server.ready()) GTEST_SKIP() << "xrdp peer: " << server.why_not();
    test::Row row;
    row.port = server.port();
    auto client = ClientRdp::create();
    test::FrameCounter viewer;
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
    // The count is read before the wait begins, so a single frame after that moment is enough.
    EXPECT_TRUE(viewer.wait_beyond(viewer.frames(), 10s)) << "no frame after being shown again";
    // The streamed message is evaluated only on failure, so front() is not reached while the list
    // is empty.
    EXPECT_TRUE(viewer.errors().empty()) << viewer.errors().front();
    run_async(client->close());
    EXPECT_FALSE(client->opened());
}

}  // namespace
}  // namespace velmora::rdp
