#include "ai/agent/agent_build.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/api/result_model.hpp"
#include "core/utf8_util.hpp"
#include "kiln/agent/result.hpp"

namespace velmora {
namespace {

using kiln_core::CompletionError;

bool completion_is_transport(const CompletionError& e) {
    switch (e.kind()) {
        case CompletionError::Kind::HttpError:
        case CompletionError::Kind::ProviderResponse: return true;
        case CompletionError::Kind::ProviderError: return e.payload_text().starts_with("Http client error:");
        default: return false;
    }
}

bool prompt_is_transport(const kiln_agent::PromptError& e) {
    return e.completion_error() && completion_is_transport(*e.completion_error());
}

}  // namespace

bool is_transport_error(const std::exception& e) {
    if (const auto* s = dynamic_cast<const kiln_agent::StreamingError*>(&e)) {
        if (s->completion()) return completion_is_transport(*s->completion());
        if (s->prompt()) return prompt_is_transport(*s->prompt());
        return false;
    }
    if (const auto* p = dynamic_cast<const kiln_agent::PromptError*>(&e)) return prompt_is_transport(*p);
    if (const auto* c = dynamic_cast<const CompletionError*>(&e)) return completion_is_transport(*c);
    return false;
}

std::vector<entity::ai_chat_memory::MemoryTurn> split_run_turn(const std::string& chat_id,
                                                               std::vector<entity::ai_chat_memory::MemoryTurn> previous,
                                                               std::vector<nlohmann::json> messages,
                                                               const std::string& item_id) {
    std::vector<entity::ai_chat_memory::MemoryTurn> out;
    out.reserve(previous.size() + 1);
    std::size_t next = 0;
    for (auto& turn : previous) {
        const std::size_t n = turn.messages.size();
        const std::size_t r = messages.size() - next;
        if (r < n) {
            spdlog::error("[ai] 记忆分组与记忆条数对不上: chat_id=[{}] item_id=[{}] 分组:{} 实际:{}", chat_id, turn.item_id, n, r);
        }
        const std::size_t take = std::min(n, r);
        entity::ai_chat_memory::MemoryTurn t;
        t.item_id = std::move(turn.item_id);
        t.messages.assign(std::make_move_iterator(messages.begin() + next),
                          std::make_move_iterator(messages.begin() + next + take));
        next += take;
        out.push_back(std::move(t));
    }
    entity::ai_chat_memory::MemoryTurn last;
    last.item_id = item_id;
    last.messages.assign(std::make_move_iterator(messages.begin() + next), std::make_move_iterator(messages.end()));
    out.push_back(std::move(last));
    return out;
}

std::optional<std::string> image_media_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2 || !utf8_util::is_valid(ext)) return std::nullopt;
    ext.erase(0, 1);
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "gif") return "image/gif";
    if (ext == "webp") return "image/webp";
    return std::nullopt;
}

ChatImage resolve_chat_image(std::string_view path) {
    const char* data = std::getenv("VELMORA_DATA_DIR");
    if (!data) throw Error("VELMORA_DATA_DIR not set");
    const auto refuse = [] { return to_error(ResultCode::ChatImagePathRefused); };
    std::error_code ec;
    const auto root = std::filesystem::canonical(std::filesystem::path(data) / "chat", ec);
    if (ec) throw refuse();
    const auto file = std::filesystem::canonical(std::filesystem::path(path), ec);
    if (ec) throw refuse();
    // Component-wise prefix: "chat2/x" is not under "chat".
    auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
    if (r != root.end() || f == file.end()) throw refuse();
    if (!std::filesystem::is_regular_file(file, ec)) throw refuse();
    auto media = image_media_type(file);
    if (!media) throw refuse();
    return ChatImage{file, *media};
}

}  // namespace velmora
