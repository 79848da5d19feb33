// Session settings, the licence file, the answer gate and the prompts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/entity/term_base.hpp"
#include "core/json/codec.hpp"
#include "core/temp_dir.hpp"
#include "remote/rdp/auth_gate.hpp"
#include "remote/rdp/client_rdp_license.hpp"
#include "remote/rdp/client_session_factory.hpp"
#include "remote/rdp/rdp_settings.hpp"
#include "support/async.hpp"

namespace velmora::rdp {
namespace rdp_settings_test {

using velmora::test::run_async;
using velmora::test::TempDir;

// The cases name only the fields they care about, so an empty row means a 1024x768 window, depth
// 32, security 0 and user "admin". Designated initialisers must follow declaration order, so
// moving a field here breaks the cases that name it.
struct Row {
    std::optional<std::int16_t> width, height;
    std::uint16_t window_w = 1024, window_h = 768, dpi = 0;
    std::int16_t color = 32;
    std::int16_t security = 0;
    std::optional<std::string> aad;
    std::optional<std::uint64_t> timeout;
    std::optional<std::int32_t> perf;
    std::optional<std::string> user = std::string("admin");
};

// Spreads one row over the three parts a session is built from: the stored configuration, the
// viewer's window and the device. The optional fields are passed on unset, so the defaults seen in
// the tests come from RdpSettings::build and not from here.
RdpContext context_of(const Row& r) {
    auto cfg = entity::config_rdp::make_default();
    entity::ConfigTermBase base;
    base.port = 3389;
    base.username = r.user;
    base.password = "pw";
    base.connect_timeout_seconds = r.timeout;
    // The login fields live inside the model as encoded JSON, so encoding has to come after the
    // last change to base.
    cfg.base = entity::encode_term_base(base);
    cfg.desktop_width = r.width;
    cfg.desktop_height = r.height;
    cfg.color_depth = r.color;
    cfg.security = r.security;
    cfg.aad_client_id = r.aad;
    cfg.performance_flags = r.perf;
    entity::device::Model dev;
    dev.host = "10.0.0.7";
    WindowSize win;
    win.dpi = r.dpi;
    win.pixel_width = r.window_w;
    win.pixel_height = r.window_h;
    return RdpContext{Shared<entity::config_rdp::Model>(cfg), win, Shared<entity::device::Model>(dev)};
}

// Turns a throw into a comparable text. Only RdpProtocolError is caught; another exception type
// escapes and fails the test. When nothing is thrown the result is "", so comparing with a
// non-empty message also proves that the call failed.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const RdpProtocolError& e) {
        return e.message;
    }
    return "";
}

TEST(RdpSettings, desktop_size_follows_the_row_or_the_window) {
    // A non-empty error marks a row that must be refused; its w, h and follow are then
    // placeholders that nobody compares.
    struct Case {
        Row row;
        std::uint16_t w, h;
        bool follow;
        std::string error;
        std::optional<std::pair<int, int>> grow_to = std::nullopt;
    };
    // Sizes come out even: a 1365x767 window gives 1364x766. One fixed side is enough to stop
    // following the window, and the missing side is taken from it, as in 1920x700. The bounds 200
    // and 8192 are accepted, while 199 and 8193 are refused with the size as it was before
    // rounding. 4096x2304 and 3072x3072 both hold 9437184 pixels, so the first opens unchanged and
    // 4096x4096 shrinks to the second; 8192x4096 keeps its 2:1 shape at 4300x2150.
    std::vector<Case> cases = {
        {{.window_w = 1365, .window_h = 767}, 1364, 766, true, ""},
        {{.width = 1920, .window_w = 1001, .window_h = 700}, 1920, 700, false, ""},
        {{.window_w = 199, .window_h = 600}, 0, 0, false, "rdp desktop size out of range: 199x600"},
        {{.width = -5}, 0, 0, false, "invalid rdp desktop width: -5"},
        {{.height = -7}, 0, 0, false, "invalid rdp desktop height: -7"},
        {{.width = 200, .height = 8192}, 200, 8192, false, ""},
        {{.width = 8193, .height = 1000}, 0, 0, false, "rdp desktop size out of range: 8193x1000"},
        // Beyond what H.264 codes: opened at the largest size of its shape it
        // codes, the size asked kept for display control.
        {{.width = 4096, .height = 4096}, 3072, 3072, false, "", std::pair{4096, 4096}},
        {{.window_w = 8192, .window_h = 4096}, 4300, 2150, true, "", std::pair{8192, 4096}},
        {{.width = 4096, .height = 2304}, 4096, 2304, false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.error + " " + std::to_string(c.w));
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { RdpSettings::build(context_of(c.row)); }), c.error);
            // A refused row has no settings to compare, and building it again outside error_of
            // would throw out of the test.
            continue;
        }
        auto s = RdpSettings::build(context_of(c.row));
        EXPECT_EQ(s.desktop_width, c.w);
        EXPECT_EQ(s.desktop_height, c.h);
        EXPECT_EQ(s.follow_window_size, c.follow);
        EXPECT_EQ(s.grow_to.has_value(), c.grow_to.has_value());
        // EXPECT_EQ does not stop the test when only one side has a value, so both are checked
        // before they are read.
        if (s.grow_to && c.grow_to) {
            EXPECT_EQ(s.grow_to->first, c.grow_to->first);
            EXPECT_EQ(s.grow_to->second, c.grow_to->second);
        }
    }
}

TEST(RdpSettings, depth_protocols_timeout_and_flags) {
    struct Case {
        Row row;
        std::uint16_t depth;
        std::uint32_t protocols;
        std::uint64_t timeout;
        std::uint32_t perf;
    };
    // Depths 8 and 15 become 32, while 16 and 24 stay. A non-empty aad adds 0x10 to the protocols,
    // except with security 1, which asks for 0x1 alone; an unknown security of 7 gives the same
    // 0xB as 0 without an aad. A timeout of 0 is raised to 3, 500 is cut to 120, and an unset one
    // is 15. Unset performance flags become 0x6F, but an explicit 0 is kept.
    std::vector<Case> cases = {
        {{.color = 8, .security = 1, .aad = "app"}, 32, 0x1, 15, 0x6F},
        {{.color = 15, .security = 0, .aad = "app", .timeout = 0}, 32, 0x1B, 3, 0x6F},
        {{.color = 16, .security = 2, .aad = "", .timeout = 500}, 16, 0xA, 120, 0x6F},
        {{.color = 24, .security = 2, .aad = "app", .timeout = 60, .perf = 0}, 24, 0x1A, 60, 0},
        {{.security = 7}, 32, 0xB, 15, 0x6F},
    };
    for (auto& c : cases) {
        auto s = RdpSettings::build(context_of(c.row));
        EXPECT_EQ(s.color_depth, c.depth);
        EXPECT_EQ(s.requested_protocols, c.protocols);
        EXPECT_EQ(s.connect_timeout_seconds, c.timeout);
        EXPECT_EQ(s.performance_flags, c.perf);
    }
    // The session sends the user name exactly as stored, blanks included, whereas config_username
    // in the last gate test trims it.
    auto blanks = RdpSettings::build(context_of({.user = std::string("  ann  ")}));
    EXPECT_EQ(blanks.username, "  ann  ");
    EXPECT_EQ(blanks.host, "10.0.0.7");
    EXPECT_EQ(blanks.port, 3389);
    EXPECT_FALSE(blanks.aad_client_id);

    auto broken = context_of({});
    // An array is valid JSON but not an object with login fields. The build has to throw here
    // instead of going on with an empty user and a default port.
    broken.config.write()->base = nlohmann::json::array({1, 2});
    EXPECT_ANY_THROW(RdpSettings::build(broken));
}

TEST(RdpSettings, monitors_and_redirection) {
    auto m = desktop_monitors(1366, 768, 0);
    // The lines below index the first monitor, so a wrong count has to end the test here.
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].width, 1366u);
    EXPECT_EQ(m[0].desktop_scale_factor, 100u);  // 96 DPI when the viewer sent none
    EXPECT_TRUE(m[0].is_primary);
    // An odd width is rounded down to even here as well, independently of RdpSettings::build.
    EXPECT_EQ(desktop_monitors(1367, 769, 144)[0].width, 1366u);
    // The scale is the DPI as a percentage of 96: 144 / 96 gives 150.
    EXPECT_EQ(desktop_monitors(1366, 768, 144)[0].desktop_scale_factor, 150u);
    // 600 DPI would be a scale of 625 percent, which is refused rather than cut to a limit.
    EXPECT_THROW(desktop_monitors(1366, 768, 600), RdpProtocolError);

    // Both redirections are applied to this one object, so the second shows what is kept and what
    // is dropped from the first.
    auto s = RdpSettings::build(context_of({}));
    Redirection lb;
    // This redirection carries a routing token and no target, so the host must stay as it was
    // while the token, user and session id are taken over.
    lb.load_balance_info = Bytes{1, 2};
    lb.user_name = "bob";
    lb.session_id = 9;
    s.apply_redirection(lb, std::nullopt);
    EXPECT_EQ(s.host, "10.0.0.7");
    EXPECT_EQ(s.username, "bob");
    EXPECT_EQ(s.load_balance_info, (Bytes{1, 2}));
    EXPECT_EQ(s.redirected_session_id, 9u);
    Redirection moved;
    moved.target_fqdn = "rdp2.example";
    moved.password_is_encrypted = true;
    // A redirection that names a new target replaces the host, and the token of the earlier one
    // must not travel along to it. The reconnect cookie is stored with it.
    s.apply_redirection(moved, AutoReconnectCookie{});
    EXPECT_EQ(s.host, "rdp2.example");
    EXPECT_FALSE(s.load_balance_info);
    EXPECT_TRUE(s.auto_reconnect_cookie);
    // The row's default mask 0xB gains 0x4 after a redirection with an encrypted password, which
    // makes 0xF.
    EXPECT_EQ(s.requested_protocols, 0xBu | 0x4u);
}

// Sets the variable for one scope and puts the old state back, so tests in the same process do not
// see each other's folder. The environment belongs to the whole process, so threads that read it
// must have ended before the object goes.
class EnvDataDir {
public:
    explicit EnvDataDir(const std::filesystem::path& dir) {
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid after the variable changes.
        if (const char* old = std::getenv("VELMORA_DATA_DIR")) old_ = old;
        ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    }
    ~EnvDataDir() {
        // A variable that was absent is removed again rather than set to an empty text, which a
        // reader could tell apart from a missing one.
        if (old_) ::setenv("VELMORA_DATA_DIR", old_->c_str(), 1);
        else ::unsetenv("VELMORA_DATA_DIR");
    }

private:
    std::optional<std::string> old_;
};

TEST(RdpLicense, stored_bytes_load_back_under_the_client_name_digest) {
    TempDir dir;
    // Declared after the folder, so the variable is restored before the folder is deleted.
    EnvDataDir env(dir.path());
    auto path = client_rdp_license::license_path("velmora");
    // The literal pins the file name. A change in how it is derived from the client name would
    // leave licences already on disk unfound, and this line would show it.
    EXPECT_EQ(path, dir.path() / "rdp" / "licenses" / "30638fadda33e71e4cbc526bf501fc76eaee7776.cal");
    EXPECT_FALSE(client_rdp_license::load("velmora"));  // no folder yet

    client_rdp_license::store("velmora", Bytes{1, 2, 3});
    EXPECT_EQ(client_rdp_license::load("velmora"), (Bytes{1, 2, 3}));
    // A shorter licence replaces a longer one completely; bytes 2 and 3 of the first must not
    // remain behind.
    client_rdp_license::store("velmora", Bytes{9});
    EXPECT_EQ(client_rdp_license::load("velmora"), (Bytes{9}));

    // Concurrent stores leave one whole licence and no temporary file.
    std::vector<std::thread> writers;
    // Each thread stores 1000 copies of its own number, so a file mixed from two writers would
    // hold more than one value.
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([i] { client_rdp_license::store("velmora", Bytes(1000, std::uint8_t(i))); });
    for (auto& w : writers) w.join();
    auto last = client_rdp_license::load("velmora");
    ASSERT_TRUE(last);
    ASSERT_EQ(last->size(), 1000u);
    // Any of the eight licences may win, so the first byte tells which one did and the other 999
    // must match it.
    EXPECT_EQ(std::count(last->begin(), last->end(), (*last)[0]), 1000);
    for (auto& e : std::filesystem::directory_iterator(path.parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".cal.new"), std::string::npos) << e.path();
}

TEST(RdpLicense, missing_variable_and_unwritable_folder_fail_clearly) {
    TempDir dir;
    {
        // Used here only for its destructor: the test removes the variable itself, and leaving the
        // block brings back the earlier state.
        EnvDataDir env(dir.path());
        ::unsetenv("VELMORA_DATA_DIR");
        EXPECT_EQ(error_of([] { client_rdp_license::load("velmora"); }),
                  "VELMORA_DATA_DIR not set");
    }
    // A file where the folder should be.
    std::ofstream(dir.path() / "rdp") << "x";
    EnvDataDir env(dir.path());
    auto msg = error_of([] { client_rdp_license::store("velmora", Bytes{1}); });
    // Only the start is compared, since the rest of the message depends on the temporary path.
    EXPECT_EQ(msg.rfind("failed to create license directory \"", 0), 0u) << msg;
}

TEST(RdpAuthGate, answers_cancellation_and_a_second_arm) {
    // The table is shared: the gate registers waiters in it, and the test plays the viewer by
    // delivering into it.
    auto pending = std::make_shared<PendingAnswers>();
    CancelToken cancel;
    AuthGate gate(pending, cancel, nullptr);

    // An answer delivered before the wait starts is not lost.
    auto rx = gate.arm("req1");
    pending->deliver("req1", SshAuthAnswer::HostFingerprintTrustOnce);
    EXPECT_EQ(run_async(gate.wait("req1", rx)), SshAuthAnswer::HostFingerprintTrustOnce);
    EXPECT_EQ(pending->size(), 0u);

    // Another open's table never sees this open's answer.
    auto other = std::make_shared<PendingAnswers>();
    // Delivering to an id that was not armed in this very table throws instead of being ignored.
    EXPECT_EQ(error_of([&] { other->deliver("req2", SshAuthAnswer::HostFingerprintTrustAlways); }),
              "rdp cert request not found: req2");

    // A second arm of one id closes the first waiter.
    auto first = gate.arm("dup");
    // The new waiter takes over the entry. The first must end with an error, or it would stay
    // parked for good, and the answer goes to the second alone.
    auto second = gate.arm("dup");
    EXPECT_EQ(error_of([&] { run_async(gate.wait("dup", first)); }), "RDP interaction channel closed");
    pending->deliver("dup", SshAuthAnswer::PasswordUpdated);
    EXPECT_EQ(run_async(gate.wait("dup", second)), SshAuthAnswer::PasswordUpdated);

    // A waiter that went away.
    { auto gone = gate.arm("gone"); }
    EXPECT_EQ(error_of([&] { pending->deliver("gone", SshAuthAnswer::UsernameUpdated); }), "rdp cert waiter dropped");

    // Cancelling while parked removes the entry; a late answer finds nothing.
    auto rx3 = gate.arm("req3");
    std::thread canceller([&] {
        // Gives wait time to park first, so that the cancel has to wake a waiter and not just be
        // noticed on entry.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.cancel();
    });
    EXPECT_EQ(error_of([&] { run_async(gate.wait("req3", rx3)); }), "RDP open cancelled");
    canceller.join();
    EXPECT_EQ(pending->size(), 0u);
    EXPECT_EQ(error_of([&] { pending->deliver("req3", SshAuthAnswer::UsernameUpdated); }),
              "rdp cert request not found: req3");
}

TEST(RdpAuthGate, certificate_decision_and_configuration_readers) {
    struct Case {
        std::optional<std::string> alg, sha;
        bool prompt;
        std::int16_t reason;
        std::optional<std::string> previous;
    };
    // With nothing stored the reason is 1. A matching digest asks nothing, and a different one
    // gives reason 2 along with the old digest. The algorithm counts too: the same "aa" stored
    // under "ssh-ed25519" still prompts.
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt, true, 1, std::nullopt},
        {"X.509", "aa", false, 0, std::nullopt},
        {"X.509", "bb", true, 2, "bb"},
        {"ssh-ed25519", "aa", true, 2, "aa"},
    };
    for (auto& c : cases) {
        auto d = rdp_cert_prompt(c.alg, c.sha, "aa");
        EXPECT_EQ(d.prompt, c.prompt);
        // The reason has a meaning only when a prompt is due, so it is not compared for the
        // matching row.
        if (c.prompt) EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.previous_sha256, c.previous);
    }

    auto cfg = Shared<entity::config_rdp::Model>(entity::config_rdp::make_default());
    // Rewrites the login part inside the shared model, so the readers below see each new value
    // through the same cfg.
    auto set = [&](std::optional<std::string> user, std::optional<std::string> pw) {
        entity::ConfigTermBase b;
        b.port = 3389;
        b.username = user;
        b.password = pw;
        cfg.write()->base = entity::encode_term_base(b);
    };
    set("   ", "");
    // A user name of blanks counts as none, and so does an empty password.
    EXPECT_FALSE(config_username(cfg));
    EXPECT_FALSE(config_password(cfg));
    set(" ann\t", " p ");
    EXPECT_EQ(config_username(cfg), "ann");
    // Blanks around a password are part of it and survive, unlike those around the user name.
    EXPECT_EQ(config_password(cfg), " p ");
    // The reader answers "no name" for a malformed login part, where RdpSettings::build throws.
    cfg.write()->base = "not an object";
    EXPECT_FALSE(config_username(cfg));
}

// Steps in order, and an answer for each prompt given through the gate.
struct Recorder {
    // Guards steps, because a second thread polls codes() while the open is still emitting.
    std::mutex mutex;
    std::vector<OpenRdpStep> steps;
    // Must be the same table the gate under test uses, otherwise the answers never reach its
    // waiters.
    std::shared_ptr<PendingAnswers> pending = std::make_shared<PendingAnswers>();
    // An empty function, or one that returns nothing, leaves the prompt waiting; the cancellation
    // check relies on that.
    std::function<std::optional<SshAuthAnswer>(const OpenRdpStep&)> answer;

    OpenStepSink sink() {
        // The lambda keeps a pointer to the recorder, so the recorder has to outlive the factory
        // that holds the sink.
        return [this](OpenRdpStep s) -> Task<void> {
            std::optional<SshAuthAnswer> a;
            {
                // Held only for the push, so neither the answer function nor the waiter it wakes
                // runs under this lock.
                std::lock_guard g(mutex);
                steps.push_back(s);
            }
            if (answer) a = answer(s);
            // The answer arrives while the step is still being emitted. A prompt therefore has to
            // arm its id before it sends the step, or deliver finds no entry.
            if (a) pending->deliver(s.data->raw().at("request_id").get<std::string>(), *a);
            co_return;
        };
    }
    std::vector<std::uint16_t> codes() {
        std::lock_guard g(mutex);
        std::vector<std::uint16_t> out;
        for (auto& s : steps) out.push_back(s.step_type);
        return out;
    }
};

TEST(RdpPrompts, credential_prompts_take_any_answer_and_lost_steps_do_not_stop_an_open) {
    Recorder rec;
    // A reject meant for host keys is used on purpose: for credential prompts the answer is just a
    // signal to go on, and its value must not stop the open.
    rec.answer = [](const OpenRdpStep&) { return SshAuthAnswer::HostFingerprintReject; };
    CancelToken cancel;
    RdpSessionFactory f(rec.sink(), std::make_shared<AuthGate>(rec.pending, cancel, nullptr));
    run_async(f.prompt_input(210));
    run_async(f.prompt_input(212));
    run_async(f.prompt_password_retry("authentication failure: \"bad\""));
    // The step list is indexed below, so its length has to be right before going on.
    ASSERT_EQ(rec.codes(), (std::vector<std::uint16_t>{210, 212, 213}));
    auto id1 = rec.steps[0].data->raw().at("request_id").get<std::string>();
    auto id2 = rec.steps[1].data->raw().at("request_id").get<std::string>();
    EXPECT_EQ(id1.size(), 21u);
    // A repeated id would make the second prompt close the waiter of the first.
    EXPECT_NE(id1, id2);
    EXPECT_FLOAT_EQ(rec.steps[0].progress, 38.0f);
    EXPECT_EQ(rec.steps[2].data->raw().at("last_error"), "authentication failure: \"bad\"");
    EXPECT_EQ(rec.pending->size(), 0u);

    // A failed step is dropped; `fail` carries the message as a JSON string.
    std::vector<OpenRdpStep> seen;
    RdpSessionFactory g(
        [&](OpenRdpStep s) -> Task<void> {
            // Recorded before the throw, so the count below shows that both steps were attempted.
            seen.push_back(s);
            throw std::runtime_error("viewer gone");
            // Never reached, but it makes the lambda a coroutine, so the exception is raised
            // inside the task and not at the call.
            co_return;
        },
        nullptr);
    run_async(g.emit_open_step(100, 5.0f));
    auto err = run_async([&]() -> Task<std::string> {
        // The error comes back unchanged for the caller to raise, even though the sink has just
        // failed to deliver its step.
        auto e = co_await g.fail(RdpProtocolError(RdpError::Protocol, "say \"hi\""), 305, 70.0f);
        co_return e.message;
    }());
    EXPECT_EQ(err, "say \"hi\"");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].data->dump(), R"("say \"hi\"")");

    // Cancelling the open ends a credential prompt.
    Recorder quiet;
    CancelToken c2;
    RdpSessionFactory h(quiet.sink(), std::make_shared<AuthGate>(quiet.pending, c2, nullptr));
    std::thread canceller([&] {
        // Waits for the prompt's step to go out, so the cancel hits an open that has really asked.
        velmora::test::eventually([&] { return quiet.codes().size() == 1; });
        c2.cancel();
    });
    EXPECT_EQ(error_of([&] { run_async(h.prompt_input(210)); }), "RDP open cancelled");
    canceller.join();
    EXPECT_EQ(quiet.pending->size(), 0u);
}

}  // namespace
}  // namespace velmora::rdp
