// Text and reasoning as the chat shows them: every delta at once under its
// segment's item id, and the whole segment once more, stored, when it ends.
#include <algorithm>

#include "ai/service/service_agent.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/stream/stream_runner.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event_agent.hpp"
#include "core/time_util.hpp"

namespace velmora {

// Keeps streamed text and reasoning in two optional slots and turns them into chat events. An
// append closes the other kind's segment first, opens its own slot if needed, relays the delta and
// only then adds it to the segment's text. Starting from empty slots, at most one is therefore
// open between appends. Closing a segment sends its collected text under the same item id and
// start time as its deltas.
OpenSegment OpenSegment::open() { return OpenSegment{id_factory::uuid(), {}, time_util::now_millis()}; }

namespace {

bool shown(const AiRunContext& ctx, bool reasoning) { return reasoning ? ctx.flags.push_reasoning : ctx.flags.push_text; }

RespAgentDelta delta_of(const AiRunContext& ctx, std::string text) {
    RespAgentDelta d;
    d.head.req_id = ctx.req_id;
    d.run_id = ctx.run_id;
    d.delta = std::move(text);
    return d;
}

}  // namespace

void AiStreamRunner::relay_delta(const AiRunContext& ctx, const OpenSegment& seg, const std::string& delta,
                                 bool reasoning) const {
    if (!shown(ctx, reasoning)) return;
    auto chat = sessions_->chat_id(ctx.req_id);
    if (!chat) return;
    auto d = delta_of(ctx, delta);
    // The segment is dated by its first delta: both carry one time.
    std::optional<std::int64_t> at;
    // Empty text marks the first delta, which works only because the append methods add the delta
    // after relaying it. Later deltas carry no time.
    if (seg.text.empty()) at = seg.started_ms;
    agents_->handler_agent_event(reasoning ? RespEventAgent::reasoning_delta(std::move(d))
                                           : RespEventAgent::text_delta(std::move(d)),
                                 std::move(*chat), std::nullopt, seg.item_id, at);
}

void AiStreamRunner::finish_segment(const AiRunContext& ctx, std::optional<OpenSegment>& slot, bool reasoning) const {
    if (!slot) return;
    // The slot is emptied before any early return, so a hidden, blank or chatless segment is
    // closed too and the next delta opens a new one.
    OpenSegment seg = std::move(*slot);
    slot.reset();
    if (!shown(ctx, reasoning)) return;
    // A segment of whitespace alone, or with no text, gets no closing event, although its deltas
    // may already have been relayed.
    if (std::all_of(seg.text.begin(), seg.text.end(), [](unsigned char c) { return std::isspace(c) != 0; })) return;
    auto chat = sessions_->chat_id(ctx.req_id);
    if (!chat) return;
    auto d = delta_of(ctx, std::move(seg.text));
    // The item id is the third argument here and the fourth stays empty, the reverse of
    // relay_delta; swapping them would compile unnoticed if both have the same type.
    agents_->handler_agent_event(reasoning ? RespEventAgent::reasoning_segment(std::move(d))
                                           : RespEventAgent::text_segment(std::move(d)),
                                 std::move(*chat), std::move(seg.item_id), std::nullopt, seg.started_ms);
}

void AiStreamRunner::append_text_delta(const AiRunContext& ctx, std::optional<OpenSegment>& text,
                                       std::optional<OpenSegment>& reasoning, const std::string& delta) const {
    // Ending the reasoning first puts its closing event ahead of the new text's first delta.
    finish_segment(ctx, reasoning, true);
    if (!text) text = OpenSegment::open();
    relay_delta(ctx, *text, delta, false);
    text->text += delta;
}

void AiStreamRunner::append_reasoning_delta(const AiRunContext& ctx, std::optional<OpenSegment>& text,
                                            std::optional<OpenSegment>& reasoning, const std::string& delta) const {
    finish_segment(ctx, text, false);
    if (!reasoning) reasoning = OpenSegment::open();
    relay_delta(ctx, *reasoning, delta, true);
    reasoning->text += delta;
}

// An empty slot is skipped, so a second call sends nothing more.
void AiStreamRunner::finish_open_segments(const AiRunContext& ctx, std::optional<OpenSegment>& text,
                                          std::optional<OpenSegment>& reasoning) const {
    finish_segment(ctx, reasoning, true);
    finish_segment(ctx, text, false);
}

}  // namespace velmora
