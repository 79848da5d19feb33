// The connect path against real sshd instances: steps, host-key trust, key
// pair log-in, jump routes, shared connections and the failures of bad peers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/api/ssh_open_failure.hpp"
#include "remote/ssh/client_ssh_shell.hpp"
#include "ssh_fixture.hpp"
#include "support/mute_peer.hpp"

namespace velmora::test {
namespace ssh_connect_test {

using Codes = std::vector<std::uint16_t>;

// Runs `cmd` on a channel that is already open and joins the bytes of its events until Closed
// arrives. The coroutine reads `channel` and `cmd` by reference through a temporary closure; that
// holds because run_async hands back the finished string within the same full expression.
std::string exec_on(std::shared_ptr<SshChannel> channel, const std::string& cmd) {
    return run_async([&]() -> boost::asio::awaitable<std::string> {
        co_await channel->request_exec(cmd);
        std::string out;
        for (;;) {
            auto ev = co_await channel->next();
            if (ev.kind == SshChannelEvent::Kind::Closed) break;
            out += ev.bytes;
        }
        co_return out;
    }());
}

TEST_F(SshTest, unknown_host_key_is_put_to_the_user_and_trusted_always) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd);
    auto log = std::make_shared<StepLog>();
    auto s = run_async(factory->connect(context(id), callback(log, 0, SshAuthAnswer::HostFingerprintTrustAlways), 2,
                                        SshChannelKind::Session));
    // 220 is the host-key prompt. It stands between 103 and 104 only because the key is unknown;
    // the second open below gives the same list without it.
    EXPECT_EQ(log->codes(), (Codes{100, 101, 102, 103, 220, 104, 200}));
    auto prompt = log->find(220)->data->raw();
    // Reason 1 marks a key with no stored row, so there is no previous fingerprint to show. A
    // changed key gives reason 2, as the next test checks.
    EXPECT_EQ(prompt["reason"], 1);
    EXPECT_TRUE(prompt["previous_sha256"].is_null());
    EXPECT_EQ(prompt["sha256"], sshd.host_sha256());
    EXPECT_EQ(prompt["algorithm"], "ssh-ed25519");
    EXPECT_EQ(log->find(220)->progress, 55);
    // The answer "trust always" must leave a row behind, holding the fingerprint the server really
    // presented.
    auto row = known->find_by_host_port("127.0.0.1", sshd.port());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get().sha256, sshd.host_sha256());
    // The remote shell expands `$(id -un)`, so the output names the account the log-in ended up
    // with, not the one that was asked for.
    EXPECT_EQ(exec_on(s.channel, "echo logged-in-as-$(id -un)"), "logged-in-as-" + sshd.user() + "\n");
    run_async(factory->close(s.channel_id));
    EXPECT_EQ(factory->counts().channels, 0u);
    // With the shared slot gone, the open that follows cannot ride on the old connection. It has
    // to do a whole handshake, so a missing prompt there can only come from the stored row.
    EXPECT_EQ(factory->counts().shared, 0u);
    EXPECT_EQ(factory->counts().auth_requests, 0u);

    // Now trusted: no prompt.
    auto log2 = std::make_shared<StepLog>();
    EXPECT_EQ(open_error(context(id), callback(log2)), "no error");
    EXPECT_EQ(log2->codes(), (Codes{100, 101, 102, 103, 104, 200}));
}

// The cases run in order against one server and one store of known hosts, so each must leave the
// store without a row for the next. Both ways of asking are covered: mode 0 puts the key to the
// user, mode 1 is headless and gets no answer.
TEST_F(SshTest, refused_or_changed_host_keys_end_the_open) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd);
    struct Case {
        const char* name;
        // Seeds a row for this host and port with a fingerprint the server cannot match, which
        // turns an unknown key into a changed one.
        bool stored_other;
        std::uint8_t mode;
        std::optional<SshAuthAnswer> answer;
        Codes steps;
        // The reason expected in the prompt. 0 means no prompt is expected, and the checks that
        // read step 220 are skipped.
        int reason;
    } cases[] = {
        {"user rejects an unknown key", false, 0, SshAuthAnswer::HostFingerprintReject, {100, 101, 102, 103, 220, 501}, 1},
        {"user rejects a changed key", true, 0, SshAuthAnswer::HostFingerprintReject, {100, 101, 102, 103, 220, 501}, 2},
        {"headless open never trusts an unknown key", false, 1, std::nullopt, {100, 101, 102, 103, 501}, 0},
        {"headless open never trusts a changed key", true, 1, std::nullopt, {100, 101, 102, 103, 501}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored_other) {
            run_async(known->upsert_trusted("127.0.0.1", sshd.port(), "ssh-ed25519", "SHA256:previous"));
        }
        auto log = std::make_shared<StepLog>();
        auto error = open_error(context(id), callback(log, c.mode, c.answer));
        // rfind with position 0 can match only at the start, so this is a prefix check; what
        // follows the prefix is left open.
        EXPECT_EQ(error.rfind("SSH protocol handshake failed: Host key verification failed", 0), 0u) << error;
        EXPECT_EQ(log->codes(), c.steps);
        if (c.reason) {
            auto prompt = log->find(220)->data->raw();
            EXPECT_EQ(prompt["reason"], c.reason);
            if (c.reason == 2) EXPECT_EQ(prompt["previous_sha256"], "SHA256:previous");
        }
        // A refused open must not touch the store: no row appears for an unknown key, and a seeded
        // row keeps its old fingerprint.
        auto row = known->find_by_host_port("127.0.0.1", sshd.port());
        EXPECT_EQ(row.has_value(), c.stored_other);
        if (row) EXPECT_EQ(row->get().sha256, "SHA256:previous");
        auto counts = factory->counts();
        // The counts are unsigned and small, so the sum is zero only if each of them is zero.
        EXPECT_EQ(counts.channels + counts.shared + counts.pending + counts.inboxes + counts.auth_requests, 0u);
        // Removes the seeded row. Without this the third case, which needs an unknown key, would
        // find the second case's row and test a changed key instead.
        if (c.stored_other) run(known->delete_by_id(row->get().id));
    }
}

TEST_F(SshTest, headless_shell_failure_is_reported_as_the_open_failure_document) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd);
    ClientSshShell shell(factory);
    // Stays empty if the open does not throw. Parsing an empty text then throws, so an open that
    // wrongly succeeds still fails the test.
    std::string error;
    try {
        run_async(shell.open("probe-1", context(id)));
    } catch (const std::exception& e) {
        error = e.what();
    }
    auto report = nlohmann::json::parse(error);
    EXPECT_EQ(report["device_id"], id);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["last_step"], 501);
    EXPECT_EQ(report["failure_class"], 1);
    // The report carries the whole step list as well as its last entry, and the two must agree on
    // 501.
    EXPECT_EQ(report["steps"], nlohmann::json({100, 101, 102, 103, 501}));

    // Once trusted, the shell runs commands, each on a channel of its own.
    trust(sshd);
    ClientSshShell ok(factory);
    run_async(ok.open("probe-2", context(id)));
    // A command that exits with a non-zero status is a result, not an exception: its output and
    // its code both come back.
    auto first = run_async(ok.exec("echo one; exit 3", std::chrono::seconds(10)));
    // Shows two things: the `exit 3` of the first command did not end the shell, and text written
    // to stderr lands in the same `output`.
    auto second = run_async(ok.exec("echo two >&2", std::chrono::seconds(10)));
    EXPECT_EQ(first.output, "one\n");
    EXPECT_EQ(first.exit_code, 3);
    EXPECT_EQ(second.output, "two\n");
    // The coroutine turns the exception into its text so that the message can be compared. Should
    // the exec finish without a time-out, the empty string it returns fails the comparison.
    EXPECT_EQ(run_async([&]() -> boost::asio::awaitable<std::string> {
                  try {
                      co_await ok.exec("sleep 5", std::chrono::seconds(1));
                  } catch (const std::exception& e) {
                      co_return e.what();
                  }
                  co_return "";
              }()),
              "ssh shell exec timed out after 1s");
    // The time-out closed the shell.
    EXPECT_EQ(factory->counts().channels, 0u);
    run_async(ok.close());
}

TEST_F(SshTest, bad_peers_end_the_open_with_the_stage_that_failed) {
    // A closed port, a port whose backlog is full (the connect times out), a
    // service that is not SSH, and one that drops the connection at once.
    velmora::test::ClosedPort closed_port;
    auto closed = closed_port.port();
    // A listener with backlog 0 that never accepts. Once the connections below have filled its
    // queue, the kernel leaves further connects unanswered, so they hang instead of being refused.
    int full = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(full, 0);
    socklen_t len = sizeof a;
    ::getsockname(full, reinterpret_cast<sockaddr*>(&a), &len);
    // The bind asked for port 0, so the kernel chose the port, and it is known only after
    // getsockname.
    auto full_port = ntohs(a.sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, because the connects that no longer fit in the queue would otherwise block
        // the test here. The sockets stay open until the end so that the port stays full for its
        // case.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    // Servers that answer in the wrong way.
    auto serve = [](const std::string& reply) {
        // Each call makes a server for exactly one connection, so a port returned from here can be
        // used by one case only.
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in b{};
        b.sin_family = AF_INET;
        b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&b), sizeof b);
        ::listen(s, 8);
        socklen_t l = sizeof b;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&b), &l);
        // The thread is detached and outlives this call, so it takes the socket and the reply by
        // value. It also closes the listener, which nobody else holds.
        std::thread([s, reply] {
            int c = ::accept(s, nullptr, nullptr);
            if (c >= 0) {
                // An empty reply writes nothing, which makes the peer that closes at once. The `!`
                // is there because a plain cast to void does not quiet GCC's warning about an
                // unused result.
                if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
                ::shutdown(c, SHUT_RDWR);
                ::close(c);
            }
            ::close(s);
        }).detach();
        return ntohs(b.sin_port);
    };
    auto http_port = serve("HTTP/1.0 400 Bad Request\r\n\r\n");
    auto drop_port = serve("");
    // A valid identification line followed by a hang-up: the client accepts the peer as SSH and
    // loses it during the exchange that follows.
    auto banner_port = serve("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n");

    // The library's text follows the handshake's prefix.
    const std::string handshake = "SSH protocol handshake failed: ";
    struct Case {
        const char* name;
        std::uint16_t port;
        // The last step tells the stages apart: 500 right after 101 when TCP never connected, 501
        // after 103 when TCP stood but the SSH handshake failed.
        Codes steps;
        std::string text;  // the whole error, or its start for the handshake
    } cases[] = {
        {"closed port", closed, {100, 101, 500}, "Failed to connect ssh 127.0.0.1:" + std::to_string(closed) + ": Connection refused"},
        {"connect time-out", full_port, {100, 101, 500},
         "Failed to connect ssh 127.0.0.1:" + std::to_string(full_port) + ": connection timed out (3s)"},
        {"not an SSH service", http_port, {100, 101, 102, 103, 501}, handshake},
        {"closed at once", drop_port, {100, 101, 102, 103, 501}, handshake},
        {"dropped in the middle of the handshake", banner_port, {100, 101, 102, 103, 501}, handshake},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSetup setup;
        setup.port = c.port;
        // None of these opens gets as far as a log-in, so the account does not matter.
        setup.user = "nobody";
        setup.timeout = 1;  // clamped to 3
        auto log = std::make_shared<StepLog>();
        auto error = open_error(context(device(setup)), callback(log));
        EXPECT_EQ(log->codes(), c.steps) << error;
        // Equality with the bare prefix marks the handshake cases. For them only the start is
        // fixed, and something must follow it; the connect failures are compared in full.
        if (c.text == handshake) {
            EXPECT_EQ(error.rfind(handshake, 0), 0u) << error;
            EXPECT_GT(error.size(), handshake.size()) << "the library's text is missing";
        } else {
            EXPECT_EQ(error, c.text);
        }
        auto last = log->steps.back();
        // The last step hands its listener the same text that the open throws.
        EXPECT_EQ(last.data->raw(), error);
        auto counts = factory->counts();
        EXPECT_EQ(counts.channels + counts.shared + counts.pending + counts.inboxes + counts.auth_requests, 0u);
    }
    for (int f : fillers) ::close(f);
    ::close(full);
}

// Sharing goes by device and not by kind of channel: a session and a terminal end up on the same
// connection.
TEST_F(SshTest, two_opens_share_one_connection_and_the_last_close_disconnects) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    auto log = std::make_shared<StepLog>();
    auto a = run_async(factory->connect(context(id), callback(log), 2, SshChannelKind::Session));
    auto b = run_async(factory->connect(context(id), callback(log), 2, SshChannelKind::PtyShell));
    EXPECT_EQ(a.channel->connection(), b.channel->connection());
    EXPECT_EQ(factory->count_channels_on_handle(a.channel->connection()), 2u);
    EXPECT_EQ(factory->counts().shared, 1u);
    // Taken before the closes so that the connection's state can be asked after each: still open
    // after the first, closed after the second.
    auto conn = a.channel->connection();
    run_async(factory->close(a.channel_id));
    EXPECT_FALSE(conn->is_closed());
    run_async(factory->close(b.channel_id));
    EXPECT_TRUE(conn->is_closed());
    EXPECT_EQ(factory->counts().shared, 0u);

    // Without share_session each open has its own connection.
    auto own = device_for(sshd, "own", std::nullopt, false);
    auto c = run_async(factory->connect(context(own), callback(log), 2, SshChannelKind::Session));
    auto d = run_async(factory->connect(context(own), callback(log), 2, SshChannelKind::Session));
    EXPECT_NE(c.channel->connection(), d.channel->connection());
    EXPECT_EQ(factory->counts().shared, 0u);
    run_async(factory->close(c.channel_id));
    run_async(factory->close(d.channel_id));
}

TEST_F(SshTest, a_dropped_connection_is_swept_with_its_channels_and_shared_slot) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    auto log = std::make_shared<StepLog>();
    auto a = run_async(factory->connect(context(id), callback(log), 2, SshChannelKind::Session));
    auto b = run_async(factory->connect(context(id), callback(log), 2, SshChannelKind::Session));
    // Drops the connection under both channels without a close through the factory. The clean-up
    // happens on its own some time later, hence the polling.
    a.channel->connection()->abort();
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().shared == 0; }));
    // The next open connects anew.
    auto c = run_async(factory->connect(context(id), callback(log), 2, SshChannelKind::Session));
    EXPECT_NE(c.channel->connection(), a.channel->connection());
    run_async(factory->close(c.channel_id));
}

// Terminals, a file manager and headless shells of one shared login to a
// server that accepts and never answers, each trying again as soon as its
// open failed: a failed login hands the turn to the next in line, and one
// that comes back meanwhile queues behind them, so one attempt runs at a time.
TEST_F(SshTest, askers_of_one_silent_shared_login_try_it_one_at_a_time) {
    MutePeer peer;
    DeviceSetup setup;
    setup.port = peer.port();
    setup.user = "nobody";
    setup.timeout = 3;
    auto ctx = context(device(setup));
    const SshChannelKind kinds[] = {SshChannelKind::PtyShell, SshChannelKind::Session, SshChannelKind::Sftp,
                                    SshChannelKind::PtyShell, SshChannelKind::Session};
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0}, done{0};
    std::vector<std::thread> askers;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        // `i` is copied because the loop goes on changing it. The rest is captured by reference
        // and outlives the threads, which are joined before the test ends.
        askers.emplace_back([&, i] {
            // Each asker keeps one id over all its tries, so the loop at the end can cancel
            // whichever try is running.
            const std::string open_id = "asker-" + std::to_string(i);
            while (!stop) {
                auto log = std::make_shared<StepLog>();
                try {
                    run_async(factory->connect(ctx, callback(log, 1, std::nullopt, open_id), 2, kinds[i]));
                } catch (const std::exception&) {
                    ++failed;
                }
            }
            ++done;
        });
    }
    // Three logins failed one after another: each hand-over was a chance to
    // log in twice.
    EXPECT_TRUE(eventually([&] { return peer.count("SSH-2.0") >= 3; }, std::chrono::seconds(30)));
    // Must come before the cancels, or an asker whose open was cancelled would simply start the
    // next one.
    stop = true;
    EXPECT_TRUE(eventually([&] {
        // Cancels again on each poll. An asker may have read `stop` just before it was set and
        // begin an open after the first round; a single round would miss it and leave it to its
        // time-out.
        for (std::size_t i = 0; i < std::size(kinds); ++i) factory->cancel_connect("asker-" + std::to_string(i));
        return done == static_cast<int>(std::size(kinds));
    }, std::chrono::seconds(10)));
    for (auto& t : askers) t.join();
    // The point of the test: with five askers retrying without a pause, the peer never saw two
    // connections open together.
    EXPECT_EQ(peer.most_open_at_once(), 1) << peer.count("") << " connections in all";
    EXPECT_GE(failed.load(), 3);
    auto n = factory->counts();
    EXPECT_EQ(n.channels + n.shared + n.pending + n.inboxes + n.auth_requests, 0u);
}

TEST_F(SshTest, a_device_is_reached_through_two_jump_hosts) {
    Sshd first, second, target;
    REQUIRE_SSHD(first);
    REQUIRE_SSHD(second);
    REQUIRE_SSHD(target);
    for (auto* s : {&first, &second, &target}) trust(*s);
    auto hop1 = device_for(first, "hop1");
    auto hop2 = device_for(second, "hop2", hop1);
    // Each device names the one before it as its jump host, so the route runs through `first`,
    // then `second`, to `target`.
    auto dest = device_for(target, "target", hop2);
    auto log = std::make_shared<StepLog>();
    auto s = run_async(factory->connect(context(dest), callback(log), 2, SshChannelKind::Session));
    // Target 100 and 101, then each hop's own open, then the target's handshake.
    EXPECT_EQ(log->codes(), (Codes{100, 101, 100, 101, 100, 101, 102, 103, 104, 200, 102, 103, 104, 200, 102, 103, 104, 200}));
    auto out = exec_on(s.channel, "echo via-jump; echo $SSH_CONNECTION");
    // "via-jump" and its newline are 9 characters.
    EXPECT_EQ(out.substr(0, 9), "via-jump\n");
    // SSH_CONNECTION ends with the server's port after a space, so finding the target's port there
    // shows that the target ran the command and not one of the hops.
    EXPECT_NE(out.find(" " + std::to_string(target.port())), std::string::npos) << out;
    // Counts hop1 and hop2; the connection to the target itself is not a hop.
    EXPECT_EQ(factory->counts().hops, 2u);
    run_async(factory->close(s.channel_id));
    // The last rider releases the hops.
    EXPECT_TRUE(eventually([&] { return factory->counts().channels == 0 && factory->counts().hops == 0; }));
}

TEST_F(SshTest, jump_routes_that_cannot_work_are_refused) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto self_id = device_for(sshd, "self");
    set_jump(self_id, self_id);
    auto missing = device_for(sshd, "missing", std::string("no-such-device"));
    // Two devices naming each other: the first hop opens, the second is refused.
    auto a = device_for(sshd, "a");
    auto b = device_for(sshd, "b", a);
    // `a` has to exist before `b` can name it, so the loop is closed afterwards. An open of `a`
    // then goes to `b`, which leads back to `a`, and that is the device the error names.
    set_jump(a, b);
    struct Case {
        std::string name, device, error;
    } cases[] = {
        {"own device as jump host", self_id, "Jump host chain has a cycle at device " + self_id},
        {"jump device that does not exist", missing, "Jump host device no-such-device not found"},
        {"two devices naming each other", a, "Jump host chain has a cycle at device " + a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<StepLog>();
        EXPECT_EQ(open_error(context(c.device), callback(log)), c.error);
        EXPECT_TRUE(eventually([&] {
            auto n = factory->counts();
            return n.channels + n.pending + n.inboxes + n.hops == 0;
        }));
    }
}

TEST_F(SshTest, cancelling_a_waiting_prompt_ends_the_open) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto id = device_for(sshd);
    auto log = std::make_shared<StepLog>();
    // Interactive mode with no answer: the prompt is raised and left standing, so the cancel is
    // what ends the open.
    auto cb = callback(log, 0, std::nullopt, "cancel-me");
    // Needs a thread of its own because open_error blocks this one. It waits for step 220, so that
    // the cancel meets the prompt and not an earlier stage.
    std::thread canceller([&] {
        eventually([&] { return log->find(220).has_value(); });
        factory->cancel_connect("cancel-me");
    });
    auto error = open_error(context(id), cb);
    canceller.join();
    EXPECT_EQ(error, "SSH open cancelled");
    // No 501 follows the prompt: a cancel is not logged as a failed handshake, unlike a key the
    // user rejects.
    EXPECT_EQ(log->codes(), (Codes{100, 101, 102, 103, 220}));
    auto n = factory->counts();
    EXPECT_EQ(n.channels + n.pending + n.inboxes + n.auth_requests, 0u);
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace ssh_connect_test {

TEST_F(SshTest, headless_opens_never_wait_on_a_prompt) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    // The host key must be trusted beforehand, or these headless opens would end at 501 before
    // they get to the user name and key.
    trust(sshd);
    auto key = key_pair(sshd.client_private_key());
    struct Case {
        const char* name;
        std::string user;
        std::string key_pair_id;
        // The step of the prompt that is not allowed. It appears only in the error text; the log
        // goes from 200 straight to 502.
        std::uint16_t step;
    } cases[] = {
        {"no user name", "", key, 210},
        {"no key pair", sshd.user(), "", 216},
        {"key pair that does not exist", sshd.user(), "gone", 217},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceSetup setup;
        setup.port = sshd.port();
        setup.user = c.user;
        setup.key_pair_id = c.key_pair_id;
        auto log = std::make_shared<StepLog>();
        auto started = std::chrono::steady_clock::now();
        auto error = open_error(context(device(setup)), callback(log, 1));
        // A generous bound: it only has to tell an immediate refusal from an open that sits
        // waiting for an answer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_EQ(error, "SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=" +
                             std::to_string(c.step) + ")");
        EXPECT_EQ(log->codes(), (Codes{100, 101, 102, 103, 104, 200, 502}));
        auto report = nlohmann::json::parse(format_ssh_open_failure("d", error, log->steps));
        // Class 5 stands for settings that are incomplete, apart from class 1, which the refused
        // host key gave above.
        EXPECT_EQ(report["failure_class"], 5);
        auto n = factory->counts();
        EXPECT_EQ(n.channels + n.pending + n.inboxes + n.auth_requests + n.shared, 0u);
    }
}

}  // namespace
}  // namespace velmora::test
