/*
 * Turns the raw items of one streamed model turn into events for a consumer and gathers the pieces
 * the finished message is built from. Each item goes through ingest, which forwards it, keeps it
 * back in tool_calls_ or pending_deltas_, or stops at a tool name outside allowed_. After such a
 * stop resolve_pending_invalid must run before the next ingest, which otherwise throws.
 * partial_turn copies the state midway and changes nothing, while finish moves the name sets out
 * and so ends the assembler's use.
 */
#include "kiln/agent/streamed.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_agent {

namespace log = kiln_core::log;
using kiln_core::Text;

namespace {
constexpr std::string_view kTarget = "kiln_agent::agent::run::streamed";
constexpr std::string_view kExcludedWarning =
    "stream items matching kiln's tagged assistant-content serialization were excluded from the assembled assistant "
    "message — replayed assistant blocks are not stream-item shapes, and their content is lost from assembled history";

// A raw item that is an assistant block replayed into the stream.
bool replayed_assistant_block(const Value& v) {
    if (v.is_null()) return false;
    const auto& j = v.raw();
    // Text with additional_params is recognised by its fields alone, before the full decode is
    // tried.
    if (j.is_object() && j.contains("text") && j["text"].is_string() && j.contains("additional_params")) return true;
    try {
        (void)json::from_value<AssistantContent>(v);
        // A value that decodes but is not a JSON object, such as a bare string, does not count as
        // a block.
        return j.is_object();
    } catch (const std::exception&) {
        return false;
    }
}
}  // namespace

// A complete part yields its stored block and ignores the gathered text. An open part yields a
// block made from its deltas, or nothing while they are all empty, so no blank reasoning reaches a
// message.
std::optional<kiln_core::Reasoning> reasoning_from_part(const ReasoningPart& part) {
    if (part.complete) return part.reasoning;
    if (part.text.empty()) return std::nullopt;
    auto r = kiln_core::Reasoning::make(part.text);
    if (part.id) r.id = part.id;
    return r;
}

StreamedTurnAssembler::StreamedTurnAssembler(NameSet available, NameSet allowed)
    : available_(std::move(available)), allowed_(std::move(allowed)) {}

// Covers a turn abandoned before finish, which would otherwise lose excluded blocks without a
// warning. finished_ keeps the warning from being logged twice.
StreamedTurnAssembler::~StreamedTurnAssembler() {
    if (!finished_ && excluded_ > 0) {
        log::event(log::Level::Warn, kTarget, kExcludedWarning, {{"excluded", std::to_string(excluded_)}});
    }
}

// Releases a call whose name has been accepted: the name event comes first, then the buffered
// fragments in arrival order. With `{"a"` and `:1}` waiting, three events come out.
std::vector<StreamedTurnEvent> StreamedTurnAssembler::validate_delta_name(const std::string& id, const std::string& name) {
    auto& entry = pending_deltas_[id];
    if (std::find(delta_order_.begin(), delta_order_.end(), id) == delta_order_.end()) delta_order_.push_back(id);
    // From here on ingest passes argument fragments for this id straight through instead of
    // buffering them.
    entry.name_validated = true;
    std::vector<StreamedTurnEvent> out;
    StreamedTurnEvent ev;
    ev.kind = StreamedTurnEvent::Kind::ToolCallDelta;
    ev.delta = {kiln_core::ToolCallDeltaContent::Kind::Name, name};
    ev.internal_call_id = id;
    out.push_back(ev);
    for (auto& d : entry.deltas) {
        StreamedTurnEvent a;
        a.kind = StreamedTurnEvent::Kind::ToolCallDelta;
        a.delta = {kiln_core::ToolCallDeltaContent::Kind::Arguments, std::move(d)};
        a.internal_call_id = id;
        out.push_back(std::move(a));
    }
    entry.deltas.clear();
    return out;
}

// Parks the assembler until resolve_pending_invalid is called. from_delta records whether the
// whole call is already in hand or only its name was seen.
std::vector<StreamedTurnEvent> StreamedTurnAssembler::surface_invalid_call(ToolCall call, std::string id,
                                                                           std::optional<std::string> args,
                                                                           bool from_delta) {
    // The event gets copies of the call and id, because both are moved into pending_invalid_ next.
    // The name sets are copied too, as later items are still checked against them.
    auto inv = std::make_shared<StreamedInvalidToolCall>(
        StreamedInvalidToolCall{call, id, std::move(args), available_, allowed_});
    pending_invalid_ = PendingInvalid{std::move(id), from_delta ? std::nullopt : std::optional<ToolCall>(std::move(call))};
    StreamedTurnEvent ev;
    ev.kind = StreamedTurnEvent::Kind::InvalidToolCall;
    ev.invalid = std::move(inv);
    return {std::move(ev)};
}

std::vector<StreamedTurnEvent> StreamedTurnAssembler::ingest(const StreamedAssistantContent& item) {
    namespace st = kiln_core::streamed;
    if (pending_invalid_) {
        throw CompletionError::response("streamed turn ingested while an invalid tool call awaits resolution");
    }
    const StreamedTurnEvent forward{};
    if (const auto* t = std::get_if<Text>(&item)) {
        // A Final item clears text_seen_ but leaves text_ readable through text(). The old text is
        // thrown away only here, when the next text begins.
        if (!text_seen_) {
            text_.clear();
            text_seen_ = true;
        }
        text_ += t->text;
        return {forward};
    }
    if (const auto* c = std::get_if<st::ToolCall>(&item)) {
        // This must come before the allowed_ check: the complete call still carries the rejected
        // name and would be surfaced a second time.
        if (auto it = redirected_.find(c->internal_call_id); it != redirected_.end()) {
            ToolCall renamed = c->tool_call;
            renamed.function.name = it->second;
            tool_calls_.emplace_back(std::move(renamed), c->internal_call_id);
            return {};
        }
        // An accepted whole call gives no event; it waits in tool_calls_ for partial_turn or
        // finish.
        if (allowed_.count(c->tool_call.function.name)) {
            tool_calls_.emplace_back(c->tool_call, c->internal_call_id);
            return {};
        }
        return surface_invalid_call(c->tool_call, c->internal_call_id,
                                    kiln_core::json_utils::serialize_json_value(c->tool_call.function.arguments), false);
    }
    if (const auto* d = std::get_if<st::ToolCallDelta>(&item)) {
        const std::string& id = d->internal_call_id;
        if (d->content.kind == kiln_core::ToolCallDeltaContent::Kind::Arguments) {
            auto& entry = pending_deltas_[id];
            if (std::find(delta_order_.begin(), delta_order_.end(), id) == delta_order_.end()) delta_order_.push_back(id);
            if (entry.name_validated) {
                StreamedTurnEvent ev;
                ev.kind = StreamedTurnEvent::Kind::ToolCallDelta;
                ev.delta = d->content;
                ev.internal_call_id = id;
                return {std::move(ev)};
            }
            // No name has been accepted for this id yet, so the fragment is held and the consumer
            // sees nothing.
            entry.deltas.push_back(d->content.text);
            return {};
        }
        if (allowed_.count(d->content.text)) return validate_delta_name(id, d->content.text);
        std::string joined;
        if (auto it = pending_deltas_.find(id); it != pending_deltas_.end()) {
            for (const auto& s : it->second.deltas) joined += s;
        }
        // Arguments may be cut off when the name arrives. Fragments amounting to `{"ci` fail to
        // parse and the call shows an empty object, while the raw text still travels beside it in
        // joined.
        Value args(nlohmann::json::object());
        const auto trimmed = utf8_util::trim(joined);
        if (!trimmed.empty()) {
            try {
                args = Value::parse(trimmed);
            } catch (const std::exception&) {
                args = Value(nlohmann::json::object());
            }
        }
        // This call serves only the event: with from_delta true it is not kept in
        // pending_invalid_.
        ToolCall call = ToolCall::make(kiln_core::ToolCallId::mint(), {d->content.text, std::move(args)});
        return surface_invalid_call(std::move(call), id, joined, true);
    }
    if (const auto* r = std::get_if<st::Reasoning>(&item)) {
        const std::string& key = r->correlation_id;
        const auto& rid = r->reasoning.id;
        auto take = [&](ReasoningPart& p) {
            p.complete = true;
            p.reasoning = r->reasoning;
            if (rid) p.id = rid;
        };
        // A full block looks for its part in three steps: the same key, then an open part with the
        // same id, then the latest complete part with that id. A key match replaces what the part
        // held, even if it was complete.
        for (auto& p : reasoning_parts_) {
            if (p.key == key) {
                take(p);
                return {forward};
            }
        }
        // Without this guard two absent ids would compare equal and unrelated parts would be
        // merged.
        if (rid) {
            for (auto& p : reasoning_parts_) {
                if (!p.complete && p.id == rid) {
                    take(p);
                    return {forward};
                }
            }
            for (auto it = reasoning_parts_.rbegin(); it != reasoning_parts_.rend(); ++it) {
                if (it->complete && it->id == rid) {
                    // The id's block is already complete, so the new content is appended to it
                    // rather than replacing it.
                    for (const auto& c : r->reasoning.content) it->reasoning->content.push_back(c);
                    return {forward};
                }
            }
        }
        ReasoningPart p;
        p.key = key;
        take(p);
        reasoning_parts_.push_back(std::move(p));
        return {forward};
    }
    if (const auto* rd = std::get_if<st::ReasoningDelta>(&item)) {
        ReasoningPart* part = nullptr;
        for (auto& p : reasoning_parts_) {
            // Only open parts take deltas; one arriving after its part was completed starts a new
            // part.
            if (!p.complete && p.key == rd->correlation_id) {
                part = &p;
                break;
            }
        }
        if (!part) {
            reasoning_parts_.push_back(ReasoningPart{rd->correlation_id, std::nullopt, false, {}, std::nullopt});
            // The pointer is taken after push_back, since growth may move the elements.
            part = &reasoning_parts_.back();
        }
        part->text += rd->reasoning;
        // The first id seen stays; later deltas cannot change it.
        if (!part->id && rd->id) part->id = rd->id;
        return {forward};
    }
    if (const auto* f = std::get_if<kiln_core::StreamFinal>(&item)) {
        // The turn cannot close while argument fragments still wait for a name. The check throws
        // before any state is changed.
        if (auto e = pending_delta_error()) throw std::move(*e);
        StreamedTurnEvent ev;
        ev.kind = StreamedTurnEvent::Kind::Final;
        ev.had_text = text_seen_;
        text_seen_ = false;
        finish_reason_ = f->finish_reason;
        ev.finish_reason = f->finish_reason;
        ev.usage = f->usage;
        return {std::move(ev)};
    }
    if (const auto* u = std::get_if<kiln_core::UnknownPayload>(&item)) {
        // A replayed block is only counted and logged here; like other unknown payloads it is
        // still forwarded.
        if (replayed_assistant_block(u->value)) {
            ++excluded_;
            log::event(log::Level::Debug, kTarget,
                       "stream item is a replayed assistant block, not a stream-item shape; excluded from assembly");
        }
    }
    return {forward};
}

// A target renames the parked call, and no target drops it. With nothing parked the call does
// nothing.
std::vector<StreamedTurnEvent> StreamedTurnAssembler::resolve_pending_invalid(const std::optional<std::string>& target) {
    if (!pending_invalid_) return {};
    PendingInvalid p = std::move(*pending_invalid_);
    pending_invalid_.reset();
    // The whole call was in hand, so it is stored under the new name or simply let go, with no
    // events.
    if (p.call) {
        if (target) {
            p.call->function.name = *target;
            tool_calls_.emplace_back(std::move(*p.call), std::move(p.internal_call_id));
        }
        return {};
    }
    if (target) {
        // The complete call is still to come under the old name, so the new one is remembered by
        // id for ingest to apply.
        redirected_[p.internal_call_id] = *target;
        return validate_delta_name(p.internal_call_id, *target);
    }
    // Fragments left behind here would make pending_delta_error fail the turn at its Final item.
    pending_deltas_.erase(p.internal_call_id);
    delta_order_.erase(std::remove(delta_order_.begin(), delta_order_.end(), p.internal_call_id), delta_order_.end());
    return {};
}

std::optional<CompletionError> StreamedTurnAssembler::pending_delta_error() const {
    // Walking delta_order_ rather than the unordered map makes the reported id the first one seen.
    for (const auto& id : delta_order_) {
        auto it = pending_deltas_.find(id);
        if (it == pending_deltas_.end() || it->second.name_validated || it->second.deltas.empty()) continue;
        return CompletionError::response(
            "streamed tool call arguments received before a validated tool name for internal_call_id `" + id + "` (" +
            std::to_string(it->second.deltas.size()) + " buffered argument delta(s))");
    }
    return std::nullopt;
}

PartialStreamedTurn StreamedTurnAssembler::partial_turn(std::optional<std::string> message_id) const {
    PartialStreamedTurn p;
    for (const auto& part : reasoning_parts_) {
        if (auto r = reasoning_from_part(part)) p.reasoning.push_back(std::move(*r));
    }
    for (const auto& [c, id] : tool_calls_) p.tool_calls.push_back(c);
    // After a Final item text_ still holds the closed text, so text_seen_ decides whether it
    // belongs here.
    if (text_seen_) p.text = text_;
    p.message_id = std::move(message_id);
    return p;
}

StreamedTurn StreamedTurnAssembler::finish(const std::vector<AssistantContent>& final_content,
                                           std::optional<std::string> message_id) && {
    // Stops the destructor from repeating the warning logged below.
    finished_ = true;
    std::vector<kiln_core::Reasoning> reasoning;
    for (const auto& part : reasoning_parts_) {
        if (auto r = reasoning_from_part(part)) reasoning.push_back(std::move(*r));
    }
    StreamedTurn t;
    // With calls or reasoning gathered, the content is rebuilt as reasoning, then text, then
    // calls. Only text is taken from final_content, because the other two come from the
    // assembler's own lists. An empty text survives only if it has additional_params.
    if (!tool_calls_.empty() || !reasoning.empty()) {
        for (auto& r : reasoning) t.content.emplace_back(std::move(r));
        for (const auto& c : final_content) {
            const auto* tx = std::get_if<Text>(&c);
            if (tx && (!tx->text.empty() || tx->additional_params)) t.content.push_back(c);
        }
        for (const auto& [c, id] : tool_calls_) t.content.emplace_back(c);
    } else {
        t.content = final_content;
    }
    // Pairs each call's own id with the internal id used in the stream events, in the order the
    // calls were stored.
    for (auto& [c, id] : tool_calls_) t.call_links.emplace_back(c.id.str(), id);
    t.message_id = std::move(message_id);
    t.finish_reason = finish_reason_;
    t.available_tools = std::move(available_);
    t.allowed_tools = std::move(allowed_);
    if (excluded_ > 0) log::event(log::Level::Warn, kTarget, kExcludedWarning, {{"excluded", std::to_string(excluded_)}});
    return t;
}

}  // namespace velmora::kiln_agent
