// Images a model produced (a data URL or a link), saved as files in a chat's
// "images" folder, and their announcement to the interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/base_app.hpp"

namespace velmora {

class AgentService;
class AiRunContext;
class ChatSessionCacheManager;
struct ImageSource;

struct GeneratedImage {
    std::string path;
    std::string media_type;
};

struct ImageBytes {
    std::string bytes;
    std::string media_type;
};

namespace generated_image {

inline constexpr std::size_t kDownloadLimit = 20u << 20;

// "image_url" when it is a string, else "image_url"."url" when that is one.
std::optional<std::string> image_url_of(const nlohmann::json& part);
// A data URL's base64 payload, or a download over http or https: every
// connection (redirects included) reaches neither this process's own
// listener nor the web fetch's refused ranges, unless it goes to the host
// and port of `provider_url`, the model's own endpoint; 20 s in all; at most
// 20 MiB, refused while reading. Every failure of a download is
// "download {url}" over its cause.
boost::asio::awaitable<ImageBytes> decode_image_source(std::string source, std::string provider_url = {});
// An image model's image: base64 text decoded and typed by its signature
// ("decode image base64", "failed to detect image format"), or an address as above.
boost::asio::awaitable<ImageBytes> decode_image_source(const ImageSource& source, std::string provider_url = {});
// The media type of the format the bytes' signature names, or none.
std::optional<std::string> detect_image_format(std::string_view bytes);
// Writes the bytes under a fresh name with the media type's extension;
// refuses a type that is not png, jpeg, gif or webp before writing.
boost::asio::awaitable<GeneratedImage> save_image_bytes(std::filesystem::path folder, std::string bytes,
                                                        std::string media_type);
boost::asio::awaitable<GeneratedImage> save_generated_image(std::filesystem::path folder, std::string source,
                                                            std::string provider_url = {});

}  // namespace generated_image

class GeneratedImagePush : public BaseApp {
public:
    GeneratedImagePush(std::shared_ptr<const AgentService> agent, std::shared_ptr<const ChatSessionCacheManager> sessions)
        : agent_(std::move(agent)), sessions_(std::move(sessions)) {}
    std::string_view name() const override { return "GeneratedImagePush"; }

    // An image event of the run in its chat, when the run shows its output
    // and its request is running, or in `job_chat` for a job that outlives
    // its round; nothing otherwise.
    void push(const AiRunContext& ctx, const GeneratedImage& image, std::optional<std::string> job_chat = {}) const;

private:
    std::shared_ptr<const AgentService> agent_;
    std::shared_ptr<const ChatSessionCacheManager> sessions_;
};

}  // namespace velmora
