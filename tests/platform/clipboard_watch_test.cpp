// The clipboard watcher on an X server of the test's own, with xclip as the
// application that copies; the self-write window through emit itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/db_fixture.hpp"
#include "core/error.hpp"
#include "platform/desktop/clipboard_service.hpp"
#include "platform/desktop/clipboard_x11.hpp"
#include "protocol/rdp/codec/image.hpp"
#include "remote/rdp/local_clipboard.hpp"
#include "support/log_capture.hpp"
#include "support/x_server.hpp"

namespace velmora::test {
namespace clipboard_watch_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What one listener received, in order.
class Received {
public:
    void operator()(const ClipboardEvent& e) {
        {
            std::lock_guard g(mutex_);
            events_.push_back(e);
        }
        cv_.notify_all();
    }
    std::vector<ClipboardEvent> events() {
        std::lock_guard g(mutex_);
        return events_;
    }
    // Waits for an event that satisfies `pred`; returns it.
    std::optional<ClipboardEvent> wait(const std::function<bool(const ClipboardEvent&)>& pred,
                                       std::chrono::milliseconds limit = 20s) {
        std::unique_lock g(mutex_);
        std::optional<ClipboardEvent> found;
        cv_.wait_for(g, limit, [&] {
            for (const auto& e : events_)
                if (pred(e)) found = e;
            return found.has_value();
        });
        return found;
    }
    // Waits until `n` events satisfy `pred`.
    bool wait_count(const std::function<bool(const ClipboardEvent&)>& pred, std::size_t n,
                    std::chrono::milliseconds limit = 20s) {
        std::unique_lock g(mutex_);
        return cv_.wait_for(g, limit, [&] {
            return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), pred)) >= n;
        });
    }
    std::size_t count(const std::function<bool(const ClipboardEvent&)>& pred) {
        std::lock_guard g(mutex_);
        return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), pred));
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ClipboardEvent> events_;
};

auto with_text(std::string text) {
    return [text = std::move(text)](const ClipboardEvent& e) { return e.snapshot && e.snapshot->text == text; };
}

class ClipboardWatch : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x.ok()) GTEST_SKIP() << x.why();
        if (const char* d = std::getenv("DISPLAY")) saved = d;
        ::setenv("DISPLAY", x.display().c_str(), 1);
    }
    void TearDown() override {
        if (service) run(service->on_exit());
        if (tasks) run(tasks->shutdown_within(5s));
        if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    ClipboardService& started() {
        tasks.emplace();
        service.emplace(*tasks);
        run(service->start());
        return *service;
    }

    // Kept past TearDown, which ends the watch thread that calls them.
    Received& listener() { return received.emplace_back(); }

    XServer x;
    std::deque<Received> received;
    std::optional<std::string> saved;
    std::optional<TaskGroup> tasks;
    std::optional<ClipboardService> service;
};

TEST_F(ClipboardWatch, CopiesReachEveryListenerAndLatestAndLaterListenersOnlyLaterOnes) {
    x.copy("before start");
    Received& first = listener();
    Received& second = listener();
    auto& watcher = service.emplace(tasks.emplace());
    auto a = watcher.subscribe(std::ref(first));
    auto b = watcher.subscribe(std::ref(second));
    run(watcher.start());
    // The contents at start are handed out at once.
    ASSERT_TRUE(first.wait(with_text("before start")));

    x.copy("copied text");
    for (auto* r : {&first, &second}) {
        auto e = r->wait(with_text("copied text"));
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->content);
        EXPECT_EQ(e->content->text, "copied text");
        EXPECT_TRUE(e->snapshot->files.empty());
        EXPECT_EQ(e->snapshot->image, std::nullopt);
        EXPECT_EQ(e->snapshot->html, "");
    }
    EXPECT_EQ(watcher.latest()->text, "copied text");
    // One snapshot, shared by every receiver.
    EXPECT_EQ(first.wait(with_text("copied text"))->snapshot, second.wait(with_text("copied text"))->snapshot);

    // The same text again is a change of its own.
    std::this_thread::sleep_for(1s);
    x.copy("copied text");
    ASSERT_TRUE(first.wait_count(with_text("copied text"), 2));

    Received& later = listener();
    auto c = watcher.subscribe(std::ref(later));
    EXPECT_EQ(watcher.latest()->text, "copied text");
    x.copy("after the third");
    ASSERT_TRUE(later.wait(with_text("after the third")));
    EXPECT_EQ(later.count(with_text("copied text")), 0u);
    EXPECT_EQ(later.count(with_text("before start")), 0u);

    // After the exit step no change arrives, and the thread ends.
    run(watcher.on_exit());
    run(tasks->shutdown_within(10s));
    EXPECT_TRUE(TaskGroup::wait_left_threads(10s));
    const auto seen = first.events().size();
    x.copy("after exit");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(first.events().size(), seen);
    EXPECT_EQ(watcher.latest()->text, "after the third");
}

TEST_F(ClipboardWatch, FilesImagesAndUnreadableContents) {
    auto& watcher = started();
    Received& got = listener();
    auto sub = watcher.subscribe(std::ref(got));

    // Another host's file and a line that is no URI are left out; escapes are decoded.
    x.copy("# comment\r\nfile:///tmp/t/a%20b.txt\r\nfile://elsewhere/x\r\nnot a uri\r\nfile:///tmp/t/c.txt\r\n",
           "text/uri-list");
    auto files = got.wait([](const ClipboardEvent& e) { return e.snapshot && !e.snapshot->files.empty(); });
    ASSERT_TRUE(files);
    EXPECT_EQ(files->snapshot->files, (std::vector<std::string>{"/tmp/t/a b.txt", "/tmp/t/c.txt"}));
    EXPECT_EQ(files->content->files, files->snapshot->files);
    EXPECT_EQ(files->snapshot->text, "");

    // A picture of 3 by 2 with its own alpha.
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 6; ++i) rgba.insert(rgba.end(), {std::uint8_t(40 * i), std::uint8_t(255 - i), 7, std::uint8_t(100 + i)});
    const auto png = rdp::png::encode_with(rgba, 3, 2, rdp::png::Compression::Default);
    x.copy(std::string(png.begin(), png.end()), "image/png");
    auto image = got.wait([](const ClipboardEvent& e) { return e.snapshot && e.snapshot->image; });
    ASSERT_TRUE(image);
    EXPECT_EQ(image->snapshot->image->width, 3u);
    EXPECT_EQ(image->snapshot->image->height, 2u);
    EXPECT_EQ(image->snapshot->image->rgba, rgba);
    EXPECT_EQ(image->snapshot->image->png, png);

    // Bytes that are no PNG, text that is no UTF-8: the fields stay empty.
    x.copy("not a picture", "image/png");
    ASSERT_TRUE(got.wait([&](const ClipboardEvent& e) {
        return e.snapshot && !e.snapshot->image && e.snapshot->files.empty() && watcher.latest() == e.snapshot;
    }));
    const auto empty = [](const ClipboardEvent& e) {
        return e.snapshot && e.snapshot->text.empty() && e.snapshot->files.empty() && !e.snapshot->image;
    };
    const auto empties = got.count(empty);
    x.copy("caf\xe9\xff");
    ASSERT_TRUE(got.wait_count(empty, empties + 1));
    x.copy("good again");
    ASSERT_TRUE(got.wait(with_text("good again")));
    EXPECT_EQ(got.count([](const ClipboardEvent& e) { return e.snapshot && e.snapshot->text.find('\xff') != std::string::npos; }),
              0u);

    // Files that cannot be read (over the size bound): no snapshot, latest unchanged.
    x.copy("file:///" + std::string(5 << 20, 'x'), "text/uri-list");
    auto none = got.wait([](const ClipboardEvent& e) { return !e.snapshot; });
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->content);
    EXPECT_EQ(watcher.latest()->text, "good again");
}

TEST_F(ClipboardWatch, ChangesInsideTheSelfWriteWindowAreDropped) {
    ClipboardService watcher;  // not started: emit alone
    Received got;
    auto sub = watcher.subscribe(std::ref(got));
    auto snap = [](std::string text) { return std::make_shared<const ClipboardSnapshot>(ClipboardSnapshot{std::move(text), "", {}, {}}); };

    watcher.emit(snap("before"));
    const auto mark = Clock::now();
    watcher.mark_self_write();
    watcher.emit(snap("own one"));
    std::this_thread::sleep_for(1s);
    watcher.emit(snap("own two"));
    const bool inside = Clock::now() - mark < 1400ms;  // a loaded machine may have slept past the window
    if (inside) {
        EXPECT_EQ(got.count(with_text("own one")) + got.count(with_text("own two")), 0u);
        EXPECT_EQ(watcher.latest()->text, "before");
    }
    std::this_thread::sleep_for(ClipboardService::kSelfWriteWindow - (Clock::now() - mark) + 100ms);
    watcher.emit(snap("user copy"));
    EXPECT_EQ(got.count(with_text("user copy")), 1u);
    EXPECT_EQ(watcher.latest()->text, "user copy");
    // No snapshot (unreadable files) reaches listeners but keeps latest.
    watcher.emit(nullptr);
    EXPECT_EQ(got.count([](const ClipboardEvent& e) { return !e.snapshot; }), 1u);
    EXPECT_EQ(watcher.latest()->text, "user copy");
}

TEST_F(ClipboardWatch, WritesAreServedByThisProcessAndAnRdpSessionsOwnWritesAreNotEchoed) {
    auto& watcher = started();
    Received& got = listener();
    auto sub = watcher.subscribe(std::ref(got));
    x.copy("local copy");
    ASSERT_TRUE(got.wait(with_text("local copy")));

    auto local = rdp::watched_local_clipboard(std::make_shared<ClipboardService>(watcher));
    ASSERT_TRUE(local->latest());
    EXPECT_EQ(local->latest()->text, "local copy");
    Received& session = listener();
    auto handle = local->subscribe([&](std::optional<rdp::clipboard_bridge::ClipboardSnapshot> s) {
        session(ClipboardEvent{std::nullopt, s ? std::make_shared<const ClipboardSnapshot>(std::move(*s)) : nullptr});
    });

    // The session's write of remote text: on the clipboard for others, not reported back.
    local->mark_self_write();
    local->access()->set_text("from the server");
    EXPECT_EQ(x.paste(), "from the server");
    EXPECT_EQ(x.paste("TARGETS").value_or("").find("UTF8_STRING") != std::string::npos, true);
    std::this_thread::sleep_for(ClipboardService::kPollInterval * 2);
    EXPECT_EQ(got.count(with_text("from the server")), 0u);

    // Files and HTML as other applications read them.
    std::this_thread::sleep_for(ClipboardService::kSelfWriteWindow);
    clipboard_x11::write_files({"/tmp/a b.txt", "/tmp/c"});
    EXPECT_EQ(x.paste("text/uri-list"), "file:///tmp/a%20b.txt\r\nfile:///tmp/c\r\n");
    auto files = got.wait([](const ClipboardEvent& e) { return e.snapshot && e.snapshot->files.size() == 2; });
    ASSERT_TRUE(files);
    EXPECT_EQ(files->snapshot->files, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c"}));
    clipboard_x11::write_html("<b>x</b>");
    EXPECT_EQ(x.paste("text/html"), "<b>x</b>");

    x.copy("user again");
    ASSERT_TRUE(got.wait(with_text("user again")));
    // The last change of the test: nothing is handed out after it.
    ASSERT_TRUE(session.wait(with_text("user again")));
    EXPECT_EQ(session.count(with_text("from the server")), 0u);
}

TEST_F(ClipboardWatch, ALostServerEndsTheWatchWithOneWarningAndFailsReadsAndWrites) {
    LogCapture log("%l %v");
    auto& watcher = started();
    Received& got = listener();
    auto sub = watcher.subscribe(std::ref(got));
    clipboard_x11::write_text("ours");
    ASSERT_TRUE(got.wait(with_text("ours")));
    EXPECT_EQ(clipboard_x11::read_text(), "ours");

    x.kill();
    const auto warned = [&] {
        std::size_t n = 0;
        for (const auto& line : log.lines()) n += line.starts_with("warning [clipboard]") ? 1 : 0;
        return n;
    };
    for (int i = 0; i < 400 && warned() == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(warned(), 1u);
    EXPECT_TRUE(TaskGroup::wait_left_threads(10s));
    EXPECT_EQ(clipboard_x11::read_text(), std::nullopt);
    EXPECT_THROW(clipboard_x11::write_text("after"), Error);
    EXPECT_EQ(watcher.latest()->text, "ours");
}

TEST(ClipboardWithoutDisplay, NoWatchNoReadsAndWritesFail) {
    std::optional<std::string> saved;
    if (const char* d = std::getenv("DISPLAY")) saved = d;
    ::unsetenv("DISPLAY");
    LogCapture log("%l %v");
    TaskGroup tasks;
    ClipboardService watcher(tasks);
    run(watcher.start());
    run(tasks.shutdown_within(10s));
    EXPECT_TRUE(TaskGroup::wait_left_threads(10s));
    std::size_t warned = 0;
    bool named = false;
    for (const auto& line : log.lines()) {
        warned += line.starts_with("warning [clipboard]") ? 1 : 0;
        named = named || line == "warning [clipboard] 剪贴板监听的读取上下文创建失败: DISPLAY is not set";
    }
    EXPECT_EQ(warned, 1u);
    EXPECT_TRUE(named) << "the warning names what is missing";
    EXPECT_EQ(watcher.latest(), nullptr);
    EXPECT_EQ(clipboard_x11::read_text(), std::nullopt);
    EXPECT_EQ(clipboard_x11::read_snapshot().value_or(ClipboardSnapshot{"x", "", {}, {}}).text, "");
    EXPECT_THROW(clipboard_x11::write_text("x"), Error);
    if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
}  // namespace velmora::test
