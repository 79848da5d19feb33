// Remote desktops end to end: the real program on a fresh data folder, a
// device saved through the local API, the real socket.io client as the
// viewer and xrdp in front of an Xvnc desktop watched by xev.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "rdp_device.hpp"
#include "remote/rdp/frame_records.hpp"
#include "support/node_client.hpp"
#include "support/process_peer.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::test {
namespace rdp_process_test {

using nlohmann::json;
namespace verb_ns = boost::beast::http;

class RdpProcess : public ProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        if (::access("/usr/bin/xev", X_OK) != 0) GTEST_SKIP() << "xev is not installed (Debian package x11-utils)";
        fs::create_directories(root / "xrdp");
        // The caches and compression of xrdp's own defaults, as an installed server has them.
        xrdp = std::make_unique<XrdpServer>(root / "xrdp", "tls", "high",
                                            "fork=true\nbitmap_cache=true\nbitmap_compression=true\n"
                                            "bulk_compression=true\nnew_cursors=true\nallow_multimon=true\n");
        if (!xrdp->ready()) GTEST_SKIP() << "xrdp peer: " << xrdp->why_not();
        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }));
    }

    // A device with its RDP profile, saved as the interface saves it.
    // `desktop`: the size the profile fixes, when it does.
    std::string save_device(bool ignore_cert, std::optional<std::pair<int, int>> desktop = std::nullopt) {
        json row = rdp_device_body("desk", xrdp->port(), 1, ignore_cert);
        if (desktop) {
            row["config_rdp"]["desktop_width"] = desktop->first;
            row["config_rdp"]["desktop_height"] = desktop->second;
        }
        auto answer = http_call(verb_ns::verb::post, "/device/save_with_config", row.dump());
        auto body = json::parse(answer.body);
        EXPECT_EQ(body["code"], 200) << answer.body;
        return body["data"]["device"]["id"];
    }
    static json size(int w, int h) {
        return {{"dpi", 0}, {"cols", 80}, {"rows", 24}, {"pixel_width", w}, {"pixel_height", h}};
    }
    static void open(NodeClient& c, const std::string& session, const std::string& device, int w = 800, int h = 600) {
        c.emit({{"type", 80}, {"session_id", session}, {"payload", {{"data", {{"deviceId", device}, {"size", size(w, h)}}}}}});
    }
    static void send(NodeClient& c, int type, const std::string& session, json data) {
        c.emit({{"type", type}, {"session_id", session}, {"payload", {{"data", std::move(data)}}}});
    }
    // The open step `step` of `session`, once it came.
    static std::optional<json> step(NodeClient& c, const std::string& session, int step,
                                    std::chrono::milliseconds limit = 20s) {
        return c.wait(
            [&](const json& l) {
                return l.contains("msg") && l["msg"]["type"] == 84 && l["msg"]["session_id"] == session &&
                       l["msg"]["payload"]["step_type"] == step;
            },
            limit);
    }
    static std::string request_id(const json& prompt) {
        const json& d = prompt["msg"]["payload"]["data"];
        return d.contains("request_id") ? d["request_id"] : d["requestId"];
    }
    // The frames of `session`, from the `from`th line the client saw on.
    static std::vector<rdp::frames::Message> frames(NodeClient& c, const std::string& session, std::size_t from = 0) {
        std::vector<rdp::frames::Message> out;
        const auto all = c.lines();
        for (std::size_t i = from; i < all.size(); ++i) {
            const json& l = all[i];
            if (!l.contains("msg") || l["msg"]["type"] != 83 || l["msg"]["session_id"] != session) continue;
            std::vector<std::uint8_t> bytes;
            // The client shows a binary payload as a Node buffer.
            const json& payload = l["msg"]["payload"].is_object() ? l["msg"]["payload"]["data"] : l["msg"]["payload"];
            for (const auto& b : payload) bytes.push_back(std::uint8_t(b.get<int>()));
            out.push_back(rdp::frames::parse(bytes));
        }
        return out;
    }
    static std::size_t count(NodeClient& c, int type, const std::string& session) {
        std::size_t n = 0;
        for (const auto& l : c.lines())
            if (l.contains("msg") && l["msg"]["type"] == type && l["msg"]["session_id"] == session) ++n;
        return n;
    }
    // The index of the first 86 of `session` from the `from`th line on that
    // gives `w`x`h`, once it came.
    static std::optional<std::size_t> desktop_at(NodeClient& c, const std::string& session, std::size_t from, int w,
                                                 int h, std::chrono::milliseconds limit) {
        const json wanted = {{"width", w}, {"height", h}};
        std::optional<std::size_t> at;
        eventually([&] {
            const auto all = c.lines();
            for (std::size_t i = from; i < all.size(); ++i)
                if (all[i].contains("msg") && all[i]["msg"]["type"] == 86 && all[i]["msg"]["session_id"] == session &&
                    all[i]["msg"]["payload"] == wanted) {
                    at = i;
                    return true;
                }
            return false;
        }, limit);
        return at;
    }
    // Resizes `session` until its 86 of that size comes; the index of that
    // line, or none. Sent again as a page does while its window changes.
    static std::optional<std::size_t> resize_to(NodeClient& c, const std::string& session, int w, int h) {
        const std::size_t sent_at = c.lines().size();
        std::optional<std::size_t> at;
        for (int tries = 0; tries < 20 && !at; ++tries) {
            send(c, 83, session, size(w, h));
            at = desktop_at(c, session, sent_at, w, h, 1s);
        }
        return at;
    }
    bool logged(const std::string& text, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return log().find(text) != std::string::npos; }, limit);
    }

    std::unique_ptr<XrdpServer> xrdp;
    Proc* proc = nullptr;
};

TEST_F(RdpProcess, a_viewer_trusts_opens_types_acknowledges_focuses_resizes_and_closes) {
    auto device = save_device(false);
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    open(c, "s1", device);

    // The certificate prompt; bad codes are refused, trust once goes on.
    auto prompt = step(c, "s1", 221);
    ASSERT_TRUE(prompt) << log();
    const std::string id = request_id(*prompt);
    for (int bad : {11, -1}) send(c, 85, "s1", {{"request_id", id}, {"code", bad}});
    send(c, 85, "s1", {{"request_id", id}, {"code", 9}});
    EXPECT_TRUE(logged("rdp auth answer code invalid: 11"));
    EXPECT_TRUE(logged("rdp auth answer code invalid: -1"));

    auto desktop = c.wait_msg(86, "s1", 20s);
    ASSERT_TRUE(desktop) << log();
    EXPECT_EQ((*desktop)["msg"]["payload"], (json{{"width", 800}, {"height", 600}}));
    ASSERT_TRUE(step(c, "s1", 200));
    ASSERT_TRUE(c.wait_msg(80, "s1", 20s)) << log();
    ASSERT_TRUE(c.wait_msg(83, "s1", 20s)) << log();
    ASSERT_TRUE(logged("[rdp] Rdp 打开 [127.0.0.1:" + std::to_string(xrdp->port()) + "] 成功. 桌面: 800x600"));

    // The prompt is gone once answered.
    send(c, 85, "s1", {{"request_id", id}, {"code", 9}});
    EXPECT_TRUE(logged("rdp cert request not found: " + id));

    // One acknowledgement of a shown frame: the signal bars once.
    auto shown = frames(c, "s1");
    ASSERT_FALSE(shown.empty());
    send(c, 86, "s1", shown.back().stamp);
    auto bars = c.wait_msg(87, "s1");
    ASSERT_TRUE(bars);
    EXPECT_GE((*bars)["msg"]["payload"].get<int>(), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(c, 87, "s1"), 1u);

    // Keys and the pointer reach the X desktop; moves fold to the last.
    // xev prints on stdout, a line at a time into its file.
    ProcessPeer xev({"sh", "-c",
                     "exec stdbuf -oL xev -display " + xrdp->display() +
                         " -geometry 800x600+0+0 -event keyboard -event mouse > '" + (root / "xev.txt").string() + "'"});
    std::this_thread::sleep_for(1500ms);
    auto move = [](int x, int y) { return json{{"kind", "move"}, {"x", x}, {"y", y}}; };
    // A password typed as characters, ahead of the key that xev is shown.
    const std::string password = "hunter2";
    json typed = json::array();
    for (char ch : password)
        for (bool pressed : {true, false}) typed.push_back({{"kind", "unicode"}, {"code", int(ch)}, {"pressed", pressed}});
    send(c, 82, "s1", typed);
    json key = {{"kind", "scancode"}, {"code", 0x1e}, {"extended", false}, {"pressed", true}};
    send(c, 82, "s1", json::array({move(100, 100), move(200, 200), key, move(300, 300), move(401, 301)}));
    key["pressed"] = false;
    send(c, 82, "s1", json::array({key}));
    auto xev_out = [&] { return slurp(root / "xev.txt"); };
    // xev writes an event's lines one by one: wait for the key's own line.
    EXPECT_TRUE(eventually([&] { return xev_out().find("keycode 38 (keysym 0x61, a)") != std::string::npos; }))
        << xev_out();
    // Neither the characters nor the key are in any log file or on the console.
    const std::string logs = proc->output() + log();
    std::vector<std::string> secrets = {password, "char(", "key(0x1e"};
    for (char ch : password) secrets.push_back(fmt::format("0x{:04x}", int(ch)));
    for (const auto& secret : secrets) EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    EXPECT_TRUE(eventually([&] {
        auto out = xev_out();
        auto last = out.rfind("MotionNotify");
        return last != std::string::npos && out.find("root:(401,301)", last) != std::string::npos;
    })) << xev_out();

    // A focus area comes back as a kind-2 patch of it; a bad one fails.
    std::size_t before = frames(c, "s1").size();
    send(c, 87, "s1", {{"left", 8}, {"top", 16}, {"right", 72}, {"bottom", 48}});
    EXPECT_TRUE(eventually([&] {
        auto all = frames(c, "s1");
        for (std::size_t i = before; i < all.size(); ++i)
            for (const auto& r : all[i].records)
                if (r.kind == 2 && r.rect.left == 8 && r.rect.top == 16 && r.rect.right == 72 && r.rect.bottom == 48)
                    return true;
        return false;
    }));
    send(c, 87, "s1", {{"left", 80}, {"top", 16}, {"right", 72}, {"bottom", 48}});
    EXPECT_TRUE(logged("invalid rectangle coordinates: (80,16)-(72,48)"));
    send(c, 87, "s1", nullptr);

    // The desktop follows the window: xrdp resizes and reactivates.
    send(c, 83, "s1", size(1024, 768));
    EXPECT_TRUE(c.wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 86 && l["msg"]["payload"]["width"] == 1024;
    }, 20s)) << log();
    EXPECT_TRUE(logged("[rdp] Rdp 会话重激活. 桌面: 1024x768"));

    // Hidden, then shown again.
    send(c, 84, "s1", false);
    send(c, 84, "s1", true);

    send(c, 81, "s1", nullptr);
    EXPECT_TRUE(c.wait_msg(81, "s1", 10s)) << log();
    send(c, 82, "s1", json::array({key}));
    EXPECT_TRUE(logged("[rdp] rdp 会话已失效, 丢弃输入 [s1]"));
}

TEST_F(RdpProcess, bad_messages_fail_clearly_and_a_close_at_the_prompt_leaves_nothing) {
    auto device = save_device(false);
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    c.emit({{"type", 80}, {"session_id", "x"}});
    EXPECT_TRUE(logged("payload is empty"));
    send(c, 82, "", json::array());
    EXPECT_TRUE(logged("rdp input req session_id is empty"));
    open(c, "p", device);
    auto prompt = step(c, "p", 221);
    ASSERT_TRUE(prompt) << log();
    send(c, 82, "p", json::array({{{"kind", "teleport"}}}));
    EXPECT_TRUE(logged("payload invalid"));
    send(c, 81, "p", nullptr);
    EXPECT_TRUE(logged("RDP open cancelled")) << log();
    // Nothing of the session is left: the answer finds no session.
    send(c, 85, "p", {{"request_id", request_id(*prompt)}, {"code", 9}});
    EXPECT_TRUE(logged("rdp cert session not found: p"));
}

TEST_F(RdpProcess, a_disconnect_closes_its_own_sessions_only) {
    auto device = save_device(true);
    NodeClient a(18790), b(18790);
    ASSERT_TRUE(a.wait([](const json& l) { return l.contains("connected"); }));
    ASSERT_TRUE(b.wait([](const json& l) { return l.contains("connected"); }));
    open(a, "same", device);
    ASSERT_TRUE(a.wait_msg(80, "same", 20s)) << log();
    open(b, "same", device);
    ASSERT_TRUE(b.wait_msg(80, "same", 20s)) << log();
    a.command({{"close", true}});
    EXPECT_TRUE(logged("[rdp] Rdp[800x600]关闭."));
    // The other socket's session of the same id still answers.
    ASSERT_TRUE(b.wait_msg(83, "same", 20s));
    send(b, 86, "same", frames(b, "same").front().stamp);
    EXPECT_TRUE(b.wait_msg(87, "same"));
    send(b, 81, "same", nullptr);
    EXPECT_TRUE(b.wait_msg(81, "same", 10s));
}

// The viewer closes a session and reopens it at once: the reopen waits
// behind the close in the session's queue and is still the socket's
// session afterwards, so its input and its own close reach it.
TEST_F(RdpProcess, a_session_reopened_behind_its_close_closes_again) {
    auto device = save_device(true);
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    open(c, "r", device);
    ASSERT_TRUE(c.wait_msg(80, "r", 20s)) << log();
    const json open_again = {{"type", 80},
                             {"session_id", "r"},
                             {"payload", {{"data", {{"deviceId", device}, {"size", size(800, 600)}}}}}};
    c.emit_together({{{"type", 81}, {"session_id", "r"}, {"payload", {{"data", nullptr}}}}, open_again});
    ASSERT_TRUE(eventually([&] { return count(c, 80, "r") == 2; }, 20s)) << log();
    EXPECT_EQ(count(c, 81, "r"), 1u);
    json key = {{"kind", "scancode"}, {"code", 0x1e}, {"extended", false}, {"pressed", true}};
    send(c, 82, "r", json::array({key}));
    send(c, 81, "r", nullptr);
    EXPECT_TRUE(eventually([&] { return count(c, 81, "r") == 2; }, 10s)) << log();
    // The input queued before the close reached its session or was given up
    // by the close: it never finds the session gone.
    EXPECT_EQ(log().find("[rdp] rdp 会话已失效, 丢弃输入 [r]"), std::string::npos) << log();
    auto closes = [&] {
        const std::string all = log(), line = "[rdp] Rdp[800x600]关闭.";
        std::size_t n = 0;
        for (auto at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return closes() == 2; })) << log();
    EXPECT_EQ(log().find("[rdp] rdp 会话已失效, 丢弃输入 [r]"), std::string::npos);
}

// The desktop follows the window: a size asked before the desktop is open
// applies once it is; down and up again, each size comes back as its own 86,
// the frames after it are drawn at that size, and the session neither fails
// nor closes; a window dragged through many sizes ends at its last one.
TEST_F(RdpProcess, a_desktop_shrunk_and_grown_back_keeps_its_session_and_its_frames_follow) {
    auto device = save_device(true);
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    open(c, "d", device);
    // Sent once, right behind the open, as a page whose window changed at once.
    send(c, 83, "d", size(960, 720));
    ASSERT_TRUE(c.wait_msg(80, "d", 20s)) << log();
    ASSERT_TRUE(c.wait_msg(83, "d", 20s)) << log();
    EXPECT_TRUE(desktop_at(c, "d", 0, 960, 720, 20s)) << log();
    // A window on the desktop, as a user has one.
    ProcessPeer xev({"sh", "-c", "exec xev -display " + xrdp->display() + " -geometry 700x500+20+20 > /dev/null"});
    std::this_thread::sleep_for(1500ms);

    // The frame drawn last lies in the desktop of `w`x`h` asked at line `at`;
    // a whole-desktop picture says its size.
    auto frames_follow = [&](std::size_t at, int w, int h) {
        auto inside = [&](const rdp::frames::Message& m) {
            for (const auto& r : m.records)
                if (r.rect.right > w || r.rect.bottom > h) return false;
            return !m.records.empty();
        };
        EXPECT_TRUE(eventually([&] {
            auto after = frames(c, "d", at);
            return !after.empty() && inside(after.back());
        }, 10s)) << log();
        // The failure came about a second after the resize.
        std::this_thread::sleep_for(1500ms);
        auto after = frames(c, "d", at);
        ASSERT_FALSE(after.empty());
        EXPECT_TRUE(inside(after.back()));
        for (const auto& m : after)
            for (const auto& r : m.records)
                if (r.kind == 4) EXPECT_EQ(r.rect, rdp::Rect::from_size(0, 0, std::uint16_t(w), std::uint16_t(h)));
        EXPECT_EQ(count(c, 82, "d"), 0u) << log();
        EXPECT_EQ(count(c, 81, "d"), 0u) << log();
    };
    struct Case {
        int width, height;
    };
    const Case cases[] = {{1024, 768}, {800, 600}, {640, 480}, {1024, 768}, {640, 480}, {1280, 720}};
    for (const Case& k : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", k.width, k.height));
        auto at = resize_to(c, "d", k.width, k.height);
        ASSERT_TRUE(at) << log();
        frames_follow(*at, k.width, k.height);
    }

    // A window edge dragged: 30 sizes within a second, each a little larger.
    // The ones that came while the server applied another are replaced by
    // the latest: a few reactivations, and the desktop ends at the last size.
    const std::size_t drag_at = c.lines().size();
    const int sizes = 30, last_w = 800 + 10 * (sizes - 1), last_h = 600 + 6 * (sizes - 1);
    for (int i = 0; i < sizes; ++i) {
        send(c, 83, "d", size(800 + 10 * i, 600 + 6 * i));
        std::this_thread::sleep_for(33ms);
    }
    auto dragged = desktop_at(c, "d", drag_at, last_w, last_h, 30s);
    ASSERT_TRUE(dragged) << log();
    frames_follow(*dragged, last_w, last_h);
    std::vector<json> reached;
    const auto all = c.lines();
    for (std::size_t i = drag_at; i < all.size(); ++i)
        if (all[i].contains("msg") && all[i]["msg"]["type"] == 86 && all[i]["msg"]["session_id"] == "d")
            reached.push_back(all[i]["msg"]["payload"]);
    EXPECT_LE(reached.size(), 6u) << log();
    EXPECT_EQ(reached.back(), (json{{"width", last_w}, {"height", last_h}}));
    // Every update after a resize was read: none was dropped.
    EXPECT_EQ(log().find("an unreadable update was dropped"), std::string::npos) << log();
    // Still the user's desktop: a close is answered once.
    send(c, 81, "d", nullptr);
    EXPECT_TRUE(c.wait_msg(81, "d", 10s)) << log();
}

// A size the desktop cannot take is answered: an open with its failure step
// naming the size, a resize with an error the page shows while the desktop
// keeps its size and goes on.
TEST_F(RdpProcess, a_size_out_of_range_is_answered_at_the_open_and_at_a_resize) {
    auto device = save_device(true);
    auto fixed_zero = save_device(true, std::pair{0, 0});
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));

    struct Open {
        std::string session, device;
        int width, height;
        std::string text;
    };
    const Open opens[] = {
        {"o0", device, 0, 0, "rdp desktop size out of range: 0x0"},
        {"o1", device, 1, 1, "rdp desktop size out of range: 1x1"},
        {"o2", device, 65535, 65535, "rdp desktop size out of range: 65535x65535"},
        {"o3", fixed_zero, 800, 600, "rdp desktop size out of range: 0x0"},
    };
    for (const Open& o : opens) open(c, o.session, o.device, o.width, o.height);
    for (const Open& o : opens) {
        SCOPED_TRACE(o.session);
        auto failed = step(c, o.session, 300, 10s);
        ASSERT_TRUE(failed) << log();
        EXPECT_EQ((*failed)["msg"]["payload"]["data"], o.text);
        EXPECT_EQ(count(c, 80, o.session), 0u);
        // Nothing is left open: a close is answered as for any session that is not open.
        send(c, 81, o.session, nullptr);
        EXPECT_TRUE(c.wait_msg(81, o.session, 10s));
    }

    open(c, "r", device);
    ASSERT_TRUE(c.wait_msg(80, "r", 20s)) << log();
    const auto refused = "rdp desktop size out of range: ";
    struct Resize {
        int width, height;
        std::string text;
    };
    const Resize resizes[] = {
        {0, 0, "0x0"},
        {1, 1, "1x1"},
        {65535, 65535, "65535x65535"},
    };
    for (const Resize& r : resizes) {
        SCOPED_TRACE(fmt::format("{}x{}", r.width, r.height));
        const std::size_t errors = count(c, 82, "r");
        send(c, 83, "r", size(r.width, r.height));
        ASSERT_TRUE(eventually([&] { return count(c, 82, "r") == errors + 1; }, 10s)) << log();
        EXPECT_EQ(c.payloads(82, "r").back(), refused + r.text);
    }
    // The desktop kept its size and still follows a size it can take.
    EXPECT_EQ(c.payloads(86, "r"), (std::vector<json>{{{"width", 800}, {"height", 600}}}));
    EXPECT_TRUE(resize_to(c, "r", 1024, 768)) << log();
    EXPECT_EQ(count(c, 81, "r"), 0u);
    send(c, 81, "r", nullptr);
    EXPECT_TRUE(c.wait_msg(81, "r", 10s)) << log();
}

// The largest sizes the range takes, at an open and at a resize. A desktop
// beyond what H.264 codes opens at the largest size of its shape that H.264
// codes and asks for the rest through display control; a size beyond the
// area the server's display control announces is refused naming it before
// it is sent. Either way the desktop keeps its size, its frames and its session.
TEST_F(RdpProcess, a_desktop_beyond_what_the_server_takes_is_refused_and_goes_on) {
    auto device = save_device(true);
    NodeClient c(18790);
    ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
    open(c, "big", device, 1024, 768);
    ASSERT_TRUE(c.wait_msg(80, "big", 20s)) << log();
    ASSERT_TRUE(c.wait_msg(83, "big", 20s)) << log();
    // Display control is offered: a size it takes is applied.
    ASSERT_TRUE(resize_to(c, "big", 1280, 720)) << log();
    // xrdp announces 8,388,608 pixels for one monitor.
    const auto refused = "rdp desktop size beyond the server's 8388608 pixels: ";
    struct Case {
        int width, height;
        int open_width, open_height;  // where an open of it starts
    };
    const Case cases[] = {{4096, 4096, 3072, 3072}, {5120, 2880, 4096, 2304}, {8192, 4096, 4300, 2150}};
    for (const Case& k : cases) {
        SCOPED_TRACE(fmt::format("{}x{}", k.width, k.height));
        const std::string text = fmt::format("{}{}x{}", refused, k.width, k.height);
        const std::string id = fmt::format("open-{}", k.width);
        open(c, id, device, k.width, k.height);
        ASSERT_TRUE(c.wait_msg(80, id, 20s)) << log();
        EXPECT_EQ(c.payloads(86, id).front(), (json{{"width", k.open_width}, {"height", k.open_height}}));
        ASSERT_TRUE(eventually([&] { return count(c, 82, id) == 1; }, 10s)) << log();
        EXPECT_EQ(c.payloads(82, id).back(), text);
        EXPECT_TRUE(eventually([&] { return !frames(c, id).empty(); }, 10s)) << log();

        const std::size_t errors = count(c, 82, "big"), at = c.lines().size();
        send(c, 83, "big", size(k.width, k.height));
        ASSERT_TRUE(eventually([&] { return count(c, 82, "big") == errors + 1; }, 10s)) << log();
        EXPECT_EQ(c.payloads(82, "big").back(), text);
        // Still drawn at its size: a focus area comes back as a patch of it.
        send(c, 87, "big", {{"left", 8}, {"top", 16}, {"right", 72}, {"bottom", 48}});
        EXPECT_TRUE(eventually([&] {
            for (const auto& m : frames(c, "big", at))
                for (const auto& r : m.records)
                    if (r.kind == 2 && r.rect.right == 72 && r.rect.bottom == 48) return true;
            return false;
        }, 10s)) << log();
        send(c, 87, "big", nullptr);

        EXPECT_EQ(count(c, 81, id), 0u) << log();
        send(c, 81, id, nullptr);
        EXPECT_TRUE(c.wait_msg(81, id, 10s)) << log();
    }
    // Never at a size refused. The server shares one desktop between the
    // connections of its user: an open of another id may resize it meanwhile.
    for (const auto& announced : c.payloads(86, "big")) {
        for (const Case& k : cases) EXPECT_NE(announced, (json{{"width", k.width}, {"height", k.height}}));
    }
    EXPECT_EQ(log().find("Rdp 会话读取中断"), std::string::npos) << log();
    EXPECT_TRUE(resize_to(c, "big", 1024, 768)) << log();
    EXPECT_EQ(count(c, 81, "big"), 0u) << log();
    send(c, 81, "big", nullptr);
    EXPECT_TRUE(c.wait_msg(81, "big", 10s)) << log();
}

}  // namespace
}  // namespace velmora::test
