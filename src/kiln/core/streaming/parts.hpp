// Assembles the facts of a streamed answer (text, reasoning, tool-call pieces)
// into the blocks of one assistant message, in the order blocks first appeared.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kiln/core/completion/message.hpp"
#include "kiln/core/completion/request.hpp"

namespace velmora::kiln_core {

// How the wire names one part of the answer.
struct PartKey {
    bool named = false;
    std::string name;        // Named
    std::uint64_t index = 0;  // Indexed
    std::uint8_t lane = 0;

    static PartKey Named(std::string n) { return PartKey{true, std::move(n), 0, 0}; }
    static PartKey Indexed(std::uint64_t i, std::uint8_t lane) { return PartKey{false, {}, i, lane}; }
    friend bool operator==(const PartKey& a, const PartKey& b) {
        return a.named == b.named && (a.named ? a.name == b.name : a.index == b.index && a.lane == b.lane);
    }
};

struct PartKeyHash {
    std::size_t operator()(const PartKey& k) const noexcept {
        if (k.named) return std::hash<std::string>{}(k.name);
        return std::hash<std::uint64_t>{}(k.index * 31 + k.lane) ^ 0x9e3779b97f4a7c15ull;
    }
};

enum class UnparseableInputPolicy : std::uint8_t { Drop = 0, EmptyObject = 1, Fail = 2, KeepOpen = 3 };

struct ToolInputEnd {
    PartKey key;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> call_id;
    std::optional<std::string> signature;
    std::optional<Value> arguments;
    std::optional<Value> additional_params;
    UnparseableInputPolicy policy = UnparseableInputPolicy::Fail;
};

struct OpenToolInput {
    std::string internal_call_id;
    std::string name;
    PartKey key;
    std::optional<std::string> arguments;
    bool truncated = false;
};

// The argument text of one open tool input never grows past this.
inline constexpr std::size_t kToolInputBound = 33554432;

// What ending a tool input gives: a call with its internal id, an error, or nothing.
struct ToolInputOutcome {
    std::optional<std::pair<ToolCall, std::string>> call;
    std::optional<CompletionError> error;
};

class PartsAccumulator {
public:
    PartsAccumulator() = default;

    // Inline: called for every text delta, nearly always on the block used last.
    void text_delta(std::string_view text) {
        if (auto* t = std::get_if<Text>(&blocks_[ensure_text_block()])) t->text.append(text);
    }
    std::size_t ensure_text_block() {
        if (open_text_key_ && last_text_ && last_text_->first == *open_text_key_) return last_text_->second;
        return find_or_open_text_block();
    }
    void reasoning_delta(const PartKey& key, const std::optional<std::string>& id, std::string_view text);
    void open_fresh_reasoning(const PartKey& key, const std::optional<std::string>& id,
                              std::vector<ReasoningContent> content);
    std::optional<Reasoning> reasoning_end(const PartKey& key, std::optional<Reasoning> restated,
                                           std::optional<std::string> signature);
    Reasoning finish_restated(const PartKey& key, Reasoning restated, std::optional<std::string> signature);
    Reasoning finish_signature_only(const PartKey& key, std::string signature);
    std::string tool_name_delta(const PartKey& key, std::string_view text);
    std::string tool_args_delta(const PartKey& key, std::string_view text);
    std::size_t ensure_open_tool_input(const PartKey& key);
    ToolInputOutcome tool_input_end(const ToolInputEnd& end);
    std::string tool_call(const PartKey& key, ToolCall call, std::string internal_call_id);
    std::vector<AssistantContent> finish();

    // Text-block keys, set by the streaming response when the wire announces or ends a block.
    bool has_text_block(const PartKey& key) const { return text_blocks_.contains(key); }
    bool reasoning_open(const PartKey& key) const { return open_reasoning_.contains(key); }
    std::optional<PartKey>& open_text_key() { return open_text_key_; }
    std::optional<PartKey>& pending_text_key() { return pending_text_key_; }
    bool saw_tool_call() const noexcept { return saw_tool_call_; }
    std::vector<AssistantContent>& blocks() { return blocks_; }

private:
    std::size_t find_or_open_text_block();
    Reasoning* reasoning_at(std::size_t i);
    static void attach_signature(Reasoning& r, std::string signature);

    std::vector<AssistantContent> blocks_;
    std::vector<OpenToolInput> open_tool_inputs_;
    std::optional<PartKey> open_text_key_;
    std::optional<PartKey> pending_text_key_;
    std::uint64_t text_key_seq_ = 0;
    std::uint8_t text_key_lane_ = 5;
    std::unordered_map<PartKey, std::size_t, PartKeyHash> open_reasoning_;
    std::unordered_map<PartKey, std::size_t, PartKeyHash> ended_reasoning_;
    std::unordered_map<PartKey, std::size_t, PartKeyHash> text_blocks_;
    // The entry of text_blocks_ found or made last (a text stream asks for
    // the same block on every delta), tried before the map.
    std::optional<std::pair<PartKey, std::size_t>> last_text_;
    std::unordered_set<PartKey, PartKeyHash> finished_tool_inputs_;
    bool saw_tool_call_ = false;
};

// Whether `a` states everything `b` states (objects member by member, else equal).
bool json_subsumes(const Value& a, const Value& b);

}  // namespace velmora::kiln_core
