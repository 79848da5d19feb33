// Opening and closing RDP sessions through the session object against real
// servers on loopback: xrdp (with Xvnc) and the shadow server with NLA.
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/model/ws/ssh_prompt.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_port.hpp"
#include "support/shadow_server.hpp"
#include "core/temp_dir.hpp"
#include "support/xrdp_server.hpp"

namespace velmora::rdp {
namespace client_rdp_test {

using namespace std::chrono_literals;
using velmora::test::run_async;
using test::context_of;
using test::Row;

// What the user saved through the local API before answering a prompt.
void save_credentials(const RdpContext& ctx, std::optional<std::string> user, std::optional<std::string> password) {
    auto row = ctx.config.write();
    entity::ConfigTermBase base = entity::get_base(*row);
    if (user) base.username = user;
    if (password) base.password = password;
    row->base = entity::encode_term_base(base);
}

// The viewer: records every event in order.
class Viewer {
public:
    OnEventRdp on_event() {
        return [this](RespEventRdp ev) { return record(this, std::move(ev)); };
    }
    std::vector<RespEventRdp> events() const {
        std::lock_guard g(mutex_);
        return events_;
    }
    // The first event with `code` from position `from` on, waiting up to `limit`.
    std::optional<std::size_t> wait(std::int16_t code, std::chrono::milliseconds limit = 10s, std::size_t from = 0) {
        std::unique_lock g(mutex_);
        std::optional<std::size_t> at;
        cv_.wait_for(g, limit, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (events_[i].code() == code) {
                    at = i;
                    return true;
                }
            return false;
        });
        return at;
    }
    std::optional<std::size_t> wait_step(std::uint16_t step, std::chrono::milliseconds limit = 10s,
                                         std::size_t from = 0) {
        std::unique_lock g(mutex_);
        std::optional<std::size_t> at;
        cv_.wait_for(g, limit, [&] {
            for (std::size_t i = from; i < events_.size(); ++i)
                if (auto* s = std::get_if<RespEventRdp::OpenStep>(&events_[i].kind); s && s->step.step_type == step) {
                    at = i;
                    return true;
                }
            return false;
        });
        return at;
    }
    OpenRdpStep step_at(std::size_t i) const {
        std::lock_guard g(mutex_);
        return std::get<RespEventRdp::OpenStep>(events_.at(i).kind).step;
    }
    std::size_t count_step(std::uint16_t step) const {
        std::lock_guard g(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_)
            if (auto* s = std::get_if<RespEventRdp::OpenStep>(&e.kind); s && s->step.step_type == step) ++n;
        return n;
    }

private:
    static Task<void> record(Viewer* v, RespEventRdp ev) {
        {
            std::lock_guard g(v->mutex_);
            v->events_.push_back(std::move(ev));
        }
        v->cv_.notify_all();
        co_return;
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RespEventRdp> events_;
};

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The open runs beside the test, which answers its prompts.
std::future<std::string> open_async(const std::shared_ptr<ClientRdp>& client, std::shared_ptr<RdpContext> ctx,
                                    Viewer& viewer) {
    return std::async(std::launch::async, [client, ctx, &viewer] {
        return error_of([&] { run_async(client->open(ctx, viewer.on_event())); });
    });
}

std::string request_id_of(const OpenRdpStep& step) { return step.data->raw().at("request_id").get<std::string>(); }

// A session object and its viewer beside xrdp with TLS.
class ClientRdpXrdp : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
        server = std::make_unique<velmora::test::XrdpServer>(dir.path(), "tls");
        if (!server->ready()) GTEST_SKIP() << "xrdp peer: " << server->why_not();
        row.port = server->port();
    }
    velmora::test::TempDir dir, data;
    std::unique_ptr<velmora::test::XrdpServer> server;
    velmora::test::LogCapture log;
    std::shared_ptr<ClientRdp> client = ClientRdp::create();
    Viewer viewer;
    Row row;
};

TEST_F(ClientRdpXrdp, opens_reports_the_desktop_streams_frames_and_closes) {
    auto ctx = context_of(row);
    run_async(client->open(ctx, viewer.on_event()));
    EXPECT_TRUE(client->opened());

    auto connect = viewer.wait_step(100, 0ms);
    auto size = viewer.wait(86, 0ms);
    auto done = viewer.wait_step(200, 0ms);
    auto opened = viewer.wait(80, 0ms);
    ASSERT_TRUE(connect && size && done && opened);
    EXPECT_LT(*connect, *size);
    EXPECT_LT(*size, *done);
    EXPECT_LT(*done, *opened);
    EXPECT_EQ(viewer.step_at(*done).progress, 100.0f);
    auto desktop = std::get<RespEventRdp::DesktopSize>(viewer.events()[*size].kind).size;
    auto session = run_async(client->current_session());
    ASSERT_TRUE(session);
    {
        std::lock_guard g(session->state->mutex);
        EXPECT_EQ(desktop.width, session->state->state.desktop_width);
        EXPECT_EQ(desktop.height, session->state->state.desktop_height);
    }
    EXPECT_EQ(log.count(fmt::format("[rdp] Rdp 打开 [127.0.0.1:{}] 成功. 桌面: {}x{}, 色深: 32", server->port(),
                                    desktop.width, desktop.height)),
              1u);

    // A second open changes nothing.
    EXPECT_EQ(error_of([&] { run_async(client->open(ctx, viewer.on_event())); }), "rdp already opened");
    EXPECT_EQ(run_async(client->current_session()), session);

    // Frames follow the open.
    auto frame = viewer.wait(83, 10s, *opened);
    if (!frame)
        if (auto err = viewer.wait(82, 0ms)) FAIL() << std::get<RespEventRdp::Error>(viewer.events()[*err].kind).text;
    ASSERT_TRUE(frame);
    session.reset();

    run_async(client->close());
    EXPECT_FALSE(client->opened());
    auto events = viewer.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().code(), 81);
    EXPECT_EQ(viewer.wait(82, 0ms, *opened), std::nullopt);
    EXPECT_EQ(log.count(fmt::format("[rdp] Rdp[{}x{}]关闭.", desktop.width, desktop.height)), 1u);
    EXPECT_TRUE(test::pipeline_threads_gone());
    EXPECT_FALSE(client->event_sender());

    // A second close only says so.
    run_async(client->close());
    EXPECT_EQ(log.count("[rdp] Rdp关闭."), 1u);
    EXPECT_EQ(viewer.events().size(), events.size());

    // The object opens again.
    run_async(client->open(ctx, viewer.on_event()));
    EXPECT_TRUE(viewer.wait(80, 5s, events.size()));
    run_async(client->close());
}

TEST_F(ClientRdpXrdp, the_server_ending_the_session_is_reported_then_closed) {
    run_async(client->open(context_of(row), viewer.on_event()));
    auto opened = viewer.wait(80, 0ms);
    ASSERT_TRUE(opened);
    server->stop();
    auto err = viewer.wait(82, 10s, *opened);
    ASSERT_TRUE(err);
    auto text = std::get<RespEventRdp::Error>(viewer.events()[*err].kind).text;
    // xrdp says goodbye on its way out; a bare TCP close is the reader tests'.
    EXPECT_TRUE(text == "server disconnected MCS connection: reason=3" || text.starts_with("failed to read data: "))
        << text;
    auto closed = viewer.wait(81, 5s, *err);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(velmora::test::eventually([&] { return !client->opened(); }));
    EXPECT_TRUE(test::pipeline_threads_gone());
    EXPECT_EQ(log.count("[rdp] Rdp 会话读取中断: " + text), 1u);
}

// Forwards between the client and xrdp until told to stall: then it reads
// and forwards nothing more, like a server that stopped reading.
class StallingProxy {
public:
    explicit StallingProxy(std::uint16_t upstream)
        : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          client_(io_), server_(io_) {
        port_ = acceptor_.local_endpoint().port();
        accept_ = std::thread([this, upstream] {
            boost::system::error_code ec;
            acceptor_.accept(client_, ec);
            if (ec) return;
            server_.connect({boost::asio::ip::make_address("127.0.0.1"), upstream}, ec);
            if (ec) return;
            up_ = std::thread([this] { pump(client_, server_); });
            down_ = std::thread([this] { pump(server_, client_); });
        });
    }
    ~StallingProxy() {
        done_ = true;
        boost::system::error_code ec;
        acceptor_.close(ec);
        client_.shutdown(boost::asio::socket_base::shutdown_both, ec);
        server_.shutdown(boost::asio::socket_base::shutdown_both, ec);
        if (accept_.joinable()) accept_.join();
        if (up_.joinable()) up_.join();
        if (down_.joinable()) down_.join();
    }
    std::uint16_t port() const { return port_; }
    void stall() { stalled_ = true; }

private:
    void pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to) {
        std::array<char, 16384> buf;
        while (!done_) {
            if (stalled_) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            boost::system::error_code ec;
            std::size_t n = from.read_some(boost::asio::buffer(buf), ec);
            if (ec) return;
            if (stalled_) continue;
            boost::asio::write(to, boost::asio::buffer(buf.data(), n), ec);
            if (ec) return;
        }
    }
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket client_, server_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stalled_{false}, done_{false};
    std::thread accept_, up_, down_;
};

TEST_F(ClientRdpXrdp, close_returns_in_time_when_the_server_stops_reading) {
    StallingProxy proxy(server->port());
    row.port = proxy.port();
    run_async(client->open(context_of(row), viewer.on_event()));
    auto opened = viewer.wait(80, 0ms);
    ASSERT_TRUE(opened);
    proxy.stall();
    std::this_thread::sleep_for(200ms);
    auto start = std::chrono::steady_clock::now();
    run_async(client->close());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 6s);  // 2 s for the threads, 2 s for the shutdown write, with room for load
    ::testing::Test::RecordProperty("close_ms",
                                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_FALSE(client->opened());
    EXPECT_TRUE(viewer.wait(81, 0ms, *opened));
    EXPECT_TRUE(test::pipeline_threads_gone());
}

// A server that accepts and does not answer: only three connections to it
// wait for a first answer at a time (a short listen queue would drop the
// others for a second); one the server ends lets the next one in.
TEST(ClientRdp, at_most_three_connections_to_one_server_wait_for_its_first_answer) {
    std::uint16_t port = 0;
    const int listener = velmora::test::bind_loopback(port);
    ASSERT_GE(listener, 0);
    ::listen(listener, 64);
    std::mutex mutex;
    std::vector<int> accepted;
    std::thread acceptor([&] {
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard g(mutex);
            accepted.push_back(fd);
        }
    });
    auto count = [&] {
        std::lock_guard g(mutex);
        return accepted.size();
    };
    Row row;
    row.port = port;
    auto ctx = context_of(row);
    std::vector<std::shared_ptr<ClientRdp>> clients;
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::vector<std::future<std::string>> opens;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(ClientRdp::create());
        viewers.push_back(std::make_unique<Viewer>());
        opens.push_back(open_async(clients.back(), ctx, *viewers.back()));
    }
    EXPECT_TRUE(velmora::test::eventually([&] { return count() == 3; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(), 3u);
    {
        std::lock_guard g(mutex);
        ::shutdown(accepted.front(), SHUT_RDWR);
    }
    EXPECT_TRUE(velmora::test::eventually([&] { return count() == 4; }, 2s));
    {
        std::lock_guard g(mutex);
        for (int fd : accepted) ::shutdown(fd, SHUT_RDWR);
    }
    // Each fails on the server's close, at once, not on the connect time-out.
    for (auto& f : opens) EXPECT_TRUE(f.get().ends_with("failed to read data: early eof"));
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    for (int fd : accepted) ::close(fd);
}

TEST(ClientRdp, a_refused_connection_leaves_nothing_running_and_the_object_reusable) {
    auto client = ClientRdp::create();
    Viewer viewer;
    Row row;
    velmora::test::ClosedPort closed;
    row.port = closed.port();
    auto ctx = context_of(row);
    for (int round = 0; round < 2; ++round) {
        std::string err = error_of([&] { run_async(client->open(ctx, viewer.on_event())); });
        EXPECT_NE(err, "");
        EXPECT_NE(err, "rdp already opened");
        EXPECT_FALSE(client->opened());
        EXPECT_FALSE(client->event_sender());
        EXPECT_FALSE(run_async(client->current_session()));
    }
    // The dispatch task was stopped before it could report anything.
    EXPECT_EQ(viewer.wait(81, 200ms), std::nullopt);
}

TEST(ClientRdp, missing_credentials_are_asked_for_until_the_row_has_them) {
    auto client = ClientRdp::create();
    Viewer viewer;
    Row row;
    velmora::test::ClosedPort closed;
    row.port = closed.port();
    row.user = "   ";  // blanks only: no user name
    row.password = std::nullopt;
    auto ctx = context_of(row);
    auto result = open_async(client, ctx, viewer);

    // An answer without a saved name asks again, with a new request id.
    auto first = viewer.wait_step(210);
    ASSERT_TRUE(first);
    const std::string id1 = request_id_of(viewer.step_at(*first));
    client->pending_answers()->deliver(id1, SshAuthAnswer::UsernameUpdated);
    auto second = viewer.wait_step(210, 10s, *first + 1);
    ASSERT_TRUE(second);
    const std::string id2 = request_id_of(viewer.step_at(*second));
    EXPECT_NE(id1, id2);
    EXPECT_EQ(viewer.step_at(*second).progress, 38.0f);
    save_credentials(*ctx, "alice", std::nullopt);
    client->pending_answers()->deliver(id2, SshAuthAnswer::UsernameUpdated);

    auto password = viewer.wait_step(212, 10s, *second);
    ASSERT_TRUE(password);
    save_credentials(*ctx, std::nullopt, "secret");
    client->pending_answers()->deliver(request_id_of(viewer.step_at(*password)), SshAuthAnswer::PasswordUpdated);
    // Then the connection is tried (and refused here).
    std::string err = result.get();
    EXPECT_NE(err, "");
    EXPECT_TRUE(viewer.wait_step(100, 0ms));
    EXPECT_FALSE(client->opened());
}

TEST(ClientRdp, cancelling_a_waiting_prompt_fails_the_open) {
    auto client = ClientRdp::create();
    Viewer viewer;
    Row row;
    velmora::test::ClosedPort closed;
    row.port = closed.port();
    row.password = std::nullopt;
    auto result = open_async(client, context_of(row), viewer);
    ASSERT_TRUE(viewer.wait_step(212));
    client->cancel().cancel();
    EXPECT_EQ(result.get(), "invalid sequence of protocol bytes: RDP open cancelled");
    EXPECT_FALSE(client->opened());
    EXPECT_EQ(viewer.count_step(100), 0u);
}

TEST(ClientRdpShadow, wrong_passwords_are_asked_again_and_each_retry_connects_afresh) {
    velmora::test::TempDir dir, data;
    ::setenv("VELMORA_DATA_DIR", data.path().c_str(), 1);
    velmora::test::ShadowServer server(dir.path(), {"/sec:nla"}, "alice", "Secret1!");
    if (!server.ready()) GTEST_SKIP() << "shadow server: " << server.why_not();
    auto client = ClientRdp::create();
    Viewer viewer;
    Row row;
    row.port = server.port();
    row.user = "alice";
    row.password = "wrong";
    row.security = 2;
    auto ctx = context_of(row);
    auto result = open_async(client, ctx, viewer);
    std::size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        auto retry = viewer.wait_step(213, 20s, from);
        ASSERT_TRUE(retry) << "retry " << i;
        OpenRdpStep step = viewer.step_at(*retry);
        EXPECT_EQ(step.progress, 38.0f);
        std::string last_error = step.data->raw().at("last_error").get<std::string>();
        EXPECT_FALSE(last_error.empty());
        EXPECT_FALSE(last_error.starts_with("authentication failure")) << last_error;
        if (i == 2) save_credentials(*ctx, std::nullopt, "Secret1!");
        client->pending_answers()->deliver(request_id_of(step), SshAuthAnswer::PasswordUpdated);
        from = *retry + 1;
    }
    EXPECT_EQ(result.get(), "");
    EXPECT_EQ(viewer.count_step(213), 3u);
    EXPECT_EQ(viewer.count_step(100), 4u);
    EXPECT_TRUE(viewer.wait(80, 0ms));
    run_async(client->close());
    EXPECT_TRUE(test::pipeline_threads_gone());
}

}  // namespace
}  // namespace velmora::rdp
