// Transport-failure detection, the run's memory turns and chat image paths.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "ai/agent/agent_build.hpp"
#include "core/api/result_model.hpp"
#include "kiln/agent/result.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace agent_build_test {

using kiln_agent::PromptError;
using kiln_agent::StreamingError;
using kiln_core::CompletionError;
using Turn = entity::ai_chat_memory::MemoryTurn;

// Pins down three things: which exceptions count as transport failures, how a run's messages are
// cut back into the turns they came from, and which paths are accepted as chat images. The first
// two run over tables of plain values. The image checks need real files, so a fixture builds a
// directory tree and points VELMORA_DATA_DIR at it, which changes the environment of the whole
// process until its teardown restores it.
TEST(AgentBuild, TransportErrors) {
    const auto http = CompletionError::http(kiln_core::http_client::Error::instance("Connection refused"));
    struct Case {
        std::string what;
        // Held by base pointer so that one table can mix exception types; passing *c.e on by
        // reference keeps the dynamic type, which the check needs to tell them apart.
        std::shared_ptr<std::exception> e;
        bool transport;
    };
    // Both type and text matter. A provider error counts with "Http client error: reset" but not
    // with the bare "Http client error", and a runtime_error carrying similar words does not count
    // at all. Prompt and streaming errors are judged by the error they wrap, even two levels deep.
    const std::vector<Case> cases = {
        {"http", std::make_shared<CompletionError>(http), true},
        {"provider, client text", std::make_shared<CompletionError>(CompletionError::provider("Http client error: reset")), true},
        {"provider, other text", std::make_shared<CompletionError>(CompletionError::provider("rate limited")), false},
        {"provider, short", std::make_shared<CompletionError>(CompletionError::provider("Http client error")), false},
        {"json", std::make_shared<CompletionError>(CompletionError::json_error("bad")), false},
        {"response", std::make_shared<CompletionError>(CompletionError::response("bad")), false},
        {"prompt over http", std::make_shared<PromptError>(PromptError::completion(http)), true},
        {"stream over prompt over http", std::make_shared<StreamingError>(PromptError::completion(http)), true},
        {"stream over json", std::make_shared<StreamingError>(CompletionError::json_error("x")), false},
        {"stream over http", std::make_shared<StreamingError>(http), true},
        {"anything else", std::make_shared<std::runtime_error>("Http client error: x"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_transport_error(*c.e), c.transport) << c.what;
}

TEST(AgentBuild, SplitRunTurn) {
    auto msgs = [](std::initializer_list<int> ids) {
        std::vector<nlohmann::json> out;
        for (int i : ids) out.push_back(nlohmann::json{{"m", i}});
        return out;
    };
    struct Case {
        std::vector<Turn> previous;
        std::vector<nlohmann::json> messages;
        std::vector<Turn> want;
        bool logs;
    };
    // Only the lengths of the previous turns matter, which is why their messages are 9s that never
    // show up in the result. With lengths 2 and 1 and messages 1 to 5, "a" takes 1 and 2, "b"
    // takes 3, and "now" gets the remaining 4 and 5. The "now" turn is present even when nothing
    // is left for it. In the last case the turns ask for 4 messages and only 1 exists, so the
    // later turns come out empty and a line is logged.
    const std::vector<Case> cases = {
        {{}, msgs({1, 2}), {{"now", msgs({1, 2})}}, false},
        {{{"a", msgs({9, 9})}, {"b", msgs({9})}}, msgs({1, 2, 3, 4, 5}),
         {{"a", msgs({1, 2})}, {"b", msgs({3})}, {"now", msgs({4, 5})}}, false},
        {{{"a", msgs({9, 9})}}, msgs({1, 2}), {{"a", msgs({1, 2})}, {"now", {}}}, false},
        {{{"a", msgs({9, 9, 9})}, {"b", msgs({9})}}, msgs({1}), {{"a", msgs({1})}, {"b", {}}, {"now", {}}}, true},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so a line logged by one case cannot satisfy the next.
        test::LogCapture log;
        EXPECT_EQ(split_run_turn("chat-1", c.previous, c.messages, "now"), c.want);
        EXPECT_EQ(!log.lines().empty(), c.logs);
    }
}

class ChatImages : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's tree.
        dir = std::filesystem::temp_directory_path() / ("velmora-chat-img-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "chat" / "sub");
        std::filesystem::create_directories(dir / "chat2");
        // "chat2" begins with the same letters as "chat", so comparing paths as plain strings
        // without a separator would let chat2/x.png through.
        for (auto p : {"chat/a.PNG", "chat/sub/b.jpeg", "chat/c.txt", "chat2/x.png", "outside.png"}) std::ofstream(dir / p) << "x";
        // A directory with an image extension: the name alone must not be enough.
        std::filesystem::create_directory(dir / "chat" / "d.png");
        // The link sits inside the chat folder but its target does not, so it is refused only if
        // links are followed before the folder check.
        std::filesystem::create_symlink(dir / "outside.png", dir / "chat" / "link.png");
        // Read before setenv replaces the value, and copied into a string because the pointer from
        // getenv may not survive that call.
        old = std::getenv("VELMORA_DATA_DIR") ? std::optional<std::string>(std::getenv("VELMORA_DATA_DIR")) : std::nullopt;
        ::setenv("VELMORA_DATA_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        if (old) ::setenv("VELMORA_DATA_DIR", old->c_str(), 1);
        else ::unsetenv("VELMORA_DATA_DIR");
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    // Empty when the variable was not set at all, in which case teardown unsets it instead of
    // writing a value back.
    std::optional<std::string> old;
};

TEST_F(ChatImages, OnlyImageFilesInsideTheChatFolder) {
    auto img = resolve_chat_image((dir / "chat/./sub/../a.PNG").string());
    // Compared with the canonical path because the temporary directory may itself be reached
    // through a link.
    EXPECT_EQ(img.path, std::filesystem::canonical(dir / "chat/a.PNG"));
    EXPECT_EQ(img.media_type, "image/png");
    EXPECT_EQ(resolve_chat_image((dir / "chat/sub/b.jpeg").string()).media_type, "image/jpeg");
    for (auto bad : {"chat/link.png", "chat/../outside.png", "chat/../chat2/x.png", "chat/d.png", "chat/c.txt",
                     "chat/missing.png", "chat"}) {
        try {
            resolve_chat_image((dir / bad).string());
            ADD_FAILURE() << bad << " accepted";
        } catch (const std::exception& e) {
            // An ASSERT, since the next line dereferences the result.
            ASSERT_NE(find_biz_error(e), nullptr) << bad;
            EXPECT_EQ(find_biz_error(e)->code, 40087) << bad;
        }
    }
    struct Case {
        const char* name;
        std::optional<std::string> type;
    };
    // The extension is matched in any case. A name without a dot, such as "png", and one ending in
    // a dot have no media type.
    for (const Case& c : std::vector<Case>{{"a.webp", "image/webp"}, {"a.GIF", "image/gif"}, {"a.JpG", "image/jpeg"},
                                           {"a.bmp", std::nullopt}, {"png", std::nullopt}, {"a.", std::nullopt}}) {
        EXPECT_EQ(image_media_type(c.name), c.type) << c.name;
    }
    ::unsetenv("VELMORA_DATA_DIR");
    // With the variable gone there is no folder to check against, so even a relative name fails
    // with the variable's own message. Teardown still restores the earlier value.
    try {
        resolve_chat_image("x.png");
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "VELMORA_DATA_DIR not set");
    }
}

}  // namespace
}  // namespace velmora
