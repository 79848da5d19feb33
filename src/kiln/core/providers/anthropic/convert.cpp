// Between the provider-neutral model and the Anthropic records: answers to
// neutral responses, neutral messages to content blocks, the provider fields
// carried in `additional_params`, and the prompt-cache markers.
#include <nlohmann/json.hpp>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/providers/anthropic/completion.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace {

using njson = nlohmann::json;

bool is_server_block(Content::Kind k) {
    return k == Content::Kind::ServerToolUse || k == Content::Kind::WebSearchToolResult ||
           k == Content::Kind::CodeExecutionToolResult;
}

const char* image_type_name(ImageMediaType t) {
    // The enum value is the index, unchecked, so the names must stand in the order of
    // ImageMediaType and cover each of its values.
    static constexpr const char* names[] = {"JPEG", "PNG", "GIF", "WEBP", "HEIC", "HEIF", "SVG"};
    return names[static_cast<std::size_t>(t)];
}

// JPEG, PNG, GIF and WEBP; anything else is refused by name.
ImageFormat image_format(ImageMediaType t) {
    switch (t) {
        case ImageMediaType::JPEG: return ImageFormat::JPEG;
        case ImageMediaType::PNG: return ImageFormat::PNG;
        case ImageMediaType::GIF: return ImageFormat::GIF;
        case ImageMediaType::WEBP: return ImageFormat::WEBP;
        default: throw MessageError(std::string("Unsupported image media type: ") + image_type_name(t));
    }
}

// Null means that there are no parameters or no such key; a key holding JSON null still gives a
// pointer. The pointer leads into the stored JSON, so use it only while `params` lives unchanged.
const njson* param(const std::optional<AdditionalParams>& params, const char* key) {
    if (!params) return nullptr;
    const njson& o = params->value().raw();
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

Content image_block(const Image& img) {
    Content c;
    c.kind = Content::Kind::Image;
    switch (img.data.kind) {
        case DocumentSourceKind::Kind::Url:
            // A URL needs no media type: the one given is ignored and JPEG merely fills the field.
            c.image = ImageSource{ImageSource::Kind::Url, img.data.text, ImageFormat::JPEG};
            return c;
        case DocumentSourceKind::Kind::Base64:
            if (!img.media_type) throw MessageError("Image media type is required for Claude API");
            c.image = ImageSource{ImageSource::Kind::Base64, img.data.text, image_format(*img.media_type)};
            return c;
        case DocumentSourceKind::Kind::Unknown: throw MessageError("Image content has no body");
        default: throw MessageError("Unsupported document type: " + img.data.diagnostic());
    }
}

Content document_block(const Document& d) {
    AnthropicDocParams p = extract_anthropic_doc_params(d.additional_params);
    Content c;
    c.kind = Content::Kind::Document;
    using K = DocumentSourceKind::Kind;
    const K k = d.data.kind;
    // A file id is accepted whatever the media type says, so this test has to precede the ones on
    // the type.
    if (k == K::FileId) {
        c.document = {DocumentSource::Kind::File, d.data.text};
    } else if (d.media_type == DocumentMediaType::PDF) {
        if (k == K::Url) c.document = {DocumentSource::Kind::Url, d.data.text};
        else if (k == K::Base64 || k == K::String) c.document = {DocumentSource::Kind::Base64, d.data.text};
        else throw MessageError("Only base64 encoded data or URLs are supported for PDF documents");
    } else if (d.media_type == DocumentMediaType::TXT) {
        if (k == K::Base64 || k == K::String) c.document = {DocumentSource::Kind::Text, d.data.text};
        else throw MessageError("Only string or base64 data is supported for plain text documents");
    } else if (!d.media_type) {
        if (k == K::Url) c.document = {DocumentSource::Kind::Url, d.data.text};
        else throw MessageError("Document media type is required");
    } else {
        throw MessageError("Anthropic only supports PDF and plain text documents, got: " + std::string(mime_type(*d.media_type)));
    }
    c.title = std::move(p.title);
    c.context = std::move(p.context);
    c.citations_config = p.citations;
    return c;
}

ToolResultContent tool_result_item(const kiln_core::ToolResultContent& item) {
    if (const auto* t = std::get_if<Text>(&item)) return ToolResultContent::from_str(t->text);
    if (const auto* j = std::get_if<ToolResultJson>(&item)) return ToolResultContent::from_str(j->value.dump());
    const Image& img = std::get<Image>(item);
    // Stricter than image_block: inside a tool result an image URL is refused, though the same URL
    // passes as a plain user part.
    if (img.data.kind != DocumentSourceKind::Kind::Base64) {
        throw MessageError("Only base64 strings can be used with the Anthropic API");
    }
    if (!img.media_type) throw MessageError("Image media type is required");
    return ToolResultContent{ToolResultContent::Kind::Image, {},
                             ImageSource{ImageSource::Kind::Base64, img.data.text, image_format(*img.media_type)}};
}

Content user_block(const UserContent& part) {
    if (const auto* t = std::get_if<Text>(&part)) return Content::text_block(t->text);
    if (const auto* r = std::get_if<ToolResult>(&part)) {
        Content c;
        c.kind = Content::Kind::ToolResult;
        // Must be the id that the assistant's ToolUse block carries;
        // anthropic_content_from_assistant_content takes it from wire_call_id() too, which is what
        // pairs call and result.
        c.tool_use_id = std::string(r->wire_call_id());
        for (const auto& item : r->content) c.tool_result.push_back(tool_result_item(item));
        return c;
    }
    if (const auto* img = std::get_if<Image>(&part)) return image_block(*img);
    if (std::holds_alternative<Audio>(part)) throw MessageError("Audio is not supported in Anthropic");
    if (std::holds_alternative<Video>(part)) throw MessageError("Video is not supported in Anthropic");
    // The last alternative has no test of its own, so a new kind of UserContent without a branch
    // above would end in std::bad_variant_access.
    return document_block(std::get<Document>(part));
}

std::string decode_text(const std::exception& e) {
    if (const auto* d = dynamic_cast<const json::DecodeError*>(&e)) return d->bare();
    return e.what();
}

CompletionError request_error(std::string text) { return CompletionError::request(std::move(text)); }

}  // namespace

// ---- normalisation

FinishReason map_finish_reason(std::string_view s) {
    if (s == "end_turn" || s == "stop_sequence") return FinishReason::of(FinishReason::Kind::Stop);
    if (s == "max_tokens") return FinishReason::of(FinishReason::Kind::Length);
    if (s == "tool_use") return FinishReason::of(FinishReason::Kind::ToolCalls);
    if (s == "refusal") return FinishReason::of(FinishReason::Kind::ContentFilter);
    return FinishReason::other_reason(std::string(s));
}

// Turns one answer block into a neutral part. Citations and server tool blocks go into
// `additional_params`, under the keys that anthropic_content_from_assistant_content looks for when
// the part is sent back in a later request.
AssistantContent assistant_content_from(Content block) {
    switch (block.kind) {
        case Content::Kind::Text: {
            Text t{std::move(block.text), std::nullopt};
            if (!block.citations.empty()) {
                njson list = njson::array();
                for (const auto& c : block.citations) list.push_back(citation_value(c).raw());
                t.additional_params = AdditionalParams::from_entries({{"citations", Value(std::move(list))}});
            }
            return t;
        }
        case Content::Kind::ToolUse:
            return ToolCall::from_wire(block.id, ToolFunction{std::move(block.name), std::move(block.input)});
        case Content::Kind::ServerToolUse:
        case Content::Kind::WebSearchToolResult:
        case Content::Kind::CodeExecutionToolResult: return anthropic_raw_content_to_message_text(block);
        case Content::Kind::Thinking: return Reasoning::make_with_signature(block.text, std::move(block.signature));
        case Content::Kind::RedactedThinking:
            return Reasoning{std::nullopt, {ReasoningContent::redacted(std::move(block.text))}};
        default: throw MessageError("Content did not contain a message, tool call, or reasoning");
    }
}

kiln_core::CompletionResponse normalize(CompletionResponse response, std::string provider) {
    std::vector<AssistantContent> content;
    try {
        for (auto& block : response.content) content.push_back(assistant_content_from(std::move(block)));
    } catch (const MessageError& e) {
        throw CompletionError::from_message_error(e);
    }
    // An answer without content passes only when the model plainly finished: stop reason
    // "end_turn", or "stop_sequence" with the matched sequence given. Empty content with
    // "max_tokens", "tool_use" or no reason at all is an error.
    const bool empty_allowed = content.empty() && (response.stop_reason == "end_turn" ||
                                                   (response.stop_reason == "stop_sequence" && response.stop_sequence));
    if (content.empty() && !empty_allowed) throw CompletionError::response("Response contained no message or tool call (empty)");
    std::optional<FinishReason> finish;
    if (response.stop_reason) finish = map_finish_reason(*response.stop_reason);
    bool has_call = false;
    for (const auto& c : content) has_call = has_call || std::holds_alternative<ToolCall>(c);
    if (finish) finish = finish->reconcile_with_output(has_call);

    kiln_core::CompletionResponse out;
    out.choice = std::move(content);
    out.usage = to_neutral(response.usage);
    out.provider = std::move(provider);
    out.finish_reason = std::move(finish);
    out = std::move(out).with_optional_message_id(response.id).with_model(response.model);
    if (response.provider_request_id && !response.provider_request_id->empty()) {
        out.provider_request_id = response.provider_request_id;
    }
    out.raw_response = to_value(response);
    return out;
}

// ---- documents, citations and preserved blocks

AnthropicDocParams extract_anthropic_doc_params(const std::optional<AdditionalParams>& params) {
    AnthropicDocParams out;
    // A title or context that is not a string is skipped silently, whereas `citations` of the
    // wrong shape throws.
    if (const njson* t = param(params, "title"); t && t->is_string()) out.title = t->get<std::string>();
    if (const njson* c = param(params, "context"); c && c->is_string()) out.context = c->get<std::string>();
    // A key that holds null counts as present and is refused; to leave citations unset the key
    // must be absent.
    if (const njson* c = param(params, "citations")) {
        if (!c->is_object()) {
            throw MessageError("Document `additional_params.citations` is not a valid CitationsConfig: invalid type: " +
                               walk::unexpected(Value(*c)) + ", expected struct CitationsConfig");
        }
        auto e = c->find("enabled");
        if (e == c->end()) {
            throw MessageError("Document `additional_params.citations` is not a valid CitationsConfig: missing field `enabled`");
        }
        if (!e->is_boolean()) {
            throw MessageError("Document `additional_params.citations` is not a valid CitationsConfig: invalid type: " +
                               walk::unexpected(Value(*e)) + ", expected a boolean");
        }
        out.citations = CitationsConfig{e->get<bool>()};
    }
    return out;
}

// For a text part "citations" is an array of citation records, while extract_anthropic_doc_params
// expects an object under the same key. Errors leave as json::DecodeError, and the caller adds the
// context and turns them into MessageError.
std::vector<Citation> anthropic_citations(const std::optional<AdditionalParams>& params) {
    std::vector<Citation> out;
    const njson* list = param(params, "citations");
    if (!list) return out;
    if (!list->is_array()) walk::tree::invalid(*list, "a sequence");
    for (const auto& c : *list) out.push_back(read_citation(Value(c)));
    return out;
}

// Gives none only when the key is absent. Once it is present, JSON that is no content block, or a
// block of another kind than the three server tool ones, throws and is not passed over.
std::optional<Content> extract_anthropic_raw_content(const std::optional<AdditionalParams>& params) {
    const njson* raw = param(params, "anthropic_content");
    if (!raw) return std::nullopt;
    Content block;
    try {
        block = read_content(Value(*raw));
    } catch (const json::DecodeError& e) {
        throw MessageError("Text `anthropic_content` metadata is not valid Anthropic content: " + e.bare());
    }
    if (!is_server_block(block.kind)) {
        throw MessageError(
            "Text `anthropic_content` metadata only supports Anthropic server_tool_use, web_search_tool_result, and "
            "code_execution_tool_result blocks");
    }
    return block;
}

Text anthropic_raw_content_to_message_text(const Content& block) {
    // The text must stay empty: anthropic_content_from_assistant_content refuses this key beside
    // non-empty text.
    return Text{"", AdditionalParams::from_entries({{"anthropic_content", content_value(block)}})};
}

// ---- request conversion

bool supports_mid_conversation_system_messages(std::string_view model) { return model.starts_with("claude-opus-4-8"); }

// Decides for each system message whether it stays in the history or moves to the top-level system
// list; order is kept on both sides. With `allowed`, [system A, user, system B, assistant] gives
// the list [A] and the history [user, B, assistant]; without it, A and B both move and [user,
// assistant] remains.
std::pair<std::vector<SystemContent>, std::vector<kiln_core::Message>> split_system_messages_from_history(
    std::vector<kiln_core::Message> messages, bool allowed) {
    auto preserved_server_block = [](const AssistantMessage& a) {
        if (a.content.empty()) return false;
        // Only the last part counts, since that is the block directly before the system message.
        // The type is looked up in the raw JSON, so malformed metadata does not throw here but at
        // conversion.
        const auto* t = std::get_if<Text>(&a.content.back());
        const njson* raw = t ? param(t->additional_params, "anthropic_content") : nullptr;
        if (!raw || !raw->is_object()) return false;
        auto type = raw->find("type");
        return type != raw->end() && type->is_string() &&
               (*type == "server_tool_use" || *type == "web_search_tool_result" || *type == "code_execution_tool_result");
    };
    auto keeps = [&](std::size_t i) {
        if (!allowed || i == 0) return false;
        const auto& before = messages[i - 1];
        const auto* a = std::get_if<AssistantMessage>(&before);
        if (!std::holds_alternative<UserMessage>(before) && !(a && preserved_server_block(*a))) return false;
        // The next message must be an assistant one, or the history must end here. In [user, S1,
        // S2] both system messages move: S1 is followed by one and S2 preceded by one.
        return i + 1 == messages.size() || std::holds_alternative<AssistantMessage>(messages[i + 1]);
    };
    // All decisions are made before any message is moved, because keeps() looks at the neighbours
    // and a moved-from assistant message would have lost its content.
    std::vector<bool> kept(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto* s = std::get_if<SystemMessage>(&messages[i]);
        kept[i] = !s || (!s->content.empty() && keeps(i));
    }
    std::vector<SystemContent> system;
    std::vector<kiln_core::Message> rest;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (kept[i]) {
            rest.push_back(std::move(messages[i]));
        } else if (auto* s = std::get_if<SystemMessage>(&messages[i]); s && !s->content.empty()) {
            system.push_back(SystemContent{std::move(s->content), std::nullopt});
        }
    }
    return {std::move(system), std::move(rest)};
}

std::vector<Content> anthropic_content_from_assistant_content(const AssistantContent& c) {
    if (const auto* t = std::get_if<Text>(&c)) {
        // Tried first because a preserved server block sits in a part with empty text, which the
        // test for empty text below would drop.
        if (auto block = extract_anthropic_raw_content(t->additional_params)) {
            if (!t->text.empty()) throw MessageError("Text `anthropic_content` metadata cannot be combined with non-empty text");
            return {std::move(*block)};
        }
        if (t->text.empty()) return {};
        Content block = Content::text_block(t->text);
        try {
            block.citations = anthropic_citations(t->additional_params);
        } catch (const json::DecodeError& e) {
            throw MessageError("Text `additional_params.citations` is not valid Anthropic citations: " + e.bare());
        }
        return {std::move(block)};
    }
    if (const auto* call = std::get_if<ToolCall>(&c)) {
        Content block;
        block.kind = Content::Kind::ToolUse;
        block.id = std::string(call->wire_call_id());
        block.name = call->function.name;
        const njson& args = call->function.arguments.raw();
        // `input` always ends up an object. String arguments are parsed without exceptions: the
        // text {"a":1} becomes that object, while the text [1], broken JSON, or a non-string value
        // such as 5 or null becomes {}.
        if (args.is_object()) {
            block.input = call->function.arguments;
        } else {
            block.input = Value(njson::object());
            if (args.is_string()) {
                njson parsed = njson::parse(args.get_ref<const std::string&>(), nullptr, false);
                if (parsed.is_object()) block.input = Value(std::move(parsed));
            }
        }
        return {std::move(block)};
    }
    if (const auto* r = std::get_if<Reasoning>(&c)) {
        if (r->content.empty()) throw MessageError("Cannot convert empty reasoning content to Anthropic format");
        std::vector<Content> out;
        // Each item becomes a block of its own, in order. A summary is sent as thinking without a
        // signature, and every kind besides Text and Summary as redacted thinking with its text as
        // the data.
        for (const auto& item : r->content) {
            Content block;
            switch (item.kind) {
                case ReasoningContent::Kind::Text:
                    block.kind = Content::Kind::Thinking;
                    block.text = item.text;
                    block.signature = item.signature;
                    break;
                case ReasoningContent::Kind::Summary:
                    block.kind = Content::Kind::Thinking;
                    block.text = item.text;
                    break;
                default:
                    block.kind = Content::Kind::RedactedThinking;
                    block.text = item.text;
            }
            out.push_back(std::move(block));
        }
        return out;
    }
    throw MessageError("Anthropic currently doesn't support images.");
}

// The first part that cannot be expressed throws for the whole message. A user part gives exactly
// one block, an assistant part none, one or several.
Message message_from(const kiln_core::Message& m) {
    if (const auto* s = std::get_if<SystemMessage>(&m)) return Message{Role::System, {Content::text_block(s->content)}};
    if (const auto* u = std::get_if<UserMessage>(&m)) {
        Message out{Role::User, {}};
        for (const auto& part : u->content) out.content.push_back(user_block(part));
        return out;
    }
    Message out{Role::Assistant, {}};
    for (const auto& part : std::get<AssistantMessage>(m).content) {
        for (auto& block : anthropic_content_from_assistant_content(part)) out.content.push_back(std::move(block));
    }
    // Reached for example by a message whose only part is an empty text. A user message without
    // parts is not checked this way.
    if (out.content.empty()) throw MessageError("Assistant message did not contain Anthropic-compatible content");
    return out;
}

ToolChoice tool_choice_from(const kiln_core::ToolChoice& c) {
    switch (c.kind) {
        case kiln_core::ToolChoice::Kind::Auto: return {ToolChoice::Kind::Auto, {}};
        case kiln_core::ToolChoice::Kind::None: return {ToolChoice::Kind::None, {}};
        case kiln_core::ToolChoice::Kind::Required: return {ToolChoice::Kind::Any, {}};
        case kiln_core::ToolChoice::Kind::Specific:
            if (c.function_names.size() != 1) throw CompletionError::provider("Only one tool may be specified to be used by Claude");
            return {ToolChoice::Kind::Tool, c.function_names.front()};
    }
    return {};
}

// Takes "tools" out of the extra parameters, so the returned list is the only place that still
// holds them. The key is gone even when its value is no array and this throws. Parameters that are
// no object are left alone and give no tools.
std::vector<Value> extract_tools_from_additional_params(Value& params) {
    if (params.is_null() || !params.raw().is_object()) return {};
    njson& o = params.raw();
    auto it = o.find("tools");
    if (it == o.end()) return {};
    njson tools = std::move(*it);
    o.erase(it);
    if (!tools.is_array()) {
        throw request_error("Invalid Anthropic `additional_params.tools` payload: invalid type: " +
                            walk::unexpected(Value(tools)) + ", expected a sequence");
    }
    std::vector<Value> out;
    for (auto& t : tools) out.emplace_back(std::move(t));
    return out;
}

// ---- cache markers

std::optional<CacheControl> resolve_top_level_cache_control(bool automatic_caching, std::optional<CacheTtl> automatic_ttl,
                                                            Value& params) {
    // A marker in the extra parameters takes precedence over the typed setting, and its key is
    // removed from `params`, so the marker lives on only in the result. With neither source the
    // result is none.
    std::optional<CacheControl> payload;
    if (!params.is_null() && params.raw().is_object()) {
        njson& o = params.raw();
        if (auto it = o.find("cache_control"); it != o.end()) {
            njson value = std::move(*it);
            o.erase(it);
            try {
                payload = read_cache_control(Value(std::move(value)));
            } catch (const std::exception& e) {
                throw request_error("Invalid Anthropic `additional_params.cache_control` payload: " + decode_text(e));
            }
        }
    }
    if (payload) {
        // A payload without a lifetime counts as five minutes: it clashes with an automatic
        // one-hour setting but agrees with a five-minute one. An automatic setting without a
        // lifetime clashes with nothing.
        if (automatic_caching && automatic_ttl && *automatic_ttl != payload->ttl.value_or(CacheTtl::FiveMinutes)) {
            throw request_error("Anthropic `additional_params.cache_control` conflicts with the typed automatic caching TTL");
        }
        return payload;
    }
    if (automatic_caching) return CacheControl{automatic_ttl};
    return std::nullopt;
}

// One step of the order check. The caller starts the flag at false and passes the markers in the
// order of the prompt: 1h, 1h, 5m passes, while 5m, 1h throws at the second marker.
void validate_cache_control_ttl(bool one_hour, bool& seen_five_minutes) {
    if (!one_hour) {
        seen_five_minutes = true;
        return;
    }
    if (seen_five_minutes) {
        throw request_error("Anthropic cache_control markers with ttl `1h` must appear before markers with the default 5-minute TTL");
    }
}

void apply_prompt_cache_control(std::vector<SystemContent>& system, std::vector<Message>& messages,
                                std::vector<Value>& tools, bool prompt_caching, std::optional<CacheTtl> static_prefix_ttl,
                                const std::optional<CacheControl>& top_level) {
    // The steps build on each other: strip null markers, fix the budget, mark the static prefix,
    // mark the conversation's tail, then check the lifetimes over everything. Tools are raw JSON,
    // so their markers are looked up by key.
    auto marker_of = [](const Value& tool) -> const njson* {
        if (!tool.raw().is_object()) return nullptr;
        auto it = tool.raw().find("cache_control");
        return it == tool.raw().end() || it->is_null() ? nullptr : &*it;
    };
    for (auto& t : tools) {
        if (!t.raw().is_object()) continue;
        auto it = t.raw().find("cache_control");
        if (it != t.raw().end() && it->is_null()) t.raw().erase(it);
    }
    std::size_t explicit_markers = 0;
    for (const auto& t : tools) explicit_markers += marker_of(t) != nullptr;
    // The API takes at most four cache points in a request, and a top-level marker uses one. With
    // a top-level marker and two marked tools, the budget is 3 and one point remains. Markers on
    // deferred tools count too.
    const std::size_t budget = top_level ? 3 : 4;
    if (explicit_markers > budget) {
        throw request_error("Too many Anthropic tool `cache_control` markers: " + std::to_string(explicit_markers) +
                            " exceeds the available prompt caching budget of " + std::to_string(budget));
    }
    std::size_t remaining = budget - explicit_markers;
    // Refused up front, even when there is no tool or system text to mark. An unset static prefix
    // lifetime does not match and inherits the top-level one below.
    if (static_prefix_ttl == CacheTtl::FiveMinutes && top_level && top_level->is_one_hour()) {
        throw request_error(
            "`with_static_prefix_cache_ttl(CacheTtl::FiveMinutes)` conflicts with the 1-hour top-level cache TTL "
            "(`with_automatic_caching_1h` or a raw top-level `cache_control`): Anthropic requires 1h markers to precede "
            "5-minute ones, and the static prefix precedes the conversation tail");
    }
    const CacheControl tail = top_level.value_or(CacheControl{});
    // With a one-hour top-level marker and no lifetime of its own, the prefix is marked 1h as
    // well; a five-minute prefix before that tail would fail the order check at the end.
    const CacheControl static_prefix = static_prefix_ttl ? CacheControl{static_prefix_ttl} : tail;
    // A static prefix lifetime alone is enough to mark tools and system text; the messages are
    // touched only under `prompt_caching`.
    if (static_prefix_ttl || prompt_caching) {
        // Searches from the back for the last tool that is an object and not deferred. Only that
        // one is marked, because a cache point covers the whole prompt up to it.
        for (auto it = tools.rbegin(); it != tools.rend(); ++it) {
            if (!it->raw().is_object()) continue;
            auto deferred = it->raw().find("defer_loading");
            if (deferred != it->raw().end() && deferred->is_boolean() && deferred->get<bool>()) continue;
            // A marker already there is kept and costs nothing more. This must come before the
            // budget test, or four marked tools with the final one among them would be refused.
            if (marker_of(*it)) break;
            if (remaining == 0) {
                throw request_error(
                    "Anthropic manual prompt caching requires a cache_control marker on the final non-deferred tool, but "
                    "explicit tool markers exhaust the available cache point budget");
            }
            json::TreeWriter w;
            w.begin_object();
            w.key("type");
            w.string("ephemeral");
            if (static_prefix.ttl) {
                w.key("ttl");
                w.string(static_prefix.is_one_hour() ? "1h" : "5m");
            }
            w.end_object();
            it->raw()["cache_control"] = std::move(w.take().raw());
            --remaining;
            break;
        }
        // Unlike the tool, the system text simply goes unmarked when the points run out: with no
        // top-level marker and three marked tools before an unmarked final one, that one takes the
        // fourth and none is left.
        if (!system.empty() && remaining != 0 && !system.back().cache_control) {
            system.back().cache_control = static_prefix;
            --remaining;
        }
    }
    if (prompt_caching) {
        // Markers already on messages are cleared because the budget above did not count them; at
        // most one is set again below.
        for (auto& m : messages) {
            for (auto& c : m.content) c.cache_control.reset();
        }
        if (!top_level && remaining != 0 && !messages.empty() && !messages.back().content.empty()) {
            Content& last = messages.back().content.back();
            // A last block without a slot, such as ToolUse or Thinking, leaves the tail unmarked;
            // no earlier block is tried. The marker has the default five minutes, so it can follow
            // a prefix of either lifetime.
            if (last.has_cache_slot()) last.cache_control = CacheControl{};
        }
    }
    // Checks the markers that came with the tools together with those set here, in prompt order,
    // with the top-level one last as it stands for the tail. A tool marked without a lifetime
    // followed by one marked 1h throws.
    bool seen_five = false;
    for (const auto& t : tools) {
        const njson* m = marker_of(t);
        if (!m) continue;
        auto ttl = m->is_object() ? m->find("ttl") : m->end();
        // Any lifetime but the string "1h" counts as five minutes, as does a marker that is no
        // object; testing is_object() first keeps `ttl` from being read in that case.
        validate_cache_control_ttl(m->is_object() && ttl != m->end() && *ttl == "1h", seen_five);
    }
    for (const auto& s : system) {
        if (s.cache_control) validate_cache_control_ttl(s.cache_control->is_one_hour(), seen_five);
    }
    for (const auto& m : messages) {
        for (const auto& c : m.content) {
            if (c.cache_control) validate_cache_control_ttl(c.cache_control->is_one_hour(), seen_five);
        }
    }
    if (top_level) validate_cache_control_ttl(top_level->is_one_hour(), seen_five);
}

// ---- the model's settings

std::optional<std::uint64_t> default_max_tokens_for_model(std::string_view model) {
    static constexpr std::pair<std::string_view, std::uint64_t> table[] = {
        {"claude-opus-4-8", 128000}, {"claude-opus-4-7", 128000}, {"claude-opus-4-6", 128000},
        {"claude-opus-4", 64000},    {"claude-sonnet-4", 64000},  {"claude-haiku-4-5", 64000},
    };
    // The first matching prefix wins, so longer prefixes must stand before shorter ones:
    // "claude-opus-4-8" gives 128000, while "claude-opus-4-1" falls through to "claude-opus-4" and
    // gives 64000. An unlisted model gives none.
    for (const auto& [prefix, limit] : table) {
        if (model.starts_with(prefix)) return limit;
    }
    return std::nullopt;
}

void AnthropicExt::enable_strict_tool_use(ToolDefinition& tool) const {
    // The schema is rewritten in place first, so `strict` is set only if that did not throw.
    sanitize_strict_tool_schema(tool.input_schema);
    tool.strict = true;
}

}  // namespace velmora::kiln_core::providers::anthropic
