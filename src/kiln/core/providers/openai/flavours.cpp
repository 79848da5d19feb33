// The DeepSeek and Moonshot flavours of the chat-completions model.
#include <nlohmann/json.hpp>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/json_utils.hpp"
#include "kiln/core/providers/openai/model.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::openai {
namespace {

using njson = nlohmann::json;

using namespace walk::tree;
// Accepts up to 4294967295 and refuses 4294967296 instead of letting the cast cut it down to 0. A
// missing key and null both give nullopt.
std::optional<std::uint32_t> opt_u32(const njson& o, const char* k) {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFull) invalid(*it, "u32");
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

// The two flags remember that a details object was present even if it held no count, so that it
// can be written back as an empty object.
struct DeepSeekUsage {
    std::uint32_t completion_tokens = 0, prompt_tokens = 0, prompt_cache_hit_tokens = 0, prompt_cache_miss_tokens = 0,
                  total_tokens = 0;
    bool has_completion_details = false, has_prompt_details = false;
    std::optional<std::uint32_t> reasoning_tokens, cached_tokens;
};

// Absent counters become 0, so an empty object is valid and reads as all zeros. The total is taken
// as sent, not added up from the parts.
DeepSeekUsage read_ds_usage(const njson& j) {
    if (!j.is_object()) invalid(j, "struct Usage");
    DeepSeekUsage u;
    u.completion_tokens = opt_u32(j, "completion_tokens").value_or(0);
    u.prompt_tokens = opt_u32(j, "prompt_tokens").value_or(0);
    u.prompt_cache_hit_tokens = opt_u32(j, "prompt_cache_hit_tokens").value_or(0);
    u.prompt_cache_miss_tokens = opt_u32(j, "prompt_cache_miss_tokens").value_or(0);
    u.total_tokens = opt_u32(j, "total_tokens").value_or(0);
    if (auto d = j.find("completion_tokens_details"); d != j.end() && !d->is_null()) {
        if (!d->is_object()) invalid(*d, "struct CompletionTokensDetails");
        u.has_completion_details = true;
        u.reasoning_tokens = opt_u32(*d, "reasoning_tokens");
    }
    if (auto d = j.find("prompt_tokens_details"); d != j.end() && !d->is_null()) {
        if (!d->is_object()) invalid(*d, "struct PromptTokensDetails");
        u.has_prompt_details = true;
        u.cached_tokens = opt_u32(*d, "cached_tokens");
    }
    return u;
}

// Writes the five main counters even when they are 0, but a details object only if one was read,
// and a count inside it only if it had a value.
njson write_ds_usage(const DeepSeekUsage& u) {
    njson out{{"completion_tokens", u.completion_tokens},
              {"prompt_tokens", u.prompt_tokens},
              {"prompt_cache_hit_tokens", u.prompt_cache_hit_tokens},
              {"prompt_cache_miss_tokens", u.prompt_cache_miss_tokens},
              {"total_tokens", u.total_tokens}};
    if (u.has_completion_details) {
        out["completion_tokens_details"] = njson::object();
        if (u.reasoning_tokens) out["completion_tokens_details"]["reasoning_tokens"] = *u.reasoning_tokens;
    }
    if (u.has_prompt_details) {
        out["prompt_tokens_details"] = njson::object();
        if (u.cached_tokens) out["prompt_tokens_details"]["cached_tokens"] = *u.cached_tokens;
    }
    return out;
}

kiln_core::Usage ds_neutral(const DeepSeekUsage& u) {
    kiln_core::Usage out;
    out.input_tokens = u.prompt_tokens;
    out.output_tokens = u.completion_tokens;
    out.total_tokens = u.total_tokens;
    // The count from the details wins whenever it is present, even as 0; with a hit count of 64
    // and no cached_tokens the result is 64.
    out.cache_read_input_tokens = u.cached_tokens ? *u.cached_tokens : u.prompt_cache_hit_tokens;
    out.reasoning_tokens = u.reasoning_tokens.value_or(0);
    return out;
}

// True for the empty string as well.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

}  // namespace

// Edits the body in place: message contents are flattened, assistant messages completed, and a
// forcing tool_choice cleared unless thinking is off. A body that is null or not an object is left
// alone.
void deepseek_finalize_request_body(Value& body) {
    if (body.is_null() || !body.raw().is_object()) return;
    njson& b = body.raw();
    if (auto msgs = b.find("messages"); msgs != b.end() && msgs->is_array()) {
        for (auto& m : *msgs) {
            if (!m.is_object()) continue;
            const bool assistant = m.contains("role") && m["role"] == "assistant";
            if (auto c = m.find("content"); c != m.end()) {
                // The content is moved out for flattening and has to be moved back afterwards, or
                // the message would be left without it. The separator is empty for assistant
                // messages and a line feed for other roles.
                Value content(std::move(*c));
                flatten_text_content_parts(content, assistant ? "" : "\n", true);
                *c = std::move(content.raw());
            } else if (assistant) {
                // Only assistant messages get an empty content added; other roles without one stay
                // as they are.
                m["content"] = "";
            }
            if (assistant) {
                if (auto calls = m.find("tool_calls"); calls != m.end() && calls->is_array()) {
                    for (auto& call : *calls) {
                        if (call.is_object() && !call.contains("index")) call["index"] = 0;
                    }
                }
            }
        }
    }
    // Thinking counts as on unless the body holds a thinking object whose type is the string
    // "disabled", in any letter case. A missing or oddly shaped field therefore counts as on.
    bool thinking_off = false;
    if (auto t = b.find("thinking"); t != b.end() && t->is_object()) {
        auto type = t->find("type");
        if (type != t->end() && type->is_string()) {
            std::string v = type->get<std::string>();
            for (auto& ch : v) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            thinking_off = v == "disabled";
        }
    }
    if (!thinking_off) {
        // Only "required" and the object form are cleared, and the key stays with a null value.
        // Other strings such as "auto" pass unchanged.
        if (auto tc = b.find("tool_choice"); tc != b.end() && ((tc->is_string() && *tc == "required") || tc->is_object())) {
            *tc = nullptr;
        }
    }
}

// Reading and writing again gives usage one fixed shape: unknown fields are dropped and absent
// counters appear as 0.
Value deepseek_read_usage(const Value& usage) { return Value(write_ds_usage(read_ds_usage(usage.raw()))); }
kiln_core::Usage deepseek_usage_to_neutral(const Value& usage) { return ds_neutral(read_ds_usage(usage.raw())); }

// The returned reader has three outcomes: a decoded response, the message of an error envelope as
// a string, or an exception when the text fits neither. Parsing happens outside the try block, so
// malformed JSON is reported as such and not as a shape mismatch.
ReadBody deepseek_read_body() {
    return [](std::string_view text) -> std::variant<DecodedResponse, std::string> {
        const Value tree = parse_strict(text);
        const njson& j = tree.raw();
        // Stays empty when a DecodeError ends the attempt below, which is the signal to look for
        // an error envelope instead.
        std::optional<DecodedResponse> decoded;
        try {
            if (!j.is_object()) invalid(j, "struct CompletionResponse");
            std::vector<Choice> choices = read_choices(Value(need(j, "choices")), openai_length_finish);
            // DeepSeek's own choice shape: index, content and finish reason are required.
            for (const auto& raw : need(j, "choices")) {
                // The result is ignored here and on the next line; the calls only make a missing
                // key fail the attempt.
                need(raw, "index");
                need(raw, "finish_reason");
                const njson& msg = need(raw, "message");
                if (str(need(msg, "role")) != "assistant") fail("unknown variant, expected `assistant`");
                str(need(msg, "content"));
            }
            // The usage object itself is required, although each counter in it may be missing.
            const DeepSeekUsage usage = read_ds_usage(need(j, "usage"));
            DecodedResponse d;
            d.response_id = opt_str(j, "id");
            d.model = opt_str(j, "model");
            d.usage = ds_neutral(usage);
            // The record is rebuilt from the decoded fields, with null for absent ones, so keys
            // that are not listed here do not reach it.
            njson written{{"id", d.response_id ? njson(*d.response_id) : njson(nullptr)},
                          {"model", d.model ? njson(*d.model) : njson(nullptr)},
                          {"object", opt_str(j, "object") ? njson(*opt_str(j, "object")) : njson(nullptr)},
                          {"system_fingerprint", opt_str(j, "system_fingerprint") ? njson(*opt_str(j, "system_fingerprint")) : njson(nullptr)},
                          {"usage", write_ds_usage(usage)}};
            njson cs = njson::array();
            for (const auto& c : choices) {
                cs.push_back({{"index", c.index}, {"message", to_value(c.message).raw()},
                              {"logprobs", c.logprobs ? c.logprobs->raw() : njson(nullptr)}, {"finish_reason", c.finish_reason}});
            }
            written["choices"] = std::move(cs);
            d.record = Value(std::move(written));
            // Moved into shared storage so that the closure below keeps the choices alive after
            // this reader returns, and copies of it share one list. This must come after the loop
            // above, which still reads them.
            auto shared = std::make_shared<std::vector<Choice>>(std::move(choices));
            d.normalize = [shared, id = d.response_id, model = d.model, u = d.usage]() {
                // An empty list is reported when normalize is called, not while decoding, so the
                // record remains available.
                if (shared->empty()) throw CompletionError::response("Response contained no choices");
                // Only the first choice becomes the neutral answer; the others are found only in
                // the record.
                const Choice& c = shared->front();
                const auto& m = std::get<AssistantMessage>(c.message);
                std::vector<kiln_core::AssistantContent> items;
                if (m.reasoning_content) items.push_back(Reasoning::make_with_signature(*m.reasoning_content, std::nullopt));
                std::string content;
                for (const auto& p : m.content) {
                    if (const auto* t = std::get_if<TextPart>(&p)) content += t->text;
                }
                // Text of nothing but whitespace is dropped, so an answer that only calls tools
                // gets no blank text item. Other text keeps its surrounding blanks.
                if (!blank(content)) items.push_back(kiln_core::AssistantContent::text(content));
                for (const auto& call : m.tool_calls) {
                    items.push_back(kiln_core::AssistantContent::tool_call(call.id, call.function.name, call.function.arguments));
                }
                return normalize_items("deepseek", std::move(items), c.finish_reason, id, model, u);
            };
            decoded = std::move(d);
        } catch (const json::DecodeError&) {
        }
        if (decoded) return std::move(*decoded);
        // Looked for only after the success shape has failed, so a body that fits both counts as
        // an answer.
        if (auto message = error_envelope_message(tree)) return std::move(*message);
        fail("data did not match any variant of untagged enum ApiResponse");
    };
}

Flavour Flavour::deepseek() {
    Flavour f;
    f.provider_name = "deepseek";
    f.structured_outputs_supported = false;
    f.finalize_request_body = deepseek_finalize_request_body;
    f.read_body = deepseek_read_body();
    f.profile = internal::OpenAICompatibleProfile::openai("deepseek");
    f.profile.whole_tool_calls = true;
    f.profile.read_usage = deepseek_read_usage;
    f.profile.usage_to_neutral = deepseek_usage_to_neutral;
    // Made by reading an empty object, so the zero value has exactly the shape that read_usage
    // produces.
    f.profile.zero_usage = deepseek_read_usage(Value(njson::object()));
    return f;
}

// Adapts the typed request before the body is built. Forcing one tool is refused before anything
// has been changed; a missing choice and the modes other than Function and Required pass
// untouched.
void moonshot_prepare_request(CompletionRequest& request) {
    if (!request.tool_choice) return;
    if (request.tool_choice->mode == ToolChoice::Mode::Function) {
        throw CompletionError::provider("Moonshot does not support forcing a specific tool");
    }
    if (request.tool_choice->mode != ToolChoice::Mode::Required) return;
    log::event(log::Level::Warn, "kiln_core::providers::moonshot",
               "Moonshot does not support tool_choice=required; coercing to auto with an additional steering message");
    // Required is weakened to Auto, which alone would let the model answer without a tool. The
    // user message added at the end of the conversation asks for a tool call instead, but cannot
    // enforce it.
    request.tool_choice = ToolChoice{ToolChoice::Mode::Auto, {}};
    request.messages.push_back(UserMessage{{TextPart{"Please select a tool to handle the current issue."}}, std::nullopt});
}

// Unlike the DeepSeek flavour, this one keeps the shared OpenAI body reader and changes only the
// request, through prepare_request.
Flavour Flavour::moonshot() {
    Flavour f;
    f.provider_name = "moonshot";
    f.structured_outputs_supported = false;
    f.prepare_request = moonshot_prepare_request;
    f.read_body = openai_read_body("moonshot");
    f.profile = internal::OpenAICompatibleProfile::openai("moonshot");
    return f;
}

}  // namespace velmora::kiln_core::providers::openai
