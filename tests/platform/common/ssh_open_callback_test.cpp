/*
 * Exercises what an SSH open uses to deal with the user while it runs, and the key that decides
 * whether two devices may share a session. A callback turns steps, banners and the closing into
 * events of a chosen type and hands them to a sink; an event type may answer with nothing, and
 * then nothing is sent. Cancelling the callback also ends a wait for a prompt's answer in
 * SshAuthInbox. The waiting tests run a coroutine on one thread while another delivers or cancels
 * after a real delay, so their limits leave room for a slow machine.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/entity/term_base.hpp"
#include "core/json/codec.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace ssh_open_callback_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A terminal-like event type: steps, and banners shown as output.
struct TermEvent {
    std::string kind;
    std::string text;
    // SshOpenCallback::make() finds these three functions by name on the event type. The sorted
    // text lets the test compare whole strings, and the empty result for a closed session means
    // that the sink is not called.
    static TermEvent on_open_step(OpenSshStep s) { return {"step", json::to_sorted_text(s)}; }
    static std::optional<TermEvent> on_auth_banner(const std::string& b) { return TermEvent{"banner", b}; }
    static std::optional<TermEvent> on_session_closed() { return std::nullopt; }
};

// The sink keeps a pointer to its Journal, so the Journal must outlive the callback; the test
// declares it first. The mutex guards events alone, so fail may be changed only while nothing is
// being emitted.
struct Journal {
    std::mutex mutex;
    std::vector<TermEvent> events;
    bool fail = false;
    SshOpenCallback::Sink<TermEvent> sink() {
        return [this](TermEvent e) -> asio::awaitable<void> {
            // Thrown inside the coroutine, so it surfaces where the sink's result is awaited and
            // not where the sink is called.
            if (fail) throw Error("socket gone");
            std::lock_guard lock(mutex);
            events.push_back(std::move(e));
            co_return;
        };
    }
};

// Returns an empty text when the operation ends without an exception, which lets a test state that
// nothing was thrown.
std::string error_of(asio::awaitable<void> op) {
    try {
        run_async(std::move(op));
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "";
}

// The body starts only when awaited, so the duration is taken by value. The timer lives in the
// coroutine and ends with it when the wait is abandoned.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(SshOpenCallback, steps_keep_their_progress_and_reach_the_sink) {
    Journal j;
    auto cb = SshOpenCallback::make<TermEvent>("open1", j.sink(), 0);
    run_async(cb.emit_open_step(200, 50));
    // Passing the current progress back lets a failure be reported without moving the bar: the
    // event repeats the 50 of the step before.
    run_async(cb.emit_open_step(502, cb.current_progress(), json::Value::parse(R"("auth failed")")));
    run_async(cb.emit_open_step(220, 55));
    // Progress may go backwards: after 55 the current value is 40, not the highest seen.
    run_async(cb.emit_open_step(104, 40));
    EXPECT_EQ(cb.current_progress(), 40.0f);
    run_async(cb.emit_auth_banner("Welcome"));
    run_async(cb.emit_session_closed());
    // Four steps and a banner; the closed session gave no event.
    ASSERT_EQ(j.events.size(), 5u);
    EXPECT_EQ(j.events[0].text, R"({"data":null,"progress":50.0,"step_type":200})");
    EXPECT_EQ(j.events[1].text, R"({"data":"auth failed","progress":50.0,"step_type":502})");
    EXPECT_EQ(j.events[4].kind, "banner");

    j.fail = true;  // a sink that fails changes nothing for the open
    // The exception from the sink is swallowed, and the progress still moves on to 100.
    EXPECT_EQ(error_of(cb.emit_open_step(300, 100)), "");
    EXPECT_EQ(cb.current_progress(), 100.0f);
}

TEST(SshOpenCallback, cancel_ends_waits_once_and_for_all) {
    Journal j;
    auto cb = SshOpenCallback::make<EventSshShellProbe>("o", [](EventSshShellProbe) -> asio::awaitable<void> { co_return; }, 1);
    bool started = false;
    // started turns true only once the body runs, not when op() is called. The body uses the
    // lambda's captures, so the lambda has to outlive the awaitable.
    auto op = [&]() -> asio::awaitable<int> {
        started = true;
        co_await sleep_for(10s);
        co_return 1;
    };
    // Before any cancel, an operation that finishes in time ends the wait normally.
    EXPECT_NO_THROW(run_async(cb.wait_until_cancelled_or(sleep_for(1ms))));

    std::thread canceller([&] {
        // Gives the main thread time to enter its wait, so that the cancel meets a wait already
        // under way. The second cancel must change nothing.
        std::this_thread::sleep_for(50ms);
        cb.cancel();
        cb.cancel();
    });
    auto t0 = std::chrono::steady_clock::now();
    try {
        run_async(cb.wait_until_cancelled_or(op()));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "SSH open cancelled");
    }
    canceller.join();
    // The operation alone would take 10 seconds, so ending in under 5 shows that the cancel cut it
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    started = false;
    // Cancelling is final: a later wait throws at once and its operation is not even begun.
    EXPECT_THROW(run_async(cb.wait_until_cancelled_or(op())), Error);
    EXPECT_FALSE(started);
    EXPECT_THROW(cb.ensure_not_cancelled(), Error);
}

TEST(SshAuthInbox, takes_only_its_own_accepted_answers) {
    auto cb = SshOpenCallback::make<EventSshShellProbe>("o", [](EventSshShellProbe) -> asio::awaitable<void> { co_return; }, 0);
    SshAuthInbox inbox;
    using A = SshAuthAnswer;
    inbox.deliver({"other", A::HostFingerprintTrustAlways});
    inbox.deliver({"r1", A::MethodSelectUpdated});  // not accepted by a password prompt
    inbox.deliver({"r1", A::PasswordUpdated});
    inbox.deliver({"r1", A::ReselectRequested});
    // Skips the answer for "other" and the MethodSelectUpdated that this prompt does not accept,
    // and takes the first one that fits.
    EXPECT_EQ(run_async(inbox.take_answer("r1", {A::PasswordUpdated}, 1s, cb)), A::PasswordUpdated);
    // PasswordUpdated is accepted here too, but the call before removed it, so the next fitting
    // answer comes out.
    EXPECT_EQ(run_async(inbox.take_answer("r1", {A::PasswordUpdated, A::ReselectRequested}, 1s, cb)),
              A::ReselectRequested);
    EXPECT_EQ(inbox.pending(), 2u);  // the other prompt's answer and the refused one stay

    // A wake-up that brings nothing for the prompt restarts its limit: the
    // answer comes after more than one limit in all, each step well within it.
    std::thread late([&] {
        // The answer for "nobody" arrives at 0.7 s and the one for r2 at about 1.4 s: too late for
        // a single limit of 1 s, but 0.7 s after the restart.
        std::this_thread::sleep_for(700ms);
        inbox.deliver({"nobody", A::PasswordUpdated});
        std::this_thread::sleep_for(700ms);
        inbox.deliver({"r2", A::HostFingerprintTrustOnce});
    });
    EXPECT_EQ(run_async(inbox.take_answer("r2", {A::HostFingerprintReject, A::HostFingerprintTrustOnce,
                                                 A::HostFingerprintTrustAlways},
                                          1s, cb, true)),
              A::HostFingerprintTrustOnce);
    late.join();

    try {
        run_async(inbox.take_answer("r3", {A::PasswordUpdated}, 30ms, cb));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "SSH authentication prompt timed out");
    }
    // This part has to come last, because cb stays cancelled and any later wait on it would fail.
    // The limit of 10 s makes sure that the cancel arrives before the timeout, whose message
    // differs.
    std::thread cancel([&] {
        std::this_thread::sleep_for(30ms);
        cb.cancel();
    });
    try {
        run_async(inbox.take_answer("r4", {A::PasswordUpdated}, 10s, cb));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "SSH open cancelled");
    }
    cancel.join();
}

TEST(SshAuthInbox, answer_codes_and_transfer_inbox) {
    // 11 is the first code past the highest valid one, which the check below shows to be 10.
    for (int code : {-1, 11}) {
        try {
            ssh_auth_answer_from_code(static_cast<std::int16_t>(code));
            ADD_FAILURE();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "ssh auth answer code invalid: " + std::to_string(code));
        }
    }
    EXPECT_STREQ(ssh_auth_answer_name(ssh_auth_answer_from_code(10)), "HostFingerprintTrustAlways");

    SftpTransferInbox inbox;
    CancelToken cancel;
    // Delivered before anybody waits: the inbox must keep the answer until it is asked for.
    inbox.deliver({"q1", 3});
    EXPECT_EQ(run_async(inbox.take_answer("q1", cancel)), 3);
    try {
        run_async(inbox.take_answer("q2", cancel, 20ms));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "sftp transfer overwrite confirm timed out: request_id=q2");
    }
}

TEST(SshSessionKey, shares_only_equal_routes) {
    auto cfg = entity::config_ssh::make_default();
    auto base = entity::get_base(cfg);
    base.username = "root";
    // base is a copy; a change to it takes effect only when written back into the config.
    entity::set_base(cfg, base);
    auto a = ssh_session_key_from_config("10.0.0.1", cfg);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->port, 22);
    base.username = "admin";
    entity::set_base(cfg, base);
    auto b = ssh_session_key_from_config("10.0.0.1", cfg);
    // From here on only the jump device differs from b, so the last comparisons show that the
    // route counts in both the equality and the hash.
    cfg.jump_device_id = "j1";
    auto c = ssh_session_key_from_config("10.0.0.1", cfg);
    EXPECT_NE(*a, *b);
    EXPECT_NE(*b, *c);
    EXPECT_NE(SshSessionKeyHash{}(*b), SshSessionKeyHash{}(*c));
    // With an unreadable base there is no key at all, so such a device shares with nobody.
    cfg.base = nlohmann::json("not a base");
    EXPECT_FALSE(ssh_session_key_from_config("10.0.0.1", cfg));
}

TEST(SshSessionKey, any_stored_credential_of_its_own_keeps_a_device_off_another_login) {
    // Builds each config from scratch with the same user, so two results differ in nothing but the
    // password.
    auto with_password = [](std::optional<std::string> password) {
        auto cfg = entity::config_ssh::make_default();
        auto base = entity::get_base(cfg);
        base.username = "root";
        base.password = std::move(password);
        entity::set_base(cfg, base);
        return cfg;
    };
    const auto first = with_password("right");
    using Change = std::function<void(entity::config_ssh::Model&)>;
    // Each entry changes one credential setting and leaves the host and user alone. If a new
    // setting can decide how a login is made, it belongs both in the key and in this list.
    const std::vector<std::pair<const char*, Change>> changes{
        {"password", [&](auto& c) { c = with_password("wrong"); }},
        {"no password", [&](auto& c) { c = with_password(std::nullopt); }},
        {"method", [](auto& c) { c.preferred_auth_method = 2; }},
        {"key pair", [](auto& c) { c.config_key_pair_id = "kp-2"; }},
        {"passphrase", [](auto& c) { c.passphrase = "other"; }},
        {"agent", [](auto& c) { c.use_ssh_agent = true; }},
        {"agent key", [](auto& c) { c.agent_key_id = "agent-2"; }},
        {"gssapi", [](auto& c) { c.use_gssapi = true; }},
        {"answers", [](auto& c) { c.keyboard_interactive_answers = nlohmann::json::array({"x"}); }},
    };
    const auto key = ssh_session_key_from_config("10.0.0.1", first);
    ASSERT_TRUE(key);
    // The credentials take part in the comparison, yet the password must not be readable in them.
    EXPECT_EQ(key->credentials.find("right"), std::string::npos) << "the key keeps no secret in the clear";
    // Made from a separate config object, so the key has to depend on the contents alone, with
    // nothing random in it.
    EXPECT_EQ(ssh_session_key_from_config("10.0.0.1", with_password("right")), key) << "equal credentials share";
    for (const auto& [what, change] : changes) {
        // A new copy each time, so that the changes do not pile up and each one is tested alone.
        auto other = first;
        change(other);
        EXPECT_NE(ssh_session_key_from_config("10.0.0.1", other), key) << what;
    }
}

}  // namespace
}  // namespace velmora::test
