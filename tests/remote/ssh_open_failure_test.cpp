// The open-failure report of headless SSH opens, and the prompt answers'
// routing by request id.
#include <gtest/gtest.h>

#include "core/api/ssh_open_failure.hpp"
#include "ssh_fixture.hpp"

namespace velmora::test {
namespace ssh_open_failure_test {

std::vector<OpenSshStep> steps(std::initializer_list<std::uint16_t> codes) {
    std::vector<OpenSshStep> out;
    for (auto c : codes) out.push_back(OpenSshStep{10, c, std::nullopt});
    return out;
}

TEST(SshOpenFailure, classifies_by_the_last_failure_step_and_the_message) {
    struct Case {
        const char* message;
        std::vector<OpenSshStep> steps;
        int failure_class;
        const char* last_step;
    } cases[] = {
        {"boom", {}, 6, "null"},
        {"SSH open cancelled", {}, 4, "null"},
        {"x interactive prompt not allowed (step=220)", steps({100, 501}), 5, "501"},
        {"handshake", steps({101, 102, 501, 103}), 1, "103"},
        {"both", steps({500, 504}), 3, "504"},
        {"auth", steps({503}), 2, "503"},
        {"refused", steps({100, 101, 500}), 0, "500"},
        {"gone", steps({505}), 4, "505"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto text = format_ssh_open_failure("dev-1", c.message, c.steps);
        auto j = nlohmann::json::parse(text);
        EXPECT_EQ(j["failure_class"], c.failure_class);
        EXPECT_EQ(j["last_step"].dump(), c.last_step);
        EXPECT_EQ(j["ok"], false);
        EXPECT_EQ(j["message"], c.message);
        EXPECT_EQ(j["steps"].size(), c.steps.size());
        // Compact, keys in the declared order.
        EXPECT_EQ(text.rfind(R"({"device_id":"dev-1","ok":false,"message":)", 0), 0u) << text;
        EXPECT_EQ(text.find(' ', text.find("\"hint\"")) < text.find("\"steps\""), true);
    }
    auto auth = nlohmann::json::parse(format_ssh_open_failure("d", "m", steps({502})));
    EXPECT_EQ(auth["hint"], "Check that the configured username, password/key/passphrase are complete and correct");
    // A refused host key is no fault of the server: the hint says how to trust it.
    const char* refused = "SSH protocol handshake failed: Host key verification failed: the server's ssh-ed25519 key "
                          "SHA256:abc is not trusted";
    struct Hint {
        const char* message;
        std::uint16_t step;
        const char* hint;
    };
    for (const auto& h : std::vector<Hint>{
             {refused, 501,
              "The server's host key is not trusted yet; open a terminal (or the file manager) of this device once to "
              "check the key and trust it"},
             {"SSH protocol handshake failed: kex error", 501,
              "TCP connected but the SSH handshake failed; check that the server SSH service is healthy and "
              "protocol-compatible"},
         }) {
        auto report = build_ssh_open_failure("d", h.message, steps({100, h.step}));
        EXPECT_EQ(report.failure_class, 1);
        EXPECT_EQ(report.hint, h.hint);
        // The text a reader gets carries the same hint, and the error carries the report.
        EXPECT_EQ(describe_ssh_open_failure(report), std::string(h.message) + "\nHint: " + h.hint);
        const auto error = ssh_open_failure_error("d", h.message, steps({100, h.step}));
        EXPECT_EQ(nlohmann::json::parse(error.message())["hint"], h.hint);
        EXPECT_EQ(open_failure_text(error), describe_ssh_open_failure(report));
    }
    EXPECT_EQ(open_failure_text(Error("plain")), "plain");
}

TEST_F(SshTest, an_answer_reaches_only_the_open_whose_prompt_it_names) {
    auto a = factory->auth_inbox("open-a");
    auto b = factory->auth_inbox("open-b");
    // A host-key answer to one open's request never lands in another's inbox.
    run_async(factory->notify_auth_updated("open-a", SshAuthAnswer::HostFingerprintTrustAlways));
    EXPECT_EQ(a->pending(), 1u);
    EXPECT_EQ(b->pending(), 0u);
    EXPECT_THROW(
        {
            try {
                run_async(factory->notify_auth_updated("nobody", SshAuthAnswer::PasswordUpdated));
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "SSH auth request not found request_id=nobody");
                throw;
            }
        },
        Error);
}

}  // namespace
}  // namespace velmora::test
