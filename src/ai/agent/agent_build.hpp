// Free helpers of the role agents: transport-failure detection, the run's
// memory turns, and chat image paths.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/entity/ai_chat_memory.hpp"

namespace velmora {

// True when the error carries a transport failure of a model call (so the
// shared client is reset before a retry).
bool is_transport_error(const std::exception& e);

// The turns of the chat's memory after a run: each earlier turn takes as many
// messages as it held, the run's turn takes the rest.
std::vector<entity::ai_chat_memory::MemoryTurn> split_run_turn(
    const std::string& chat_id, std::vector<entity::ai_chat_memory::MemoryTurn> previous,
    std::vector<nlohmann::json> messages, const std::string& item_id);

// "image/png" etc. from the name's extension alone.
std::optional<std::string> image_media_type(const std::filesystem::path& path);

struct ChatImage {
    std::filesystem::path path;  // canonical
    std::string media_type;
};
// A file under the data directory's "chat" folder with an image extension.
// Throws "VELMORA_DATA_DIR not set" or business error 40087.
ChatImage resolve_chat_image(std::string_view path);

}  // namespace velmora
