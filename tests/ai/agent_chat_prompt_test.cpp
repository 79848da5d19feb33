// The text a round's model reads about attached images, and the media type
// of a stored image by its extension.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/chat/agent_chat.hpp"

namespace velmora::test {
namespace agent_chat_prompt_test {

// Compares the whole prompt text built for a message with stored images, and the media type taken
// from a stored path. This helper makes the numbered paths that the expected texts spell out by
// hand; they are only strings, with no files behind them. Numbering starts at 1, so a count of 0
// gives an empty list.
std::vector<std::string> paths(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("/d/chat/c/images/" + std::to_string(i) + ".png");
    return out;
}

TEST(AgentChatPrompt, TheImagesSectionListsEveryStoredImageAndMarksTheInlinedOnes) {
    // Expected only when at least one image is inlined, between the summary and the list.
    const std::string kGuide =
        "直接看图适合理解画面、回答问题、粗读内容；若用户要求逐行精确转写、保持原始排版/换行/表格/试卷格式，"
        "或图片文字密集、长图看不清，请改用 image_read 按路径读取（它按版面 1:1 还原并落盘），不要凭直接观察硬抄。";
    struct Case {
        const char* what;
        int stored;
        std::size_t inlined;
        std::string expected;
    };
    // With no images the user's text comes back unchanged. The inlined count covers the first
    // images of the list: with 4 of 6, entries 1 to 4 carry the mark and the summary speaks of the
    // other 2. When all are inlined, the sentence about the rest is dropped.
    const std::vector<Case> cases = {
        {"no images", 0, 0, "看"},
        {"none inlined", 3, 0,
         "看\n\n[Attached Images]\n"
         "用户随本条消息上传了 3 张图片，已保存为本地文件。需要了解图片内容时，用 image_read 工具按路径读取：\n"
         "- [1] /d/chat/c/images/1.png\n- [2] /d/chat/c/images/2.png\n- [3] /d/chat/c/images/3.png"},
        {"four of six inlined", 6, 4,
         "看\n\n[Attached Images]\n"
         "用户随本条消息上传了 6 张图片，已保存为本地文件；其中前 4 张已直接附在本条消息中，你可以直接查看。"
         "其余 2 张未随消息附带，需要了解内容时用 image_read 按路径读取。\n" +
             kGuide +
             "\n- [1] /d/chat/c/images/1.png (已附在消息中)\n- [2] /d/chat/c/images/2.png (已附在消息中)\n"
             "- [3] /d/chat/c/images/3.png (已附在消息中)\n- [4] /d/chat/c/images/4.png (已附在消息中)\n"
             "- [5] /d/chat/c/images/5.png\n- [6] /d/chat/c/images/6.png"},
        {"all inlined", 1, 1,
         "看\n\n[Attached Images]\n"
         "用户随本条消息上传了 1 张图片，已保存为本地文件；其中前 1 张已直接附在本条消息中，你可以直接查看。\n" +
             kGuide + "\n- [1] /d/chat/c/images/1.png (已附在消息中)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AgentChat::build_llm_prompt("看", paths(c.stored), c.inlined), c.expected) << c.what;
    }
}

TEST(AgentChatPrompt, AStoredImagesMediaTypeComesFromItsExtensionInAnyCase) {
    // The last case has its dot in the directory name, so only the file name's own extension may
    // be looked at.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"a.png", "image/png"},   {"a.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.Gif", "image/gif"},
        {"a.webp", "image/webp"}, {"a.bmp", std::nullopt}, {"a", std::nullopt},        {"dir.png/a", std::nullopt},
    };
    for (const auto& [path, mime] : cases) EXPECT_EQ(AgentChat::mime_of_path(path), mime) << path;
}

}  // namespace
}  // namespace velmora::test
