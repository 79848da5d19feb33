/*
 * Builds the ordered block list of one assistant message from streamed pieces. Text, reasoning and
 * completed calls are appended to blocks_, and the maps from part key to block index stay valid
 * because blocks are only appended until finish() moves them out. Tool input takes another path:
 * its name and argument text gather in open_tool_inputs_ and become a block only when
 * tool_input_end() or tool_call() completes the call. A new reasoning or tool-call block closes
 * the open text key, so text that follows starts its own block and the order of the answer is
 * kept.
 */
#include "kiln/core/streaming/parts.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"
#include "kiln/core/id.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core {
namespace {

constexpr std::string_view kTarget = "kiln_core::streaming::parts";

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The rule recurses, so extra members are allowed in a at every object depth, while an array must
// match as a whole. With a = {"x":1,"y":2} and b = {"x":1} the result is true; swapped, it is
// false because "y" is not found.
bool subsumes(const nlohmann::json& a, const nlohmann::json& b) {
    if (a.is_object() && b.is_object()) {
        for (auto it = b.begin(); it != b.end(); ++it) {
            auto found = a.find(it.key());
            if (found == a.end() || !subsumes(*found, *it)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace

bool json_subsumes(const Value& a, const Value& b) { return subsumes(a.raw(), b.raw()); }

// ---- text

std::size_t PartsAccumulator::find_or_open_text_block() {
    // An open key that has a block continues that block; refreshing last_text_ lets the next delta
    // skip the map lookup.
    if (open_text_key_) {
        auto it = text_blocks_.find(*open_text_key_);
        if (it != text_blocks_.end()) {
            last_text_.emplace(it->first, it->second);
            return it->second;
        }
    }
    PartKey key;
    // A key announced before any text is used up here, so the block is created only once something
    // needs it. Without one, a generated key is taken from text_key_seq_.
    if (pending_text_key_) {
        key = std::move(*pending_text_key_);
        pending_text_key_.reset();
    } else {
        key = PartKey::Indexed(text_key_seq_, text_key_lane_);
        // The counter stops at its maximum instead of wrapping to 0, which would reuse the key of
        // the first generated block.
        if (text_key_seq_ != UINT64_MAX) ++text_key_seq_;
    }
    blocks_.emplace_back(Text{});
    text_blocks_[key] = blocks_.size() - 1;
    last_text_.emplace(key, blocks_.size() - 1);
    open_text_key_ = std::move(key);
    return blocks_.size() - 1;
}

// ---- reasoning

Reasoning* PartsAccumulator::reasoning_at(std::size_t i) {
    return i < blocks_.size() ? std::get_if<Reasoning>(&blocks_[i]) : nullptr;
}

void PartsAccumulator::open_fresh_reasoning(const PartKey& key, const std::optional<std::string>& id,
                                            std::vector<ReasoningContent> content) {
    // Closing the text key makes text "A", reasoning, text "B" come out as three blocks; otherwise
    // "B" would be joined to "A" ahead of the reasoning.
    open_text_key_.reset();
    blocks_.emplace_back(Reasoning{id, std::move(content)});
    open_reasoning_[key] = blocks_.size() - 1;
}

void PartsAccumulator::reasoning_delta(const PartKey& key, const std::optional<std::string>& id, std::string_view text) {
    if (auto it = open_reasoning_.find(key); it != open_reasoning_.end()) {
        Reasoning* r = reasoning_at(it->second);
        if (!r) return;
        // Deltas extend the last piece only when it is plain text; after a piece of another kind,
        // or in a block opened with no content, a new text piece is started.
        if (!r->content.empty() && r->content.back().kind == ReasoningContent::Kind::Text) {
            r->content.back().text.append(text);
        } else {
            r->content.push_back(ReasoningContent::plain(std::string(text)));
        }
        return;
    }
    open_fresh_reasoning(key, id, {ReasoningContent::plain(std::string(text))});
}

// Signs the last text piece that has no signature yet, searching from the back. When there is
// none, an empty text piece is added to carry the signature, so it is not lost.
void PartsAccumulator::attach_signature(Reasoning& r, std::string signature) {
    for (auto it = r.content.rbegin(); it != r.content.rend(); ++it) {
        if (it->kind == ReasoningContent::Kind::Text && !it->signature) {
            it->signature = std::move(signature);
            return;
        }
    }
    r.content.push_back(ReasoningContent::plain("", std::move(signature)));
}

// Ends the block open under the key, or handles a late end for a key that is already closed or was
// never opened. The returned value is a copy of the affected block, and none means that nothing
// changed that a consumer should see.
std::optional<Reasoning> PartsAccumulator::reasoning_end(const PartKey& key, std::optional<Reasoning> restated,
                                                         std::optional<std::string> signature) {
    if (auto it = open_reasoning_.find(key); it != open_reasoning_.end()) {
        const std::size_t i = it->second;
        open_reasoning_.erase(it);
        if (restated && i < blocks_.size()) {
            std::optional<std::string> id = restated->id;
            // A restatement replaces the streamed content in place, so the block keeps its
            // position. If it brings no id, the id seen while streaming is carried over.
            if (!id) {
                if (Reasoning* old = reasoning_at(i)) id = old->id;
            }
            blocks_[i] = Reasoning{std::move(id), std::move(restated->content)};
        }
        if (signature) {
            if (Reasoning* r = reasoning_at(i)) attach_signature(*r, std::move(*signature));
        }
        // The index moves from the open map to the ended map, so a signature that arrives after
        // the end can still find its block.
        ended_reasoning_[key] = i;
        if (Reasoning* r = reasoning_at(i)) return *r;
        return std::nullopt;
    }
    if (auto it = ended_reasoning_.find(key); it != ended_reasoning_.end()) {
        if (restated) return finish_restated(key, std::move(*restated), std::move(signature));
        if (!signature) return std::nullopt;
        Reasoning* r = reasoning_at(it->second);
        if (!r) return std::nullopt;
        // A late signature goes onto the ended block only while none of its text is signed. After
        // that it gets a block of its own, so an earlier signature is neither replaced nor mixed
        // with the new one.
        const bool signed_already = std::any_of(r->content.begin(), r->content.end(), [](const ReasoningContent& c) {
            return c.kind == ReasoningContent::Kind::Text && c.signature;
        });
        if (signed_already) return finish_signature_only(key, std::move(*signature));
        attach_signature(*r, std::move(*signature));
        return *r;
    }
    if (restated) return finish_restated(key, std::move(*restated), std::move(signature));
    if (signature) return finish_signature_only(key, std::move(*signature));
    return std::nullopt;
}

Reasoning PartsAccumulator::finish_restated(const PartKey& key, Reasoning restated, std::optional<std::string> signature) {
    // Signed before the copy into blocks_, so the stored block and the returned one are the same.
    // The key then points at this newest block, which is where a later signature will look.
    if (signature) attach_signature(restated, std::move(*signature));
    open_text_key_.reset();
    blocks_.emplace_back(restated);
    ended_reasoning_[key] = blocks_.size() - 1;
    return restated;
}

Reasoning PartsAccumulator::finish_signature_only(const PartKey& key, std::string signature) {
    open_text_key_.reset();
    Reasoning r{std::nullopt, {ReasoningContent::plain("", std::move(signature))}};
    blocks_.emplace_back(r);
    ended_reasoning_[key] = blocks_.size() - 1;
    return r;
}

// ---- tool inputs

std::size_t PartsAccumulator::ensure_open_tool_input(const PartKey& key) {
    for (std::size_t i = 0; i < open_tool_inputs_.size(); ++i) {
        if (open_tool_inputs_[i].key == key) return i;
    }
    // A delta for a finished key starts a new call with a new internal id. The finished mark has
    // to go, or the end of this new call could be taken for a repeat once the input is no longer
    // open.
    finished_tool_inputs_.erase(key);
    open_tool_inputs_.push_back(OpenToolInput{id::generate(), {}, key, std::nullopt, false});
    return open_tool_inputs_.size() - 1;
}

std::string PartsAccumulator::tool_name_delta(const PartKey& key, std::string_view text) {
    OpenToolInput& in = open_tool_inputs_[ensure_open_tool_input(key)];
    // A later name replaces the earlier one rather than extending it, and an empty delta leaves a
    // known name alone.
    if (!text.empty()) in.name = text;
    return in.internal_call_id;
}

std::string PartsAccumulator::tool_args_delta(const PartKey& key, std::string_view text) {
    OpenToolInput& in = open_tool_inputs_[ensure_open_tool_input(key)];
    if (!in.arguments) in.arguments.emplace();
    std::string& args = *in.arguments;
    // A placeholder null before the real arguments.
    if (trim(args) == "null" && !trim(text).empty()) args.clear();
    // The sum is held at SIZE_MAX so that it cannot wrap around and pass the bound check. A delta
    // that would cross the bound is dropped whole, and the truncated flag makes the log entry
    // appear once per input.
    const std::size_t total = args.size() > SIZE_MAX - text.size() ? SIZE_MAX : args.size() + text.size();
    if (total <= kToolInputBound) {
        args.append(text);
    } else if (!in.truncated) {
        in.truncated = true;
        log::event(log::Level::Warn, kTarget,
                   "streamed tool-call input exceeded the accumulation bound; truncating — the call will finalize "
                   "through the wire's unparseable-input policy",
                   {{"tool", in.name}});
    }
    return in.internal_call_id;
}

// Closes an input by taking it out of the open list, settling its name and arguments, and
// appending the call. An end without earlier deltas also works, from an empty input with a fresh
// internal id.
ToolInputOutcome PartsAccumulator::tool_input_end(const ToolInputEnd& end) {
    std::optional<OpenToolInput> removed;
    std::size_t position = 0;
    for (std::size_t i = 0; i < open_tool_inputs_.size(); ++i) {
        if (open_tool_inputs_[i].key == end.key) {
            removed = std::move(open_tool_inputs_[i]);
            open_tool_inputs_.erase(open_tool_inputs_.begin() + static_cast<std::ptrdiff_t>(i));
            position = i;
            break;
        }
    }
    // A repeated end for a finished key yields nothing, so one call is not appended twice; it is
    // logged only when it carries a name or arguments.
    if (!removed && finished_tool_inputs_.contains(end.key)) {
        if (end.name || end.arguments) {
            log::event(log::Level::Debug, kTarget, "ignoring a payload-bearing repeated end for a finished tool call",
                       {{"carries_name", end.name ? "true" : "false"},
                        {"carries_arguments", end.arguments ? "true" : "false"}});
        }
        return {};
    }
    // Copied rather than moved, because put_back() may still have to restore the removed input
    // unchanged at its old position.
    OpenToolInput input = removed ? *removed : OpenToolInput{id::generate(), {}, end.key, std::nullopt, false};
    auto put_back = [&] {
        if (removed) open_tool_inputs_.insert(open_tool_inputs_.begin() + static_cast<std::ptrdiff_t>(position), *removed);
    };

    std::string name = end.name && !end.name->empty() ? *end.name : input.name;
    // A call without a name cannot be built. KeepOpen restores the input to wait for more; the
    // other policies finish the key quietly, Fail included.
    if (name.empty()) {
        if (end.policy == UnparseableInputPolicy::KeepOpen) put_back();
        else finished_tool_inputs_.insert(end.key);
        return {};
    }

    Value arguments;
    std::optional<std::string> error;
    // Arguments stated by the end win, and the gathered text is then not parsed at all. Missing or
    // blank text counts as a call without arguments and gives an empty object.
    if (end.arguments) {
        arguments = *end.arguments;
    } else if (!input.arguments) {
        arguments = Value(nlohmann::json::object());
    } else {
        const std::string_view text = trim(*input.arguments);
        if (text.empty()) {
            arguments = Value(nlohmann::json::object());
        } else {
            try {
                arguments = Value::parse(text);
            } catch (const std::exception& e) {
                error = e.what();
            }
        }
        // Text that lost a delta may still parse by chance, so truncation is treated as an error
        // of its own.
        if (!error && input.truncated) error = "tool-call input exceeded the accumulation bound";
    }
    if (error) {
        switch (end.policy) {
            case UnparseableInputPolicy::Drop:
                log::event(log::Level::Debug, kTarget, "dropping streamed tool call whose arguments never fully arrived",
                           {{"tool", name}});
                finished_tool_inputs_.insert(end.key);
                return {};
            // Leaves the switch and goes on to build the call, with the error discarded.
            case UnparseableInputPolicy::EmptyObject: arguments = Value(nlohmann::json::object()); break;
            case UnparseableInputPolicy::Fail:
                return {std::nullopt, CompletionError::response("tool call `" + name +
                                                                "` arrived with malformed JSON input: " + *error)};
            case UnparseableInputPolicy::KeepOpen: put_back(); return {};
        }
    }

    // Without an explicit id, a named key serves as the wire id: a key named "call_7" gives
    // "call_7". An indexed key is only a position and is not used.
    std::optional<std::string_view> wire_id;
    if (end.id) wire_id = *end.id;
    else if (end.key.named) wire_id = end.key.name;
    std::optional<std::string_view> call_id;
    if (end.call_id) call_id = *end.call_id;
    auto provider = ProviderCallId::from_optional_wire(call_id, wire_id);
    ToolCall call{provider ? ToolCallId::from(provider->call_id) : ToolCallId::mint(), provider,
                  ToolFunction{std::move(name), std::move(arguments)}, end.signature, end.additional_params};
    finished_tool_inputs_.insert(end.key);
    saw_tool_call_ = true;
    open_text_key_.reset();
    blocks_.emplace_back(call);
    return {std::pair<ToolCall, std::string>{std::move(call), std::move(input.internal_call_id)}, std::nullopt};
}

// Records a call that arrived whole. If its pieces were also streamed, the matching open input is
// consumed, so the call is stored once and keeps the internal id its deltas were yielded under.
std::string PartsAccumulator::tool_call(const PartKey& key, ToolCall call, std::string internal_call_id) {
    std::optional<std::size_t> consumed;
    for (std::size_t i = 0; i < open_tool_inputs_.size(); ++i) {
        if (open_tool_inputs_[i].key == key) {
            consumed = i;
            break;
        }
    }
    // The pieces may have been keyed by index while the whole call has a name as key. Adoption
    // needs exactly one indexed input open, since with two the choice would be a guess, and its
    // name and arguments must not contradict the call. Streamed {"a":1} fits a call with
    // {"a":1,"b":2}; half-received text does not parse and rules the match out.
    if (!consumed && key.named) {
        std::optional<std::size_t> first;
        std::size_t indexed = 0;
        for (std::size_t i = 0; i < open_tool_inputs_.size(); ++i) {
            if (!open_tool_inputs_[i].key.named) {
                ++indexed;
                if (!first) first = i;
            }
        }
        if (first && indexed == 1) {
            const OpenToolInput& in = open_tool_inputs_[*first];
            bool ok = in.name.empty() || in.name == call.function.name;
            if (ok && in.arguments) {
                const std::string_view text = trim(*in.arguments);
                if (!text.empty() && text != "null") {
                    try {
                        ok = json_subsumes(call.function.arguments, Value::parse(text));
                    } catch (const std::exception&) {
                        ok = false;
                    }
                }
            }
            if (ok) consumed = first;
        }
    }
    std::string id = std::move(internal_call_id);
    if (consumed) {
        OpenToolInput in = std::move(open_tool_inputs_[*consumed]);
        open_tool_inputs_.erase(open_tool_inputs_.begin() + static_cast<std::ptrdiff_t>(*consumed));
        // The consumed key is finished as well as the call's own, so a later end under the index
        // does not produce a second call.
        finished_tool_inputs_.insert(in.key);
        id = std::move(in.internal_call_id);
    }
    finished_tool_inputs_.insert(key);
    saw_tool_call_ = true;
    open_text_key_.reset();
    blocks_.emplace_back(std::move(call));
    return id;
}

// Moves the blocks out and resets all state, as the stored indexes would be meaningless for the
// next message. An empty text block is skipped unless it carries parameters.
std::vector<AssistantContent> PartsAccumulator::finish() {
    std::vector<AssistantContent> out;
    for (auto& b : blocks_) {
        if (const auto* t = std::get_if<Text>(&b); t && t->text.empty() && !t->additional_params) continue;
        out.push_back(std::move(b));
    }
    *this = PartsAccumulator();
    return out;
}

}  // namespace velmora::kiln_core
