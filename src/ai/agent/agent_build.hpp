// Free helpers of the role agents: transport-failure detection, the run's
// memory turns, and chat image paths.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/entity/ai_chat_memory.hpp"
#include "core/entity/ai_provide.hpp"
#include "kiln/agent/agent.hpp"

namespace velmora {

// The role a run is executed under (6 and 7 are no roles).
enum class AgentRole : std::int16_t { Router = 1, Main = 2, Audit = 3, Alert = 4, Discover = 5, Direct = 8 };
std::string as_name(AgentRole role);

// An agent with the row's id parameters and no tool server. Throws the factory's error.
kiln_agent::Agent build_agent(const entity::ai_provide::Model& row, std::string_view preamble,
                              std::vector<kiln_agent::DynamicTool> tools);
// One run without streaming: at most `max_turns` turns, four tool calls at once.
// Throws the run's PromptError.
boost::asio::awaitable<std::string> prompt_agent_with_turns(kiln_agent::Agent agent, std::string prompt,
                                                            std::uint64_t max_turns);

// The answer text of one streamed run of the prompt as a user message.
// Throws the stream's error; no time limit of its own.
boost::asio::awaitable<std::string> stream_prompt_text(kiln_agent::Agent agent, std::string prompt);

// One streamed run of the message; `on_delta` sees every text delta and
// returns true to stop the stream there (the request ends with it). The
// answer is the final response's text when not blank, else the deltas
// joined (always the deltas once stopped). Throws the stream's error.
struct StreamedText {
    std::string text;
    bool stopped = false;
};
boost::asio::awaitable<StreamedText> stream_prompt_text_until(kiln_agent::Agent agent, kiln_core::Message prompt,
                                                              std::function<bool(std::string_view)> on_delta);

// The context folder: its own preamble (limit 3000 characters), thinking off.
struct AgentFold {
    static constexpr std::size_t kFoldMaxChars = 3000;
    static std::string preamble();
    static kiln_agent::Agent build_ai_agent(const entity::ai_provide::Model& row);
    static std::string render_user_prompt(std::string_view summary, std::string_view transcript);
};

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
