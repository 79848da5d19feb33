// Images a model names, as data URLs or links (served by the scripted peer):
// decoding, the download's limits and refusals, and the files they become.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "ai/session/generated_image.hpp"
#include "base/db_fixture.hpp"
#include "core/own_listener.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora {
namespace {

using generated_image::decode_image_source;
using generated_image::image_url_of;
using generated_image::save_image_bytes;
using nlohmann::json;

test::Transcript image_answer(std::string body, std::optional<std::string> type, int status = 200) {
    test::Transcript t;
    t.status = status;
    t.framing = test::Transcript::Framing::Length;
    if (type) t.headers = {{"Content-Type", *type}};
    t.pieces = {{std::move(body), 0}};
    return t;
}

TEST(GeneratedImage, ImageUrlIsTheStringOrTheNestedUrl) {
    EXPECT_EQ(image_url_of(json{{"image_url", "data:x"}}), "data:x");
    EXPECT_EQ(image_url_of(json{{"image_url", {{"url", "http://h/i.png"}}}}), "http://h/i.png");
    EXPECT_EQ(image_url_of(json{{"url", "http://h/i.png"}}), std::nullopt);
    EXPECT_EQ(image_url_of(json{{"image_url", {{"url", 5}}}}), std::nullopt);
    EXPECT_EQ(image_url_of(json::array()), std::nullopt);
}

TEST(GeneratedImage, DataUrlsDecodeOrSayWhyNot) {
    auto png = test::run_async(decode_image_source("data: image/png ;base64, aGVsbG8= "));
    EXPECT_EQ(png.bytes, "hello");
    EXPECT_EQ(png.media_type, "image/png");
    EXPECT_EQ(test::error_of(decode_image_source("data:image/png,aGVsbG8=")), "data url is not base64 encoded");
    EXPECT_EQ(test::error_of(decode_image_source("data:image/png;base64,a$b")).rfind("decode image base64: ", 0), 0u);
}

class ImageFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = test::fresh_dir(); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::size_t files() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    std::filesystem::path dir;
};

TEST_F(ImageFiles, OnlyTheFourImageTypesAreWrittenUnderAFreshName) {
    struct Case {
        std::string type, ext;
    } cases[] = {{"image/png", ".png"}, {"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"}, {"image/gif", ".gif"},
                 {"image/webp", ".webp"}};
    for (const auto& c : cases) {
        auto saved = test::run_async(save_image_bytes(dir, "bytes", c.type));
        std::filesystem::path p(saved.path);
        EXPECT_EQ(p.parent_path(), dir);
        EXPECT_EQ(p.extension(), c.ext) << c.type;
        EXPECT_EQ(p.stem().string().size(), 21u);
        EXPECT_EQ(saved.media_type, c.type);
        EXPECT_EQ(test::read_file(p), "bytes");
    }
    for (const char* type : {"image/svg+xml", "", "IMAGE/PNG"}) {
        EXPECT_EQ(test::error_of(save_image_bytes(dir, "x", type)), std::string("unsupported image type: ") + type);
    }
    EXPECT_EQ(files(), 5u);
    EXPECT_EQ(test::error_of(save_image_bytes(dir / "missing", "x", "image/png")).rfind("write " + (dir / "missing").string(), 0), 0u);
}

TEST_F(ImageFiles, DownloadsKeepTheBareMediaTypeAndStopPastTwentyMebibytes) {
    test::ModelPeer peer;
    peer.script({image_answer("PNGDATA", "image/png; charset=binary")});
    auto got = test::run_async(decode_image_source(peer.url() + "/a.png"));
    EXPECT_EQ(got.bytes, "PNGDATA");
    EXPECT_EQ(got.media_type, "image/png");

    peer.script({image_answer("x", std::nullopt)});
    auto bare = test::run_async(decode_image_source(peer.url() + "/b"));
    EXPECT_EQ(bare.media_type, "");
    EXPECT_EQ(test::error_of(generated_image::save_generated_image(dir, peer.url() + "/b")), "unsupported image type: ");
    EXPECT_EQ(files(), 0u);

    const std::size_t limit = generated_image::kDownloadLimit;
    peer.script({image_answer(std::string(limit, 'a'), "image/png")});
    EXPECT_EQ(test::run_async(decode_image_source(peer.url() + "/big")).bytes.size(), limit);
    peer.script({image_answer(std::string(limit + 1, 'a'), "image/png")});
    EXPECT_EQ(test::error_of(decode_image_source(peer.url() + "/bigger")), "image too large: 20971521 bytes");
}

TEST_F(ImageFiles, LinksToThisProcessOrOtherSchemesAreNeverFetched) {
    test::ModelPeer api;  // stands for the application's own listener
    own_listener::add("127.0.0.1", api.port());
    test::ModelPeer elsewhere;
    test::Transcript redirect;
    redirect.status = 302;
    redirect.framing = test::Transcript::Framing::Length;
    redirect.headers = {{"Location", "http://localhost:" + std::to_string(api.port()) + "/secret"}};
    elsewhere.script({redirect});
    struct Case {
        std::string url, starts;
    } cases[] = {
        {api.url() + "/config/select", "download " + api.url() + "/config/select: refused"},
        {"http://[::1]:" + std::to_string(api.port()) + "/x", "download http://[::1]:"},
        {elsewhere.url() + "/hop", "download " + elsewhere.url() + "/hop: refused"},
        {"file:///etc/passwd", "download file:///etc/passwd: "},
        {"ftp://127.0.0.1/x", "download ftp://127.0.0.1/x: "},
    };
    for (const auto& c : cases) {
        auto err = test::error_of(decode_image_source(c.url));
        EXPECT_EQ(err.rfind(c.starts, 0), 0u) << c.url << ": " << err;
    }
    own_listener::remove("127.0.0.1", api.port());
    EXPECT_TRUE(api.requests().empty()) << "a request reached the listener";
    EXPECT_EQ(elsewhere.requests().size(), 1u);
}

}  // namespace
}  // namespace velmora
