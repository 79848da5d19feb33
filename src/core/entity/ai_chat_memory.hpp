// Entity of table `ai_chat_memory`. The current memory of a chat; `id` is the chat's id.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/entity/entity.hpp"
#include "core/json/record.hpp"

namespace velmora::entity::ai_chat_memory {

VELMORA_ENTITY(Model, "ai_chat_memory",
    (std::string, id)
    (nlohmann::json, messages)
    (std::int64_t, timestamp));


// The memory payload that both memory tables keep in `messages`. Model
// messages are carried as their JSON objects.
struct ChatScene {
    std::int16_t task_kind = 0;
    std::optional<std::string> goal;
    std::optional<std::string> language;
    bool operator==(const ChatScene&) const = default;
};
VELMORA_JSON(ChatScene, (task_kind, goal, language))
VELMORA_JSON_OPTIONS(ChatScene, o) { o.camel_case(); }

struct MemoryTurn {
    std::string item_id;
    std::vector<nlohmann::json> messages;
    bool operator==(const MemoryTurn&) const = default;
};
VELMORA_JSON(MemoryTurn, (item_id, messages))
VELMORA_JSON_OPTIONS(MemoryTurn, o) { o.camel_case(); }

// Every message of the turns, in order.
std::vector<nlohmann::json> flatten(const std::vector<MemoryTurn>& turns);

struct MemoryPayload {
    std::string summary;
    std::vector<MemoryTurn> turns;
    std::optional<ChatScene> scene;
};
VELMORA_JSON(MemoryPayload, (summary, turns, scene))
VELMORA_JSON_OPTIONS(MemoryPayload, o) { o.defaults({"summary"}); }

// The older form, read but never written.
struct MemoryPayloadFlat {
    std::string summary;
    std::vector<nlohmann::json> messages;
};
VELMORA_JSON(MemoryPayloadFlat, (summary, messages))
VELMORA_JSON_OPTIONS(MemoryPayloadFlat, o) { o.defaults({"summary"}); }

// The memory as a round uses it.
struct LoadedMemory {
    std::string summary;
    std::vector<MemoryTurn> turns;
    std::optional<ChatScene> scene;
    std::vector<nlohmann::json> messages() const { return flatten(turns); }
};

// Reads a stored payload in any of its three forms (none: no memory row).
// A value that none of them reads is json::DecodeError.
LoadedMemory load_memory(const nlohmann::json* stored);
// The stored form: a MemoryPayload whose objects keep their keys sorted.
nlohmann::json memory_payload(const LoadedMemory& memory);
// The same, the messages moved into the tree rather than copied.
nlohmann::json memory_payload(LoadedMemory&& memory);

}  // namespace velmora::entity::ai_chat_memory
