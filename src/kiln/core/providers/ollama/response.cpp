/*
 * Decodes Ollama answers, whole or streamed, into the neutral response types. A whole answer
 * passes through read_response and then to_completion_response. A streamed body is cut into lines
 * by the frame source; the adapter parses each line with the same read_response in classify, and
 * interpret turns the record into pending events. The frame source keeps the unfinished line and
 * the end flag between chunks, and the adapter keeps its reasoning state and call counter between
 * records, so records must be interpreted in arrival order. Shape errors are raised as
 * json::DecodeError, and unusable whole answers as CompletionError.
 */
#include "kiln/core/providers/ollama/response.hpp"

#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"
#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::ollama {
namespace {

using njson = nlohmann::json;

using namespace walk::tree;
// A missing key and an explicit null both give nullopt. Values held as signed or floating numbers,
// such as -1 or 1.5, are refused rather than converted.
std::optional<std::uint64_t> opt_u64(const njson& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned()) invalid(*it, "u64");
    return it->get<std::uint64_t>();
}

// The role decides what is required: content for user and system, content and tool_name for tool,
// and neither for assistant, whose missing content becomes an empty string. Any other role is an
// error.
Message read_message(const njson& j) {
    if (!j.is_object()) invalid(j, "internally tagged enum Message");
    Message m;
    m.role = str(need(j, "role"));
    if (m.role == "user" || m.role == "system") {
        m.content = str(need(j, "content"));
    } else if (m.role == "tool") {
        m.tool_name = str(need(j, "tool_name"));
        m.content = str(need(j, "content"));
    } else if (m.role == "assistant") {
        m.content = opt_str(j, "content").value_or("");
        m.thinking = opt_str(j, "thinking");
        // Missing or null leaves the list empty, but one malformed entry rejects the whole
        // message. The arguments must be present, yet may be JSON of any type.
        if (auto calls = j.find("tool_calls"); calls != j.end() && !calls->is_null()) {
            if (!calls->is_array()) invalid(*calls, "a sequence");
            for (const auto& c : *calls) {
                if (!c.is_object()) invalid(c, "struct ToolCall");
                const njson& f = need(c, "function");
                if (!f.is_object()) invalid(f, "struct Function");
                m.tool_calls.push_back(ToolCall{opt_str(c, "id"), str(need(f, "name")), Value(need(f, "arguments"))});
            }
        }
    } else {
        fail("unknown variant `" + m.role + "`, expected one of `user`, `assistant`, `system`, `tool`");
    }
    m.name = opt_str(j, "name");
    return m;
}

}  // namespace

CompletionResponse read_response(std::string_view text) {
    const Value tree = openai::parse_strict(text);
    // Refers into tree, which therefore has to live until the last field has been read.
    const njson& j = tree.raw();
    if (!j.is_object()) invalid(j, "struct CompletionResponse");
    CompletionResponse r;
    r.model = str(need(j, "model"));
    r.created_at = str(need(j, "created_at"));
    r.message = read_message(need(j, "message"));
    const njson& done = need(j, "done");
    if (!done.is_boolean()) invalid(done, "a boolean");
    r.done = done.get<bool>();
    r.done_reason = opt_str(j, "done_reason");
    r.total_duration = opt_u64(j, "total_duration");
    r.load_duration = opt_u64(j, "load_duration");
    r.prompt_eval_count = opt_u64(j, "prompt_eval_count");
    r.prompt_eval_duration = opt_u64(j, "prompt_eval_duration");
    r.eval_count = opt_u64(j, "eval_count");
    r.eval_duration = opt_u64(j, "eval_duration");
    return r;
}

// Absent values are written as null instead of being left out, so the record has the same keys
// whatever the server sent.
Value final_record_value(const CompletionResponse& r) {
    njson out{{"model", r.model},
              {"done_reason", r.done_reason ? njson(*r.done_reason) : njson(nullptr)},
              {"total_duration", r.total_duration ? njson(*r.total_duration) : njson(nullptr)},
              {"load_duration", r.load_duration ? njson(*r.load_duration) : njson(nullptr)},
              {"prompt_eval_count", r.prompt_eval_count ? njson(*r.prompt_eval_count) : njson(nullptr)},
              {"prompt_eval_duration", r.prompt_eval_duration ? njson(*r.prompt_eval_duration) : njson(nullptr)},
              {"eval_count", r.eval_count ? njson(*r.eval_count) : njson(nullptr)},
              {"eval_duration", r.eval_duration ? njson(*r.eval_duration) : njson(nullptr)}};
    return Value(std::move(out));
}

// Extends the final record with the message, the creation time and the done flag. An assistant
// message gets a tool_calls array even when it is empty, while thinking appears only if it was
// set.
Value to_value(const CompletionResponse& r) {
    Value v = final_record_value(r);
    njson msg{{"role", r.message.role}, {"content", r.message.content}};
    if (r.message.thinking) msg["thinking"] = *r.message.thinking;
    njson calls = njson::array();
    for (const auto& c : r.message.tool_calls) calls.push_back({{"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments.raw()}}}});
    if (r.message.role == "assistant") msg["tool_calls"] = std::move(calls);
    v.raw()["created_at"] = r.created_at;
    v.raw()["message"] = std::move(msg);
    v.raw()["done"] = r.done;
    return v;
}

// An unknown reason is kept as its own text instead of being dropped, and a missing one stays
// missing.
std::optional<FinishReason> finish_reason_of(const std::optional<std::string>& d) {
    if (!d) return std::nullopt;
    if (*d == "stop") return FinishReason::of(FinishReason::Kind::Stop);
    if (*d == "length") return FinishReason::of(FinishReason::Kind::Length);
    return FinishReason::other_reason(*d);
}

// Missing counts are taken as 0. The total is computed because the record has no such field: 12
// prompt and 30 answer tokens give 42.
kiln_core::Usage usage_of(const CompletionResponse& r) {
    kiln_core::Usage u;
    u.input_tokens = r.prompt_eval_count.value_or(0);
    u.output_tokens = r.eval_count.value_or(0);
    u.total_tokens = u.input_tokens + u.output_tokens;
    return u;
}

// Splits "<think>plan</think> Hi" into "plan" and "Hi". With qwen3 set, the opening tag may be
// missing, but then the closing tag must have a line feed before it and two after it. If no
// complete block is found, the content comes back whole, with its leading blanks.
std::pair<std::optional<std::string_view>, std::string_view> split_legacy_thinking(std::string_view content, bool qwen3) {
    // Relies on trim returning a slice of its input: the distance between the two data pointers is
    // the number of leading blanks. For "  hi " it is 2, which leaves "hi " with its trailing
    // blank.
    std::string_view t = utf8_util::trim(content);
    // Only the leading side is trimmed here.
    t = content.substr(static_cast<std::size_t>(t.data() - content.data()));
    std::string_view search;
    std::string_view close;
    if (t.starts_with("<think>")) {
        search = t.substr(7);
        close = "</think>";
    } else if (qwen3) {
        search = t;
        close = "\n</think>\n\n";
    } else {
        return {std::nullopt, content};
    }
    const auto at = search.find(close);
    if (at == std::string_view::npos) return {std::nullopt, content};
    std::string_view reasoning = utf8_util::trim(search.substr(0, at));
    std::string_view rest = search.substr(at + close.size());
    const std::string_view trimmed_rest = utf8_util::trim(rest);
    // A blank remainder becomes an empty slice at the end of rest; otherwise only its leading
    // blanks are cut, again by pointer distance.
    rest = trimmed_rest.empty() ? rest.substr(rest.size()) : rest.substr(static_cast<std::size_t>(trimmed_rest.data() - rest.data()));
    // An empty block yields no reasoning but is still removed: "<think></think>Hi" gives nullopt
    // and "Hi".
    return {reasoning.empty() ? std::nullopt : std::optional<std::string_view>(reasoning), rest};
}

// Builds the items in a fixed order: reasoning, text, tool calls. Throws if the role is not
// assistant or if nothing is left to return.
kiln_core::CompletionResponse to_completion_response(CompletionResponse r) {
    const kiln_core::Usage usage = usage_of(r);
    std::optional<FinishReason> finish = finish_reason_of(r.done_reason);
    std::string lower = r.model;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Found anywhere in the model name and in any letter case, so "Qwen3:8b" matches.
    const bool qwen3 = lower.find("qwen3") != std::string::npos;
    if (r.message.role != "assistant") throw CompletionError::response("Chat response does not include an assistant message");
    std::vector<AssistantContent> items;
    // A view into r.message.content, which must stay untouched until the text is copied into an
    // item below.
    std::string_view text = r.message.content;
    // A filled thinking field takes precedence; the content is then not searched for tags and
    // passes through as it is.
    if (r.message.thinking && !r.message.thinking->empty()) {
        items.push_back(Reasoning::make_with_signature(*r.message.thinking, std::nullopt));
    } else {
        auto [reasoning, rest] = split_legacy_thinking(r.message.content, qwen3);
        if (reasoning) items.push_back(Reasoning::make_with_signature(*reasoning, std::nullopt));
        text = rest;
    }
    if (!text.empty()) items.push_back(AssistantContent::text(std::string(text)));
    bool has_call = false;
    for (const auto& c : r.message.tool_calls) {
        items.push_back(AssistantContent::tool_call(c.id.value_or(""), c.name, c.arguments));
        has_call = true;
    }
    if (items.empty()) throw CompletionError::response("Response contained no message or tool call (empty)");
    kiln_core::CompletionResponse out;
    out.choice = std::move(items);
    out.usage = usage;
    out.provider = "ollama";
    if (!r.model.empty()) out.model = r.model;
    // Only a plain stop is turned into ToolCalls. A length finish stays as it is, so that a
    // cut-off answer with calls can still be recognised.
    if (finish && finish->kind == FinishReason::Kind::Stop && has_call) finish = FinishReason::of(FinishReason::Kind::ToolCalls);
    out.finish_reason = finish;
    return out;
}

// The raw record holds the model, finish reason, durations and counts, but no message text, so it
// can be built after the text has been moved away.
StreamFinal stream_final(const CompletionResponse& last) {
    StreamFinal f = StreamFinal::make("ollama", usage_of(last));
    f = std::move(f).with_optional_finish_reason(finish_reason_of(last.done_reason));
    if (!last.model.empty()) f = std::move(f).with_optional_model(last.model);
    f.raw = final_record_value(last);
    return f;
}

// Lines may span chunks: after "{a" nothing is returned, and a following "}\n{b" returns "{a}" and
// keeps "{b". One chunk can also return several lines.
std::vector<std::string> NdjsonBuffer::decode(std::string_view chunk) {
    buffer_.append(chunk);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t at = buffer_.find('\n'); at != std::string::npos; at = buffer_.find('\n', start)) {
        if (at > start) lines.emplace_back(buffer_.substr(start, at - start));
        start = at + 1;
    }
    // The consumed bytes are removed once after the loop, since start indexes into the buffer
    // while it runs. Without a line feed start is 0 and nothing is erased.
    buffer_.erase(0, start);
    return lines;
}

// A line that does not decode is returned as an event holding the error, not thrown. scratch is
// declared outside the call so that any text placed in it outlives the parsing.
internal::WireEvent<CompletionResponse> OllamaAdapter::classify(internal::WireFrame frame) {
    std::string scratch;
    try {
        return internal::WireEvent<CompletionResponse>(std::in_place_index<0>, read_response(frame.as_str(scratch)));
    } catch (const json::DecodeError& e) {
        return internal::WireEvent<CompletionResponse>(std::in_place_index<2>, e);
    }
}

// Content is emitted before the final event, so a record that carries both text and done loses
// nothing. Roles other than assistant add no content.
void OllamaAdapter::interpret(CompletionResponse r, internal::Pending& out) {
    const telemetry::Span span = telemetry::Span::current();
    if (r.done) span.record("gen_ai.response.model", r.model);
    if (r.message.role == "assistant") {
        internal::ChunkParts parts;
        for (auto& c : r.message.tool_calls) {
            PartKey key;
            if (c.id && !c.id->empty()) {
                key = PartKey::Named(*c.id);
            } else {
                // Calls without an id get a running number that continues across records: the
                // first two get 0 and 1 even if they arrive on separate lines, so they are not
                // taken for one call.
                key = PartKey::Indexed(tool_calls_, origin_);
                // Stops at the maximum instead of wrapping round to 0, which would reuse the first
                // key.
                if (tool_calls_ != UINT64_MAX) ++tool_calls_;
            }
            RawStreamingToolCall call = RawStreamingToolCall::make(key, std::move(c.name), std::move(c.arguments));
            if (c.id && !c.id->empty()) call.id = *c.id;
            parts.items.push_back(RawStreamingChoice(std::move(call)));
        }
        // The strings are moved out here; the final event below reads only the model, finish
        // reason and numbers of r.
        parts.reasoning = std::move(r.message.thinking);
        parts.text = std::move(r.message.content);
        reasoning_.emit_chunk(std::move(parts), out);
    }
    if (r.done) {
        if (r.prompt_eval_count) span.record("gen_ai.usage.input_tokens", *r.prompt_eval_count);
        if (r.eval_count) span.record("gen_ai.usage.output_tokens", *r.eval_count);
        out.push_back(RawStreamingChoice(stream_final(r)));
    }
}

namespace {

// Offers lines both by awaiting and by polling. Both ways draw on the same queue and hand their
// chunks to take, so they can be mixed on one body.
class NdjsonFrames final : public internal::FrameSource {
public:
    explicit NdjsonFrames(ChunkStream body) : body_(std::move(body)) {}
    asio::awaitable<std::optional<Item>> next() override {
        for (;;) {
            // Queued lines and chunks already available are used first; the body is awaited only
            // when polling has nothing. The loop repeats because an awaited chunk may not complete
            // a line.
            Poll<Item> polled = try_next();
            if (!polled.pending) co_return std::move(polled.value);
            std::optional<std::string> chunk;
            try {
                chunk = co_await body_.next();
            } catch (const http_client::Error& e) {
                // Set before the error is returned, so that the next call reports the end instead
                // of reading the failed body again.
                ended_ = true;
                co_return Item(CompletionError::http(e));
            }
            if (auto out = take(std::move(chunk))) co_return std::move(*out);
        }
    }

    Poll<Item> try_next() override {
        // The queue is checked before the end flag, so lines already received are still delivered
        // after the body has ended.
        while (ready_.empty()) {
            if (ended_) return Poll<Item>::ready(std::nullopt);
            std::optional<std::string> chunk;
            try {
                // False means that no chunk is available yet; true with an empty chunk means that
                // the body has ended, which take handles.
                if (!body_.try_next(chunk)) return Poll<Item>::wait();
            } catch (const http_client::Error& e) {
                ended_ = true;
                return Poll<Item>::ready(Item(CompletionError::http(e)));
            }
            if (auto out = take(std::move(chunk))) return Poll<Item>::ready(std::move(*out));
        }
        std::string line = std::move(ready_.front());
        ready_.pop_front();
        return Poll<Item>::ready(Item(internal::WireFrame::bytes(std::move(line))));
    }

private:
    // One chunk (none: the body ended) split into lines; the end when it ended.
    std::optional<std::optional<Item>> take(std::optional<std::string> chunk) {
        // The outer optional tells the caller whether to return, the inner one what to return. The
        // end of the body is thus a filled outer value with an empty inner one, while an ordinary
        // chunk gives nullopt and the caller goes on.
        if (!chunk) {
            ended_ = true;
            return std::optional<Item>();
        }
        for (auto& line : buffer_.decode(*chunk)) {
            // Checked first so that the lossy copy of the line is built only when it will be
            // logged.
            if (log::enabled(log::Level::Debug, "kiln")) {
                log::event(log::Level::Debug, "kiln", "Received NDJSON line from Ollama: " + utf8_util::to_lossy(line));
            }
            ready_.push_back(std::move(line));
        }
        // Handed back only now, since decode has to copy the bytes into its own buffer first.
        body_.recycle(std::move(*chunk));
        return std::nullopt;
    }

    ChunkStream body_;
    NdjsonBuffer buffer_;
    std::deque<std::string> ready_;
    bool ended_ = false;
};

}  // namespace

std::unique_ptr<internal::FrameSource> ndjson_frames(ChunkStream body) { return std::make_unique<NdjsonFrames>(std::move(body)); }

}  // namespace velmora::kiln_core::providers::ollama
