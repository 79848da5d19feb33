// The chats' images over the local API: read back as base64 with their media
// type, or copied elsewhere; nothing outside the chat folder is reached.
#include "app/ai_data_fixture.hpp"

#include "ai/session/chat_file_store.hpp"

namespace velmora::test {
namespace ai_agent_image_routes_test {

using nlohmann::json;
namespace fs = std::filesystem;

class ChatImages : public AiDataApi {
protected:
    void SetUp() override {
        AiDataApi::SetUp();
        root = ChatFileStore::root();
        fs::create_directories(root / "c1");
        outside = dir / "outside";
        fs::create_directories(outside);
    }
    json read_route(const fs::path& p) { return envelope("POST", "/ai_agent/image/read", json{{"path", p.string()}}.dump()); }
    json save_route(const fs::path& p, const std::string& target) {
        return envelope("POST", "/ai_agent/image/save", json{{"path", p.string()}, {"target", target}}.dump());
    }

    fs::path root, outside;
};

const json kRefused = {{"code", 40087}, {"message", nullptr}};
const json kSaveFailed = {{"code", 40088}, {"message", nullptr}};

TEST_F(ChatImages, ReadGivesBase64AndTheMediaTypeOfTheExtension) {
    struct Case {
        std::string name, media;
    } cases[] = {{"a.png", "image/png"}, {"b.JPG", "image/jpeg"}, {"c.jpeg", "image/jpeg"},
                 {"d.gif", "image/gif"}, {"e.WebP", "image/webp"}};
    for (const auto& c : cases) {
        write(root / "c1" / c.name, std::string("\x89PNG\0\xff", 6));
        EXPECT_EQ(read_route(root / "c1" / c.name),
                  (json{{"code", 200}, {"message", "OK"}, {"data", {{"data", "iVBORwD/"}, {"mediaType", c.media}}}}))
            << c.name;
    }
    // A path that walks out and back in is the same file.
    write(root / "c1" / "x.png", "hi");
    EXPECT_EQ(read_route(root / "c1" / ".." / "c1" / "x.png")["data"]["data"], "aGk=");
}

TEST_F(ChatImages, PathsOutsideTheChatFolderOrNotImageFilesAreRefused) {
    write(outside / "secret.png", "s");
    fs::create_symlink(outside / "secret.png", root / "c1" / "link.png");
    write(root / "c1" / "pic.bmp", "b");
    fs::create_directories(root / "c1" / "folder.png");
    write(root.parent_path() / "chat2.png", "n");
    const fs::path refused[] = {
        root / "c1" / "link.png",  // a link out of the chat folder
        root / "c1" / "pic.bmp",   // no image extension it knows
        root / "c1" / "folder.png",
        root / "c1" / "missing.png",
        outside / "secret.png",
        root / ".." / "chat2.png",
    };
    for (const auto& p : refused) {
        EXPECT_EQ(read_route(p), kRefused) << p;
        EXPECT_EQ(save_route(p, (outside / "copy.png").string()), kRefused) << p;
    }
    EXPECT_FALSE(fs::exists(outside / "copy.png"));
}

TEST_F(ChatImages, SaveCopiesOverTheTargetAndABlankTargetIsRefusedBeforeAnyCopy) {
    write(root / "c1" / "a.png", "image bytes");
    write(outside / "old.png", "older");
    EXPECT_EQ(save_route(root / "c1" / "a.png", "  " + (outside / "old.png").string() + " \n"),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    EXPECT_EQ(read(outside / "old.png"), "image bytes");
    EXPECT_EQ(save_route(root / "c1" / "a.png", " \t "), kSaveFailed);
    EXPECT_EQ(save_route(root / "c1" / "a.png", (outside / "no-such-dir" / "x.png").string()), kSaveFailed);
    EXPECT_EQ(save_route(root / "c1" / "a.png", outside.string()), kSaveFailed) << "a folder is no file to copy over";
    EXPECT_EQ(call("POST", "/ai_agent/image/save", json{{"path", "x"}}.dump()).status, 422u);
}

}  // namespace
}  // namespace velmora::test
