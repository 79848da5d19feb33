// Images a model names, as data URLs or links (served by the scripted peer):
// decoding, the download's limits and refusals, and the files they become.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "ai/provide/provide_factory.hpp"
#include "ai/session/generated_image.hpp"
#include "core/base64_util.hpp"
#include "base/db_fixture.hpp"
#include "core/own_listener.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora {
namespace generated_image_test {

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
    auto got = test::run_async(decode_image_source(peer.url() + "/a.png", peer.url()));
    EXPECT_EQ(got.bytes, "PNGDATA");
    EXPECT_EQ(got.media_type, "image/png");

    peer.script({image_answer("x", std::nullopt)});
    auto bare = test::run_async(decode_image_source(peer.url() + "/b", peer.url()));
    EXPECT_EQ(bare.media_type, "");
    EXPECT_EQ(test::error_of(generated_image::save_generated_image(dir, peer.url() + "/b", peer.url())), "unsupported image type: ");
    EXPECT_EQ(files(), 0u);

    const std::size_t limit = generated_image::kDownloadLimit;
    peer.script({image_answer(std::string(limit, 'a'), "image/png")});
    EXPECT_EQ(test::run_async(decode_image_source(peer.url() + "/big", peer.url())).bytes.size(), limit);
    peer.script({image_answer(std::string(limit + 1, 'a'), "image/png")});
    // The address stays the outermost text of this failure too.
    EXPECT_EQ(test::error_of(decode_image_source(peer.url() + "/bigger", peer.url())),
              "download " + peer.url() + "/bigger: image too large: 20971521 bytes");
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
        auto err = test::error_of(decode_image_source(c.url, elsewhere.url()));
        EXPECT_EQ(err.rfind(c.starts, 0), 0u) << c.url << ": " << err;
    }
    own_listener::remove("127.0.0.1", api.port());
    EXPECT_TRUE(api.requests().empty()) << "a request reached the listener";
    EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// An image model's links: local and private addresses are refused on every
// connection, redirects included, except the model's own host and port.
TEST_F(ImageFiles, AnImageModelsLinksReachNoLocalAddressButItsOwnEndpoint) {
    test::ModelPeer provider;
    test::ModelPeer other;
    test::Transcript to_other;
    to_other.status = 302;
    to_other.framing = test::Transcript::Framing::Length;
    to_other.headers = {{"Location", other.url() + "/x.png"}};
    const auto url = [](std::string text) { return ImageSource{ImageSource::Kind::Url, std::move(text)}; };
    const std::string own_port = std::to_string(provider.port());
    struct Case {
        std::string link;
        test::Transcript answer;
        std::string expect;  // the error's start, or the bytes
        bool fails;
    } cases[] = {
        {other.url() + "/x.png", image_answer("X", "image/png"), "download " + other.url() + "/x.png: refused", true},
        {provider.url() + "/hop", to_other, "download " + provider.url() + "/hop: refused", true},
        {provider.url() + "/own.png", image_answer("OWN", "image/png"), "OWN", false},
        {"http://localhost:" + own_port + "/own.png", image_answer("NAMED", "image/png"), "NAMED", false},
    };
    for (auto& c : cases) {
        provider.script({c.answer});
        if (c.fails) {
            const auto err = test::error_of(decode_image_source(url(c.link), provider.url() + "/v1/"));
            EXPECT_EQ(err.rfind(c.expect, 0), 0u) << c.link << ": " << err;
        } else {
            EXPECT_EQ(test::run_async(decode_image_source(url(c.link), provider.url() + "/v1/")).bytes, c.expect);
        }
    }
    EXPECT_TRUE(other.requests().empty()) << "a request reached the other listener";
    EXPECT_EQ(provider.requests().size(), 3u);
}

TEST(GeneratedImage, Base64ImagesAreTypedByTheirSignature) {
    struct Case {
        std::string name, bytes, type;
    } cases[] = {
        {"png", "\x89PNG\r\n\x1a\n....", "image/png"},
        {"jpeg", "\xFF\xD8\xFF\xE0....", "image/jpeg"},
        {"gif", "GIF89a....", "image/gif"},
        {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        {"pnm", "P6\n1 1\n255\n...", "image/x-portable-anymap"},
        {"tiff", std::string("II*\0\x08\0\0\0", 8), "image/tiff"},
        {"tiff big-endian", std::string("MM\0*\0\0\0\x08", 8), "image/tiff"},
        {"tga", std::string(18, '\0') + std::string("........TRUEVISION-XFILE.\0", 26), "image/x-targa"},
        {"dds", "DDS |.......", "image/vnd-ms.dds"},
        {"bmp", "BM........", "image/bmp"},
        {"ico", std::string("\0\0\x01\0\x01\0", 6), "image/x-icon"},
        {"hdr", "#?RADIANCE\n", "image/vnd.radiance"},
        {"exr", "\x76\x2F\x31\x01....", "image/x-exr"},
        {"farbfeld", "farbfeld........", "application/octet-stream"},
        {"avif", std::string("\0\0\0\x20", 4) + "ftypavif....", "image/avif"},
        {"qoi", "qoif........", "image/x-qoi"},
        {"pcx", std::string("\x0A\x05\x01\x08", 4) + "....", "image/vnd.zbrush.pcx"},
    };
    for (const auto& c : cases) {
        const ImageSource source{ImageSource::Kind::Base64, "\n  " + base64_util::encode(c.bytes) + " \r\n"};
        auto got = test::run_async(decode_image_source(source));
        EXPECT_EQ(got.media_type, c.type) << c.name;
        EXPECT_EQ(got.bytes, c.bytes) << c.name;
    }
    const auto b64 = [](std::string text) { return ImageSource{ImageSource::Kind::Base64, std::move(text)}; };
    EXPECT_EQ(test::error_of(decode_image_source(b64(base64_util::encode("plain text, no picture")))),
              "failed to detect image format");
    // Padding is required: "iVBORw0KGgo" is the PNG signature without its "=".
    EXPECT_EQ(test::error_of(decode_image_source(b64("iVBORw0KGgo"))).rfind("decode image base64", 0), 0u);
    EXPECT_EQ(test::run_async(decode_image_source(b64("iVBORw0KGgo="))).media_type, "image/png");
    // Addresses take the address path: a data address's type is taken as written.
    auto data = test::run_async(decode_image_source(ImageSource{ImageSource::Kind::Url, "data:image/png;base64,aGVsbG8="}));
    EXPECT_EQ(data.media_type, "image/png");
    EXPECT_EQ(data.bytes, "hello");
    EXPECT_EQ(test::error_of(decode_image_source(ImageSource{ImageSource::Kind::Url, "data:image/png,AAAA"})),
              "data url is not base64 encoded");
    EXPECT_EQ(test::error_of(decode_image_source(ImageSource{ImageSource::Kind::Url, "DATA:image/png;base64,AAAA"}))
                  .rfind("download DATA:image/png;base64,AAAA", 0),
              0u);
}

TEST(GeneratedImage, RepliesAreReadIntoBase64AndAddressSources) {
    using K = ImageSource::Kind;
    EXPECT_EQ(parse_generated_images(R"({"data":[{"b64_json":"QQ==","url":"http://x/a.png"},{"url":"http://x/b.png"}]})"),
              (std::vector<ImageSource>{{K::Base64, "QQ=="}, {K::Url, "http://x/b.png"}}));
    EXPECT_TRUE(parse_generated_images(R"({"data":[]})").empty());
    const auto error = [](std::string_view body) {
        try {
            parse_generated_images(body);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("(no error)");
    };
    const std::string not_json = error("upstream says no");
    EXPECT_EQ(not_json.rfind("image generation response is not JSON: [json.exception.parse_error", 0), 0u) << not_json;
    EXPECT_NE(not_json.find(" body: upstream says no"), std::string::npos) << not_json;
    EXPECT_EQ(error(R"({"error":"x"})"), R"(image generation response is missing the data array: {"error":"x"})");
    EXPECT_EQ(error(R"({"data":{}})"), R"(image generation response is missing the data array: {"data":{}})");
    EXPECT_EQ(error(R"({"data":[{"url":"http://x/a.png"},{"revised_prompt":"cat", "b64_json": 3}]})"),
              R"(image generation response data item has neither b64_json nor url: {"b64_json":3,"revised_prompt":"cat"})");
}

}  // namespace
}  // namespace velmora
