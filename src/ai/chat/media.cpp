// The files of a round: an over-long message and the attached images, kept
// in the chat's folder, and the images a vision model sees directly.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ai/chat/agent_chat.hpp"
#include "ai/session/chat_file_store.hpp"
#include "ai/shared/path_guard.hpp"
#include "ai/tools/images/image/image_prepare.hpp"
#include "ai/tools/images/image/vision_transcriber.hpp"
#include "base/runtime.hpp"
#include "core/base64_util.hpp"
#include "core/error.hpp"
#include "core/id_factory.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace velmora {

namespace {

// Turns what a message carries besides short text into files in the chat's folder, and turns those
// files back into model input. open_chat in round.cpp drives the order: save_images stores the
// attachments, save_text stores an over-long message, build_inline_images loads the leading images
// for a model with vision, and build_llm_prompt tells the model where the files are. The stored
// path is the only link between the steps, so the extension chosen at saving is what mime_of_path
// later reads the type from. File reads, writes and image preparation are handed to the runtime's
// blocking helpers rather than run in the coroutine itself.
std::optional<std::string_view> extension_of_media_type(std::string_view media_type) {
    if (media_type == "image/png") return "png";
    if (media_type == "image/jpeg" || media_type == "image/jpg") return "jpg";
    if (media_type == "image/gif") return "gif";
    if (media_type == "image/webp") return "webp";
    return std::nullopt;
}

// Writes the bytes as a new file; "write {}" with the path on failure.
void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check covers both failures: a stream that did not open is already false and skips the
    // write.
    if (!out) throw Error(fmt::format("write {}", path.string()), Error(std::strerror(errno)));
}

}  // namespace

// Gives the path of a freshly named file, which open_chat puts into the message in place of the
// text. Errors go to the caller, which then removes the images it had saved for the same message.
asio::awaitable<std::string> AgentChat::save_text(std::string chat_id, std::string text) const {
    auto dir = co_await p_.files->ensure_dir(std::move(chat_id), std::string(ChatFileStore::kTexts));
    auto path = dir / (id_factory::uuid() + ".txt");
    co_await runtime::blocking_void([&] { write_file(path, text); });
    co_return path.string();
}

// Images that are too large or of an unknown type are dropped with a warning, while one with
// broken base64 refuses the whole message. The paths keep the order of the request.
asio::awaitable<std::vector<std::string>> AgentChat::save_images(std::string chat_id,
                                                                 std::vector<ReqChatImage> images) const {
    std::vector<std::string> paths;
    if (images.empty()) co_return paths;
    // Every image is read before any is written: a message refused for one
    // of them leaves no file behind.
    struct Decoded {
        std::vector<std::uint8_t> bytes;
        // A view into a string literal of extension_of_media_type, so it outlives the request's
        // images.
        std::string_view ext;
    };
    std::vector<Decoded> decoded;
    for (const auto& image : images) {
        // Measured on the base64 text, not the decoded bytes: 10485760 characters hold about 7.8
        // million bytes.
        if (image.data.size() > kImageDataLimit) {
            spdlog::warn("[ai] 丢弃超大图片 data_len={} 上限={}", image.data.size(), kImageDataLimit);
            continue;
        }
        auto ext = extension_of_media_type(image.media_type);
        if (!ext) {
            spdlog::warn("[ai] 丢弃不支持的图片类型 media_type={}", image.media_type);
            continue;
        }
        try {
            decoded.push_back({base64_util::decode(image.data), *ext});
        } catch (const std::exception& e) {
            throw Error("decode image base64", e);
        }
        // Counts decoded images only, so dropped ones use up no place; whatever follows the 25th
        // is not looked at, not even for broken base64.
        if (decoded.size() == kImagesKept) break;
    }
    // Leaves before the folder is asked for when every image was dropped.
    if (decoded.empty()) co_return paths;
    auto dir = co_await p_.files->ensure_dir(std::move(chat_id), std::string(ChatFileStore::kImages));
    co_await runtime::blocking_void([&] {
        try {
            for (const auto& d : decoded) {
                auto path = dir / fmt::format("{}.{}", id_factory::uuid(), d.ext);
                // Noted before the write, so that a file left half written is removed as well.
                paths.push_back(path.string());
                write_file(path, {reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size()});
            }
        } catch (...) {
            std::error_code ec;
            // The error_code form does not throw, so a file that cannot be removed neither stops
            // the loop nor replaces the original error.
            for (const auto& p : paths) fs::remove(p, ec);
            throw;
        }
    });
    co_return paths;
}

// An image that cannot be read or prepared is skipped with a warning instead of failing the round,
// so the result may be shorter than the paths given. Without vision it is empty, and
// build_llm_prompt then refers to every image by path.
asio::awaitable<std::vector<kiln_core::UserContent>> AgentChat::build_inline_images(
    const entity::ai_provide::Model& provide, const std::vector<std::string>& paths) const {
    std::vector<kiln_core::UserContent> parts;
    if (paths.empty() || !provide.vision) co_return parts;
    const auto options = VisionTranscriber::prepare_options(co_await p_.vision->select_vision_config());
    // The limit is on positions, not successes: a fifth path is not tried in place of one that
    // failed.
    for (std::size_t i = 0; i < paths.size() && i < kImagesInlined; ++i) {
        const auto& path = paths[i];
        auto mime = mime_of_path(path);
        if (!mime) continue;
        std::string bytes;
        std::optional<std::string> failed;
        try {
            bytes = co_await runtime::blocking([&] {
                // Read from the descriptor that was judged, never from the name again.
                std::string error;
                auto read = GuardedFile::read_all(path, error);
                if (!read) throw Error(fmt::format("open {}", path), Error(error));
                return std::move(*read);
            });
        } catch (const std::exception& e) {
            failed = loggable(e);
        }
        if (failed) {
            spdlog::warn("[ai] 读取内联图片失败 path={} error={}", path, *failed);
            continue;
        }
        // Taken now because the bytes are moved into the preparation below; the log line compares
        // both sizes.
        const std::size_t stored = bytes.size();
        PreparedImage prepared;
        try {
            prepared = co_await runtime::blocking(
                [&] { return image_prepare::prepare_inline(std::move(bytes), *mime, options); });
        } catch (const std::exception& e) {
            failed = loggable(e);
        }
        if (failed) {
            spdlog::warn("[ai] 内联图片预处理失败 path={} error={}", path, *failed);
            continue;
        }
        spdlog::info("[ai] 图片内联给视觉模型 path={} {}→{} bytes {}x{}", path, stored, prepared.bytes.size(),
                     prepared.width, prepared.height);
        kiln_core::Image image;
        image.data = kiln_core::DocumentSourceKind::base64(base64_util::encode(prepared.bytes));
        // The type comes from the preparation's result, not from the path, so that it describes
        // the bytes actually sent.
        image.media_type = kiln_core::image_media_type_from_mime(prepared.mime);
        parts.emplace_back(std::move(image));
    }
    co_return parts;
}

// With 6 paths and an inline_count of 4, entries 1 to 4 are marked as attached, 5 and 6 are bare
// paths, and the text says that the other 2 are to be read with image_read. With no paths the
// message is returned unchanged.
std::string AgentChat::build_llm_prompt(const std::string& message, const std::vector<std::string>& paths,
                                        std::size_t inline_count) {
    if (paths.empty()) return message;
    const auto total = paths.size();
    std::string list;
    for (std::size_t i = 0; i < total; ++i) {
        if (i) list += '\n';
        list += i < inline_count ? fmt::format("- [{}] {} (已附在消息中)", i + 1, paths[i])
                                 : fmt::format("- [{}] {}", i + 1, paths[i]);
    }
    std::string out = message + "\n\n[Attached Images]\n";
    if (inline_count == 0) {
        out += fmt::format(
            "用户随本条消息上传了 {} 张图片，已保存为本地文件。需要了解图片内容时，用 image_read 工具按路径读取：\n", total);
        return out + list;
    }
    std::string rest = inline_count < total
                           ? fmt::format("其余 {} 张未随消息附带，需要了解内容时用 image_read 按路径读取。",
                                         total - inline_count)
                           : std::string();
    out += fmt::format("用户随本条消息上传了 {} 张图片，已保存为本地文件；其中前 {} 张已直接附在本条消息中，你可以直接查看。{}\n",
                       total, inline_count, rest);
    out +=
        "直接看图适合理解画面、回答问题、粗读内容；若用户要求逐行精确转写、保持原始排版/换行/表格/试卷格式，"
        "或图片文字密集、长图看不清，请改用 image_read 按路径读取（它按版面 1:1 还原并落盘），不要凭直接观察硬抄。\n";
    return out + list;
}

std::optional<std::string> AgentChat::mime_of_path(const std::string& path) {
    auto ext = fs::path(path).extension().string();
    // The extension includes its dot, so this rejects both a name without one and a name ending in
    // a bare dot.
    if (ext.size() < 2) return std::nullopt;
    std::string lower;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of a non-ASCII name can be. "a.JPG" becomes "jpg" and gives image/jpeg.
    for (char c : ext.substr(1)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    return std::nullopt;
}

}  // namespace velmora
