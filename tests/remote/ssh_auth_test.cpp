// User authentication against real peers: the scripted asyncssh server for
// passwords, keyboard-interactive rounds and partial success; sshd for key
// pairs, passphrases, certificates and RSA hashes; ssh-agent for the agent.
#include <gtest/gtest.h>

#include <set>

#include "core/base64_util.hpp"

#include "remote/ssh/auth/ssh_agent_client.hpp"
#include "ssh_auth_fixture.hpp"

namespace velmora::test {
namespace ssh_auth_test {

using Codes = std::vector<std::uint16_t>;
using nlohmann::json;

json data_of(const StepLog& log, std::uint16_t code, int nth = 0) {
    auto& l = const_cast<StepLog&>(log);
    std::lock_guard g(l.mutex);
    for (auto& s : l.steps) {
        if (s.step_type == code && nth-- == 0) return s.data ? s.data->raw() : json();
    }
    return json();
}

const json kRounds = json::array({
    {{"name", ""}, {"instruction", ""}, {"prompts", json::array()}, {"answers", json::array()}},
    {{"name", "Second factor"},
     {"instruction", "Type both"},
     {"prompts", json::array({json::array({"Code: ", false}), json::array({"Word: ", true})})},
     {"answers", json::array({" 42 ", ""})}},
});

TEST_F(SshAuthTest, the_user_chooses_the_method_and_can_choose_again) {
    AuthPeer peer({{"user", "alice"}, {"stages", json::parse(R"([["password","keyboard-interactive"]])")}, {"password", "pw"},
                   {"rounds", kRounds}});
    REQUIRE_PEER(peer);
    int selects = 0;
    auto result = open(auth_device(peer.port(), "alice"), [&](const OpenSshStep& s, entity::config_ssh::Model& m) {
        switch (s.step_type) {
            case 222: m.preferred_auth_method = ++selects == 1 ? 1 : 3; return std::optional(SshAuthAnswer::MethodSelectUpdated);
            case 212: return std::optional(SshAuthAnswer::ReselectRequested);
            case 218: m.keyboard_interactive_answers = json::array({" 42 ", ""}); return std::optional(SshAuthAnswer::KeyboardInteractiveUpdated);
            default: return std::optional<SshAuthAnswer>();
        }
    });
    EXPECT_TRUE(result.ok()) << result.error;
    // The empty first round passed without a prompt; answers went as typed.
    EXPECT_EQ(result.prompts(), (Codes{222, 212, 222, 218}));
    auto select = data_of(*result.log, 222);
    EXPECT_EQ(select["methods"], json::array({3, 1}));
    EXPECT_TRUE(select["default"].is_null());
    EXPECT_EQ(select.size(), 3u);
    auto questions = data_of(*result.log, 218);
    EXPECT_EQ(questions["name"], "Second factor");
    EXPECT_EQ(questions["instruction"], "Type both");
    EXPECT_EQ(questions["questions"], json::parse(R"([{"echo":false,"text":"Code: "},{"echo":true,"text":"Word: "}])"));
    EXPECT_EQ(data_of(*result.log, 212).size(), 1u);  // only the request id
    EXPECT_GE(result.log->find(222)->progress, 68.0f);
    EXPECT_NE(peer.log().find("AUTH keyboard-interactive True"), std::string::npos);
}

TEST_F(SshAuthTest, a_refused_password_is_asked_again_with_the_servers_reason) {
    AuthPeer peer({{"user", "alice"}, {"stages", json::parse(R"([["password"]])")}, {"password", "pw"}});
    REQUIRE_PEER(peer);
    auto wrong = [](entity::config_ssh::Model& m) { set_password(m, "wrong"); };
    struct Case {
        const char* name;
        std::optional<std::string> retyped;
        std::string error;
    } cases[] = {
        {"a new password is trimmed and sent", "  pw \t", "no error"},
        {"a blank answer ends the open", "   ", "Password is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = auth_device(peer.port(), "alice", wrong);
        auto result = open(id, [&](const OpenSshStep& s, entity::config_ssh::Model& m) {
            if (s.step_type != 213) return std::optional<SshAuthAnswer>();
            set_password(m, c.retyped);
            return std::optional(SshAuthAnswer::PasswordUpdated);
        });
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.prompts(), (Codes{213}));
        EXPECT_EQ(data_of(*result.log, 213)["last_error"], "Password rejected by server");
    }
    // Nobody can retype on a headless open.
    trust_peer(peer);
    auto headless = open(auth_device(peer.port(), "alice", wrong), {}, 1);
    EXPECT_EQ(headless.error,
              "SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=213)");
}

TEST_F(SshAuthTest, partial_success_reopens_the_method_list) {
    Sshd keys;  // only for a throw-away key pair
    REQUIRE_SSHD(keys);
    auto pub = sshd_read_file(keys.dir() / "client_ed25519.pub");
    struct Case {
        const char* name;
        json stages;
        std::int8_t preferred;
        std::string error;
        Codes prompts;
    } cases[] = {
        {"password, then keyboard-interactive", json::parse(R"([["password","keyboard-interactive"],["keyboard-interactive"]])"),
         1, "no error", {218}},
        {"public key, then password", json::parse(R"([["publickey","password"],["password"]])"), 2, "no error", {}},
        // The second factor is named only after the first one passed: it
        // joins the order and is tried.
        {"second method named only after the partial success", json::parse(R"([["password"],["keyboard-interactive"]])"), 1,
         "no error", {218}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AuthPeer peer({{"user", "alice"}, {"stages", c.stages}, {"password", "pw"}, {"rounds", kRounds},
                       {"public_key", pub}});
        REQUIRE_PEER(peer);
        auto key = key_pair(keys.client_private_key());
        auto id = auth_device(peer.port(), "alice", [&](entity::config_ssh::Model& m) {
            set_password(m, "pw");
            m.config_key_pair_id = key;
            m.preferred_auth_method = c.preferred;
        });
        auto result = open(id, [](const OpenSshStep& s, entity::config_ssh::Model& m) {
            if (s.step_type != 218) return std::optional<SshAuthAnswer>();
            m.keyboard_interactive_answers = json::array({" 42 ", ""});
            return std::optional(SshAuthAnswer::KeyboardInteractiveUpdated);
        });
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.prompts(), c.prompts);
    }
}

TEST_F(SshAuthTest, keyboard_interactive_left_for_another_choice_starts_anew_when_chosen_again) {
    const json rounds = json::array({{{"name", "Token"},
                                      {"instruction", ""},
                                      {"prompts", json::array({json::array({"Code: ", false})})},
                                      {"answers", json::array({"42"})}}});
    AuthPeer peer({{"user", "alice"}, {"stages", json::parse(R"([["keyboard-interactive","password"]])")},
                   {"password", "pw"}, {"rounds", rounds}});
    REQUIRE_PEER(peer);
    int questions = 0;
    auto result = open(auth_device(peer.port(), "alice"), [&](const OpenSshStep& s, entity::config_ssh::Model& m) {
        switch (s.step_type) {
            case 222: m.preferred_auth_method = 3; return std::optional(SshAuthAnswer::MethodSelectUpdated);
            case 218:
                if (++questions == 1) return std::optional(SshAuthAnswer::ReselectRequested);
                m.keyboard_interactive_answers = json::array({"42"});
                return std::optional(SshAuthAnswer::KeyboardInteractiveUpdated);
            default:
                // A password prompt means the second attempt went astray: a
                // blank answer ends the open.
                set_password(m, std::nullopt);
                return std::optional(SshAuthAnswer::PasswordUpdated);
        }
    });
    EXPECT_TRUE(result.ok()) << result.error;
    // The second attempt asked the server's question again and its answer passed.
    EXPECT_EQ(result.prompts(), (Codes{222, 218, 222, 218}));
    EXPECT_EQ(data_of(*result.log, 218, 1)["questions"], data_of(*result.log, 218, 0)["questions"]);
    EXPECT_NE(peer.log().find("AUTH keyboard-interactive True"), std::string::npos) << peer.log();
}

TEST_F(SshAuthTest, keyboard_interactive_answers_that_do_not_fit_end_the_open) {
    AuthPeer peer({{"user", "alice"}, {"stages", json::parse(R"([["keyboard-interactive"]])")}, {"rounds", kRounds}});
    REQUIRE_PEER(peer);
    struct Case {
        const char* name;
        std::optional<json> answers;
        std::string error;
    } cases[] = {
        {"no stored answers", std::nullopt, "Keyboard-interactive answers missing"},
        {"one answer for two questions", json::array({" 42 "}), "Keyboard-interactive answer count mismatch"},
        {"answers the server refuses", json::array({"42", ""}), "Keyboard-interactive authentication rejected by server"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = open(auth_device(peer.port(), "alice"), [&](const OpenSshStep& s, entity::config_ssh::Model& m) {
            m.keyboard_interactive_answers = c.answers;
            return std::optional(SshAuthAnswer::KeyboardInteractiveUpdated);
        });
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.prompts(), (Codes{218}));
    }
}

TEST_F(SshAuthTest, headless_opens_use_stored_credentials_in_the_fixed_order) {
    AuthPeer peer({{"user", "alice"}, {"stages", json::parse(R"([["password","keyboard-interactive"]])")}, {"password", "pw"},
                   {"rounds", kRounds}});
    REQUIRE_PEER(peer);
    trust_peer(peer);
    auto with_password = [](entity::config_ssh::Model& m) { set_password(m, "pw"); };
    auto result = open(auth_device(peer.port(), "alice", with_password), {}, 1);
    EXPECT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.prompts(), Codes{});
    auto nothing = open(auth_device(peer.port(), "alice"), {}, 1);
    EXPECT_EQ(nothing.error, "SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=222)");
}

// ---------------------------------------------------------------------------
// Key pairs

TEST_F(SshAuthTest, key_pair_prompts_appear_when_the_pair_cannot_be_used) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    ASSERT_TRUE(make_key(sshd.dir() / "locked", "right horse"));
    ASSERT_TRUE(make_key(sshd.dir() / "stranger"));
    std::system(("cat '" + (sshd.dir() / "locked.pub").string() + "' >> '" + (sshd.dir() / "authorized_keys").string() + "'").c_str());
    auto good = key_pair(sshd.client_private_key());
    auto locked = key_pair(sshd_read_file(sshd.dir() / "locked"));
    auto stranger = key_pair(sshd_read_file(sshd.dir() / "stranger"));
    auto empty = key_pair("   ");
    auto corrupt = key_pair("-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----\n");

    struct Case {
        const char* name;
        std::string key_pair_id;
        std::optional<std::string> passphrase;
        std::function<std::optional<SshAuthAnswer>(const OpenSshStep&, entity::config_ssh::Model&)> user;
        Codes prompts;
        std::string error;
    } cases[] = {
        {"no key pair: chosen at 216", "", {},
         [&](const OpenSshStep&, entity::config_ssh::Model& m) { m.config_key_pair_id = " " + good + " "; return std::optional(SshAuthAnswer::KeyPairUpdated); },
         {216}, "no error"},
        {"encrypted key opens with the passphrase given at 215", locked, {},
         [&](const OpenSshStep&, entity::config_ssh::Model& m) { m.passphrase = " right horse "; return std::optional(SshAuthAnswer::PassphraseUpdated); },
         {215}, "no error"},
        {"wrong passphrase asks again", locked, "wrong horse",
         [&](const OpenSshStep&, entity::config_ssh::Model& m) { m.passphrase = "right horse"; return std::optional(SshAuthAnswer::PassphraseUpdated); },
         {215}, "no error"},
        {"blank passphrase answer", locked, {},
         [&](const OpenSshStep&, entity::config_ssh::Model& m) { m.passphrase = "  "; return std::optional(SshAuthAnswer::PassphraseUpdated); },
         {215}, "Passphrase is empty"},
        {"refused key: another pair at 217", stranger, {},
         [&](const OpenSshStep&, entity::config_ssh::Model& m) { m.config_key_pair_id = good; return std::optional(SshAuthAnswer::KeyPairUpdated); },
         {217}, "no error"},
        {"missing pair: 217", "gone", {},
         [&](const OpenSshStep&, entity::config_ssh::Model& m) { m.config_key_pair_id = good; return std::optional(SshAuthAnswer::KeyPairUpdated); },
         {217}, "no error"},
        {"empty private key is a rejection", empty, {}, {}, {}, "Private key is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto id = auth_device(sshd.port(), sshd.user(), [&](entity::config_ssh::Model& m) {
            m.config_key_pair_id = c.key_pair_id;
            m.passphrase = c.passphrase;
        });
        auto result = open(id, c.user);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.prompts(), c.prompts);
    }
    trust(sshd);
    // A corrupt key on a headless open fails at its passphrase prompt.
    auto headless = open(auth_device(sshd.port(), sshd.user(), [&](auto& m) { m.config_key_pair_id = corrupt; }), {}, 1);
    EXPECT_EQ(headless.error, "SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=215)");
}

TEST_F(SshAuthTest, retry_prompts_carry_the_reason_and_progress_rises) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    ASSERT_TRUE(make_key(sshd.dir() / "stranger"));
    auto stranger = key_pair(sshd_read_file(sshd.dir() / "stranger"));
    auto corrupt = key_pair("not a key at all");
    auto good = key_pair(sshd.client_private_key());
    int n = 0;
    auto id = auth_device(sshd.port(), sshd.user(), [&](auto& m) { m.config_key_pair_id = stranger; });
    auto result = open(id, [&](const OpenSshStep& s, entity::config_ssh::Model& m) {
        switch (++n) {
            case 1: m.config_key_pair_id = corrupt; return std::optional(SshAuthAnswer::KeyPairUpdated);
            case 2: m.passphrase = "any"; return std::optional(SshAuthAnswer::PassphraseUpdated);
            default: m.config_key_pair_id = good; return std::optional(SshAuthAnswer::KeyPairUpdated);
        }
    });
    EXPECT_TRUE(result.ok()) << result.error;
    // The last error lasts for the whole attempt: 217 shows it again.
    EXPECT_EQ(result.prompts(), (Codes{217, 215, 217}));
    EXPECT_EQ(data_of(*result.log, 217, 0)["last_error"], "Public key rejected by server");
    EXPECT_EQ(data_of(*result.log, 217, 1)["last_error"], "Public key rejected by server");
    EXPECT_EQ(data_of(*result.log, 215)["last_error"].get<std::string>().rfind("Decode secret key failed: ", 0), 0u);
    float first = result.log->find(217)->progress;
    EXPECT_GE(first, 66.0f);
    EXPECT_EQ(result.log->find(215)->progress, first + 5.0f);
}

TEST_F(SshAuthTest, openssh_certificates_log_in) {
    Sshd sshd("TrustedUserCAKeys %D/ca.pub\nPubkeyAcceptedAlgorithms +ssh-rsa\n");
    REQUIRE_SSHD(sshd);
    auto dir = sshd.dir();
    ASSERT_TRUE(make_key(dir / "ca"));
    ASSERT_TRUE(make_key(dir / "certified"));
    ASSERT_TRUE(make_key(dir / "other"));
    trust(sshd);
    auto sign = "ssh-keygen -q -s '" + (dir / "ca").string() + "' -I test -n " + sshd.user() + " '" +
                (dir / "certified.pub").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    auto cert = sshd_read_file(dir / "certified-cert.pub");
    auto certified = sshd_read_file(dir / "certified");
    struct Case {
        const char* name;
        std::string private_key;
        std::optional<std::string> certificate;
        std::string error;
    } cases[] = {
        {"certificate", certified, "  " + cert, "no error"},
        {"malformed certificate", certified, "ssh-ed25519-cert-v01@openssh.com AAAAbroken", ""},
        // The server refuses it; nobody can pick another pair headless.
        {"certificate of another key", sshd_read_file(dir / "other"), cert,
         "SSH shell open requires complete ConfigSsh, interactive prompt not allowed (step=217)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = key_pair_with(c.private_key, c.certificate);
        auto result = open(auth_device(sshd.port(), sshd.user(), [&](auto& m) { m.config_key_pair_id = pair; }), {}, 1);
        if (c.error.empty()) {
            EXPECT_EQ(result.error.rfind("Invalid openssh certificate: ", 0), 0u) << result.error;
        } else {
            EXPECT_EQ(result.error, c.error);
        }
    }
}

TEST_F(SshAuthTest, rsa_keys_sign_with_the_hash_the_server_accepts) {
    // This sshd refuses SHA-1 "ssh-rsa" signatures by default.
    for (std::string config : {"", "PubkeyAcceptedAlgorithms rsa-sha2-512\n"}) {
        SCOPED_TRACE(config);
        Sshd sshd(config);
        REQUIRE_SSHD(sshd);
        trust(sshd);
        auto file = sshd.dir() / "rsa";
        ASSERT_EQ(std::system(("ssh-keygen -q -t rsa -b 2048 -N '' -f '" + file.string() + "' >/dev/null 2>&1").c_str()), 0);
        std::filesystem::copy_file(file.string() + ".pub", sshd.dir() / "authorized_keys",
                                   std::filesystem::copy_options::overwrite_existing);
        auto pair = key_pair(sshd_read_file(file));
        auto result = open(auth_device(sshd.port(), sshd.user(), [&](auto& m) { m.config_key_pair_id = pair; }), {}, 1);
        EXPECT_TRUE(result.ok()) << result.error << sshd_read_file(sshd.dir() / "sshd.log");
    }
}

// ---------------------------------------------------------------------------
// The SSH agent

TEST_F(SshAuthTest, the_agent_logs_in_with_exactly_the_chosen_identity) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    ASSERT_TRUE(make_key(sshd.dir() / "stranger"));
    Agent agent;
    if (!agent.ok()) GTEST_SKIP() << "ssh-agent did not start";
    auto use_agent = [](entity::config_ssh::Model& m) { m.use_ssh_agent = true; };

    auto empty = open(auth_device(sshd.port(), sshd.user(), use_agent), {});
    EXPECT_EQ(empty.error, "SSH agent has no identities");

    ASSERT_TRUE(agent.add(sshd.dir() / "client_ed25519"));
    auto one = open(auth_device(sshd.port(), sshd.user(), use_agent), {});
    EXPECT_TRUE(one.ok()) << one.error;
    EXPECT_EQ(one.prompts(), Codes{});

    ASSERT_TRUE(agent.add(sshd.dir() / "stranger"));
    auto good_id = key_sha256(sshd.dir() / "client_ed25519.pub");
    auto stranger_id = key_sha256(sshd.dir() / "stranger.pub");
    struct Case {
        const char* name;
        std::string pick;
        std::string error;
    } cases[] = {
        {"the authorized key, with a line end", good_id + "\n", "no error"},
        // Were the other identity offered too, this would log in.
        {"the stranger only", stranger_id, "Authentication rejected by server"},
        {"nothing picked", "  ", "Agent key id is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = open(auth_device(sshd.port(), sshd.user(), use_agent),
                           [&](const OpenSshStep&, entity::config_ssh::Model& m) {
                               m.agent_key_id = c.pick;
                               return std::optional(SshAuthAnswer::AgentKeySelectUpdated);
                           });
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.prompts(), (Codes{221}));
        auto prompt = data_of(*result.log, 221);
        EXPECT_EQ(prompt["agent_type"], "openssh");
        ASSERT_EQ(prompt["keys"].size(), 2u);
        std::set<std::string> ids;
        for (auto& k : prompt["keys"]) {
            EXPECT_EQ(k["key_id"].get<std::string>().size(), 50u);
            EXPECT_EQ(k["key_id"], k["fingerprint"]);
            EXPECT_EQ(k["algorithm"], "ssh-ed25519");
            ids.insert(k["key_id"]);
        }
        EXPECT_EQ(ids, (std::set<std::string>{good_id, stranger_id}));
    }
    // A pick that matches nothing asks again, 5 higher.
    int n = 0;
    auto again = open(auth_device(sshd.port(), sshd.user(), use_agent),
                      [&](const OpenSshStep&, entity::config_ssh::Model& m) {
                          m.agent_key_id = ++n == 1 ? good_id.substr(0, 7) + "x" : good_id;
                          return std::optional(SshAuthAnswer::AgentKeySelectUpdated);
                      });
    EXPECT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(again.prompts(), (Codes{221, 221}));
    EXPECT_EQ(progress_of(*again.log, 221, 1), progress_of(*again.log, 221, 0) + 5.0f);
    EXPECT_GE(progress_of(*again.log, 221, 0), 70.0f);
}

TEST_F(SshAuthTest, agents_that_cannot_serve_end_the_open) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    auto use_agent = [](entity::config_ssh::Model& m) { m.use_ssh_agent = true; };
    std::string no_ids(1, '\x0c');
    no_ids += std::string("\0\0\0\0", 4);
    std::string truncated(1, '\x0c');
    truncated += std::string("\0\0\0\x03\0\0\0\x05hello", 12);
    struct Case {
        const char* name;
        std::optional<std::string> answer;
        std::string error;
    } cases[] = {
        {"failure answer", agent_frame(std::string(1, '\x05')), "SSH agent has no identities"},
        {"no identities", agent_frame(no_ids), "SSH agent has no identities"},
        {"empty answer", agent_frame(""), "SSH agent has no identities"},
        {"too long", agent_frame("", 262145), "SSH agent request identities failed: Agent protocol error"},
        {"truncated list", agent_frame(truncated), "SSH agent request identities failed: truncated agent answer"},
        {"closes early", std::string("\0\0", 2), "SSH agent request identities failed: End of file"},
        {"never answers", std::nullopt, "SSH agent request identities failed: the agent did not answer within 3s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent agent(c.answer);
        auto started = std::chrono::steady_clock::now();
        auto result = open(auth_device(sshd.port(), sshd.user(), use_agent), {});
        EXPECT_EQ(result.error, c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    }
    {
        FakeAgent agent(std::nullopt);
        ::setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
        auto result = open(auth_device(sshd.port(), sshd.user(), use_agent), {});
        EXPECT_EQ(result.error,
                  "SSH agent connect env failed: Unable to connect to ssh-agent. The environment variable "
                  "`SSH_AUTH_SOCK` was set, but it points to a nonexistent file or directory.");
        ::unsetenv("SSH_AUTH_SOCK");
        result = open(auth_device(sshd.port(), sshd.user(), use_agent), {});
        EXPECT_EQ(result.error, "SSH agent connect env failed: Environment variable `SSH_AUTH_SOCK` not found");
    }
}

TEST(SshAgentIdentities, an_answer_lists_keys_and_certificates_by_the_key_they_carry) {
    // A blob of each kind, made by ssh-keygen.
    char tmpl[] = "/tmp/velmora-agent-ids-XXXXXX";
    std::filesystem::path dir = ::mkdtemp(tmpl);
    ASSERT_TRUE(make_key(dir / "ca"));
    ASSERT_TRUE(make_key(dir / "k"));
    ASSERT_EQ(std::system(("ssh-keygen -q -s '" + (dir / "ca").string() + "' -I t -n u '" + (dir / "k.pub").string() +
                           "' >/dev/null 2>&1").c_str()),
              0);
    auto blob_of = [](const std::filesystem::path& p) {
        auto line = sshd_read_file(p);
        auto b = line.find(' ') + 1;
        auto bytes = base64_util::decode(line.substr(b, line.find(' ', b) - b));
        return std::string(bytes.begin(), bytes.end());
    };
    auto put = [](std::string& out, const std::string& s) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((s.size() >> shift) & 0xff));
        out += s;
    };
    std::string answer(1, '\x0c');
    answer += std::string("\0\0\0\x02", 4);
    put(answer, blob_of(dir / "k.pub"));
    put(answer, "plain");
    put(answer, blob_of(dir / "k-cert.pub"));
    put(answer, "cert");
    answer += "trailing bytes are ignored";
    auto ids = parse_agent_identities(answer);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_FALSE(ids[0].certificate);
    EXPECT_TRUE(ids[1].certificate);
    EXPECT_EQ(ids[1].algorithm, "ssh-ed25519");
    auto expected = key_sha256(dir / "k.pub");
    EXPECT_EQ(identity_key_id(ids[0]), expected);
    EXPECT_EQ(identity_key_id(ids[1]), expected);

    std::string bad_comment = answer.substr(0, 5 + 4 + blob_of(dir / "k.pub").size());
    bad_comment.replace(1, 4, std::string("\0\0\0\x01", 4));
    bad_comment += std::string("\0\0\0\x01\xff", 5);
    EXPECT_THROW(parse_agent_identities(bad_comment), Error);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::test
