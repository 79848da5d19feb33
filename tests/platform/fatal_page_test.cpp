#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/crypto_util.hpp"
#include "core/error.hpp"
#include "core/key_store.hpp"
#include "core/temp_dir.hpp"
#include "platform/desktop/fatal.hpp"
#include "platform/desktop/linux_shell.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace fatal_page_test {

namespace fs = std::filesystem;

// The Linux shell with its event side recorded instead of acted on.
struct RecordingShell : LinuxShell {
    std::vector<std::string> events;
    int restarts = 0;
    RecordingShell() : LinuxShell({"app.velmora", "Velmora", "0.1.0"}, {"velmora"}) {}
    void emit_all(std::string_view event, std::string_view payload) override {
        events.push_back(std::string(event) + " " + std::string(payload));
    }
    void restart() override { ++restarts; }
};

TEST(FatalPage, RaiseRecordsTheReportAndTellsTheInterface) {
    RecordingShell shell;
    fatal_page::register_commands(shell);
    install_panic_hook();
    EXPECT_EQ(shell.invoke("fatal_error", "{}").body, "null");

    // Without a recorded report.
    fatal_page::raise(shell);
    EXPECT_EQ(shell.invoke("fatal_error", "{}").body,
              R"({"kind":1,"message":"startup thread panicked, original panic message not captured"})");

    // With one: its message, the same on every call. Where it was raised goes
    // to the log at debug level only, never to the page or the console.
    std::string console;
    {
        test::LogCapture log("%l %v");
        const auto level = spdlog::get_level();
        spdlog::set_level(spdlog::level::debug);
        testing::internal::CaptureStderr();
        EXPECT_THROW(fatal("database migration failed"), FatalError);
        console = testing::internal::GetCapturedStderr();
        spdlog::set_level(level);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
        EXPECT_EQ(lines[0].rfind("debug fatal error raised at ", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find("fatal_page_test.cpp:"), std::string::npos) << lines[0];
    }
    EXPECT_EQ(console.find("fatal_page_test.cpp"), std::string::npos) << console;
    EXPECT_NE(console.find("panicked: database migration failed"), std::string::npos) << console;
    fatal_page::raise(shell);
    auto answer = shell.invoke("fatal_error", "{}");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.body, R"({"kind":1,"message":"database migration failed"})");
    EXPECT_EQ(shell.invoke("fatal_error", "{}").body, answer.body);
    ASSERT_EQ(shell.events.size(), 2u);
    EXPECT_EQ(shell.events.back(), "velmora://fatal " + answer.body);

    // A broken key makes it kind 2.
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    auto sealed = crypto_util::encrypt_text("secret");
    // A character inside the nonce: still canonical base64, so decryption itself fails.
    sealed[9] = sealed[9] == 'A' ? 'B' : 'A';
    EXPECT_THROW(crypto_util::decrypt_text(sealed), Error);
    ASSERT_TRUE(crypto_util::key_broken());
    fatal_page::raise(shell);
    EXPECT_EQ(shell.invoke("fatal_error", "{}").body.rfind(R"({"kind":2,)", 0), 0u);
}

TEST(FatalPage, RecoverMasterKeyAnswersErrorsWithoutRestarting) {
    RecordingShell shell;
    fatal_page::register_commands(shell);
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
    struct Case { const char* args; const char* error; };
    const Case cases[] = {
        {R"({"phrase":"0123456789"})", "recovery phrase must be 64 hex characters, got 10"},
        {R"({"phrase":"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEG"})",
         "recovery phrase contains non-hex characters"},
        {R"({})", "invalid args `phrase` for command `recover_master_key`"},
        {"not json", "invalid args `phrase` for command `recover_master_key`"},
    };
    for (auto& c : cases) {
        auto answer = shell.invoke("recover_master_key", c.args);
        EXPECT_FALSE(answer.ok) << c.args;
        EXPECT_EQ(answer.body, c.error) << c.args;
    }
    EXPECT_EQ(shell.restarts, 0);

    auto phrase = crypto_util::export_phrase();
    auto ok = shell.invoke("recover_master_key", R"({"phrase":")" + phrase + R"("})");
    EXPECT_TRUE(ok.ok) << ok.body;
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_TRUE(shell.invoke("restart_app", "").ok);
    EXPECT_EQ(shell.restarts, 2);
    EXPECT_FALSE(shell.invoke("no_such_command", "{}").ok);
}

TEST(FatalPage, TakeLastCrashAnswersOnce) {
    test::TempDir tmp;
    fs::path dir = tmp.path();
    test::ScopedEnv env("VELMORA_DATA_DIR", dir.c_str());
    RecordingShell shell;
    fatal_page::register_commands(shell);
    const std::string marker = R"({"pid":7,"version":"0.1.0","startedAt":1700000000000})";
    std::ofstream(dir / "last-crash.json") << marker;
    EXPECT_EQ(shell.invoke("take_last_crash", "").body, marker);
    EXPECT_EQ(shell.invoke("take_last_crash", "").body, "null");
}

}  // namespace
}  // namespace velmora
