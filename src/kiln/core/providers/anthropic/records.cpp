// JSON forms of the Anthropic records: requests written in table order (or
// into a sorted tree), answers and content blocks read with the reader's texts.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/providers/anthropic/completion.hpp"
#include "kiln/core/providers/internal/wire.hpp"
#include "kiln/core/providers/openai/response.hpp"

namespace velmora::kiln_core::providers::anthropic {
namespace {

using njson = nlohmann::json;
using walk::tree::fail;
using walk::tree::invalid;
using walk::tree::need;
using walk::tree::str;

// Two names read as "`a` or `b`", while three read as "one of `a`, `b`, `c`". The text ends up in
// the unknown-variant message.
std::string expected_names(std::initializer_list<std::string_view> names) {
    std::string out;
    // Formatted: "`" + a new string makes gcc 12 at -O3 warn falsely in that
    // operator's insert at the front.
    if (names.size() == 2) return fmt::format("`{}` or `{}`", *names.begin(), *(names.begin() + 1));
    for (auto n : names) out += (out.empty() ? "one of `" : ", `") + std::string(n) + "`";
    return out;
}

// The index of `tag` in `names`, else the unknown-variant failure.
std::size_t variant(const std::string& tag, std::initializer_list<std::string_view> names) {
    // Several callers cast this index straight to an enum, so the order of the names they pass is
    // part of the contract.
    std::size_t i = 0;
    for (auto n : names) {
        if (n == tag) return i;
        ++i;
    }
    fail("unknown variant `" + tag + "`, expected " + expected_names(names));
}

// Hands back its argument so that the check can wrap an expression. The text in what names the
// expected type in the error.
const njson& object_of(const njson& j, std::string_view what) {
    if (!j.is_object()) invalid(j, what);
    return j;
}

// Callers run object_of first, so a value that is not an object is reported under the name of the
// type being read.
std::string tag_of(const njson& j) { return str(need(j, "type")); }

// The library stores an integer as signed or unsigned depending on where it came from, so both
// forms are accepted. A 5 passes in either form, while -1 and 5.0 are rejected.
std::uint64_t u64_of(const njson& j) {
    if (j.is_number_unsigned()) return j.get<std::uint64_t>();
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return j.get<std::uint64_t>();
    invalid(j, "u64");
}

// Treats a missing key and an explicit null alike. The pointer refers into o and is good only as
// long as o lives unchanged.
const njson* present(const njson& o, const char* k) {
    auto it = o.find(k);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}
std::optional<std::string> opt_str(const njson& o, const char* k) {
    if (const njson* v = present(o, k)) return str(*v);
    return std::nullopt;
}
// Only absence and null give nullopt. A value that is there but wrong, such as -1, still fails in
// u64_of.
std::optional<std::uint64_t> opt_u64(const njson& o, const char* k) {
    if (const njson* v = present(o, k)) return u64_of(*v);
    return std::nullopt;
}

// The order must follow Content::Kind: read_content casts a position in this list to the enum, and
// content_tag casts back. A tag inserted in one place but not the other would shift all the kinds
// after it.
const std::initializer_list<std::string_view> kContentTags = {
    "text", "image", "tool_use", "server_tool_use", "web_search_tool_result", "code_execution_tool_result",
    "tool_result", "document", "thinking", "redacted_thinking"};
// Positions map to ImageFormat in both directions, so "image/gif" stands for the enumerator with
// value 2.
const std::initializer_list<std::string_view> kImageMimes = {"image/jpeg", "image/png", "image/gif", "image/webp"};
// Positions map to Citation::Kind. Raw has no tag here, because it stands for whatever this list
// does not cover.
const std::initializer_list<std::string_view> kCitationTags = {
    "char_location", "page_location", "content_block_location", "search_result_location", "web_search_result_location"};

CitationsConfig read_citations_config(const njson& j) {
    object_of(j, "struct CitationsConfig");
    const njson& e = need(j, "enabled");
    if (!e.is_boolean()) invalid(e, "a boolean");
    return CitationsConfig{e.get<bool>()};
}

ImageSource read_image_source(const njson& j) {
    object_of(j, "internally tagged enum ImageSource");
    ImageSource s;
    if (variant(tag_of(j), {"base64", "url"}) == 1) {
        s.kind = ImageSource::Kind::Url;
        s.data = str(need(j, "url"));
        return s;
    }
    // This path does not assign kind, which keeps the default from ImageSource. On writing,
    // whatever is not Url takes the base64 form.
    s.data = str(need(j, "data"));
    s.media_type = static_cast<ImageFormat>(variant(str(need(j, "media_type")), kImageMimes));
    return s;
}

// The case numbers are positions in the tag list in the switch. An unknown tag fails inside
// variant, so the default branch is reached by "file" alone.
DocumentSource read_document_source(const njson& j) {
    object_of(j, "internally tagged enum DocumentSource");
    DocumentSource s;
    switch (variant(tag_of(j), {"base64", "text", "url", "file"})) {
        case 0:
            s.kind = DocumentSource::Kind::Base64;
            s.data = str(need(j, "data"));
            // Called only for its check, and the index is dropped. The media type follows from the
            // kind, so it is not stored, and write_document_source produces it again.
            variant(str(need(j, "media_type")), {"application/pdf"});
            break;
        case 1:
            s.kind = DocumentSource::Kind::Text;
            s.data = str(need(j, "data"));
            variant(str(need(j, "media_type")), {"text/plain"});
            break;
        case 2:
            s.kind = DocumentSource::Kind::Url;
            s.data = str(need(j, "url"));
            break;
        default:
            s.kind = DocumentSource::Kind::File;
            s.data = str(need(j, "file_id"));
    }
    return s;
}

ToolResultContent read_tool_result_item(const njson& j) {
    object_of(j, "internally tagged enum ToolResultContent");
    if (variant(tag_of(j), {"text", "image"}) == 0) return ToolResultContent::from_str(str(need(j, "text")));
    return ToolResultContent{ToolResultContent::Kind::Image, {}, read_image_source(need(j, "source"))};
}

void write_cache_control(json::Writer& w, const CacheControl& c) {
    w.begin_object();
    w.key("type");
    w.string("ephemeral");
    // An unset ttl is left out instead of being written as "5m", so unset and five minutes stay
    // distinct when the record is read back.
    if (c.ttl) {
        w.key("ttl");
        w.string(*c.ttl == CacheTtl::OneHour ? "1h" : "5m");
    }
    w.end_object();
}

void write_image_source(json::Writer& w, const ImageSource& s) {
    w.begin_object();
    w.key("type");
    if (s.kind == ImageSource::Kind::Url) {
        w.string("url");
        w.key("url");
        w.string(s.data);
    } else {
        w.string("base64");
        w.key("data");
        w.string(s.data);
        w.key("media_type");
        w.string(*(kImageMimes.begin() + static_cast<std::size_t>(s.media_type)));
    }
    w.end_object();
}

void write_document_source(json::Writer& w, const DocumentSource& s) {
    // Indexed by the enum value, so the order must match DocumentSource::Kind and the tag list in
    // read_document_source.
    static constexpr const char* tags[] = {"base64", "text", "url", "file"};
    w.begin_object();
    w.key("type");
    w.string(tags[static_cast<std::size_t>(s.kind)]);
    switch (s.kind) {
        case DocumentSource::Kind::Base64:
        case DocumentSource::Kind::Text:
            w.key("data");
            w.string(s.data);
            w.key("media_type");
            // These are the same two constants that the reader insists on for each kind.
            w.string(s.kind == DocumentSource::Kind::Base64 ? "application/pdf" : "text/plain");
            break;
        case DocumentSource::Kind::Url:
            w.key("url");
            w.string(s.data);
            break;
        case DocumentSource::Kind::File:
            w.key("file_id");
            w.string(s.data);
            break;
    }
    w.end_object();
}

// Writes the key as well as the value, so it must be called while an object is open. Without a
// cache setting it writes nothing.
void write_optional_cache(json::Writer& w, const std::optional<CacheControl>& c) {
    if (!c) return;
    w.key("cache_control");
    write_cache_control(w, *c);
}

// Absent values take two forms here: the two plain cache counts are written as null, while the
// nested cache_creation and output_tokens_details objects are left out altogether.
void write_usage(json::Writer& w, const Usage& u) {
    auto opt = [&](const char* k, const std::optional<std::uint64_t>& v) {
        w.key(k);
        if (v) w.uint64(*v);
        else w.null();
    };
    w.begin_object();
    w.key("input_tokens");
    w.uint64(u.input_tokens);
    opt("cache_read_input_tokens", u.cache_read_input_tokens);
    opt("cache_creation_input_tokens", u.cache_creation_input_tokens);
    if (u.cache_creation) {
        w.key("cache_creation");
        write_cache_creation(w, *u.cache_creation);
    }
    w.key("output_tokens");
    w.uint64(u.output_tokens);
    if (u.output_tokens_details) {
        w.key("output_tokens_details");
        w.begin_object();
        w.key("thinking_tokens");
        w.uint64(u.output_tokens_details->thinking_tokens);
        w.end_object();
    }
    w.end_object();
}

// Words for the error in write_request, its sole caller. That caller has already let null and
// objects through, so neither gets here from it.
const char* kind_phrase(const njson& v) {
    switch (v.type()) {
        case njson::value_t::boolean: return "a boolean";
        case njson::value_t::number_integer:
        case njson::value_t::number_unsigned: return "an integer";
        case njson::value_t::number_float: return "a float";
        case njson::value_t::string: return "a string";
        case njson::value_t::array: return "a sequence";
        default: return "a map";
    }
}

}  // namespace

CacheControl read_cache_control(const Value& v) {
    const njson& j = v.raw();
    object_of(j, "internally tagged enum CacheControl");
    // Only "ephemeral" is accepted. The index is not needed, since the record keeps nothing but
    // the ttl.
    variant(tag_of(j), {"ephemeral"});
    CacheControl c;
    if (auto t = opt_str(j, "ttl")) c.ttl = variant(*t, {"5m", "1h"}) == 0 ? CacheTtl::FiveMinutes : CacheTtl::OneHour;
    return c;
}

// ---- citations

Citation read_citation(const Value& v) {
    // Reading is lenient about kinds but strict about fields. A value that is no object, lacks a
    // string type or has an unknown tag is kept whole as Raw, so it is written back unchanged. A
    // known tag with a missing or badly typed field is an error.
    const njson& j = v.raw();
    if (!j.is_object()) return Citation{Citation::Kind::Raw, v};
    auto t = j.find("type");
    if (t == j.end() || !t->is_string()) return Citation{Citation::Kind::Raw, v};
    const std::string& tag = t->get_ref<const std::string&>();
    // Counts up to the matching tag: "page_location" stops at 1, and a tag that is not found
    // leaves kind equal to the size of the list.
    std::size_t kind = 0;
    for (auto n : kCitationTags) {
        if (n == tag) break;
        ++kind;
    }
    if (kind == kCitationTags.size()) return Citation{Citation::Kind::Raw, v};
    // Rebuilt from the fields known for the kind, so extra fields are dropped. The type is left
    // out too, because kind carries it and citation_value puts it back.
    njson out = njson::object();
    auto s = [&](const char* k) { out[k] = str(need(j, k)); };
    auto u = [&](const char* k) { out[k] = u64_of(need(j, k)); };
    // A null or missing optional field gets no key at all, so a null title in the input is gone
    // from the result.
    auto os = [&](const char* k) {
        if (auto x = opt_str(j, k)) out[k] = *x;
    };
    switch (static_cast<Citation::Kind>(kind)) {
        case Citation::Kind::CharLocation:
            // The comma operator evaluates from left to right, so this order decides which bad
            // field is reported first. It does not affect the output, since the library keeps
            // object keys sorted.
            s("cited_text"), u("document_index"), os("document_title"), u("start_char_index"), u("end_char_index");
            break;
        case Citation::Kind::PageLocation:
            s("cited_text"), u("document_index"), os("document_title"), u("start_page_number"), u("end_page_number");
            break;
        case Citation::Kind::ContentBlockLocation:
            s("cited_text"), u("document_index"), os("document_title"), u("start_block_index"), u("end_block_index");
            break;
        case Citation::Kind::SearchResultLocation:
            s("cited_text"), s("source"), os("title"), u("search_result_index"), u("start_block_index"),
                u("end_block_index");
            break;
        default:
            s("cited_text"), s("url");
            // Unlike the other kinds, this one keeps the title key even when there is no title and
            // stores null for it.
            out["title"] = opt_str(j, "title") ? njson(*opt_str(j, "title")) : njson(nullptr);
            s("encrypted_index");
    }
    return Citation{static_cast<Citation::Kind>(kind), Value(std::move(out))};
}

// The inverse of read_citation: Raw goes out as it came in, and the other kinds get their type
// back in a copy, which leaves the stored value untouched.
Value citation_value(const Citation& c) {
    if (c.kind == Citation::Kind::Raw) return c.value;
    njson out = c.value.raw();
    out["type"] = *(kCitationTags.begin() + static_cast<std::size_t>(c.kind));
    return Value(std::move(out));
}

// ---- content blocks

std::string_view content_tag(Content::Kind k) { return *(kContentTags.begin() + static_cast<std::size_t>(k)); }

// One Content record serves all kinds, and kind tells which of its fields mean something. Fields
// are checked in the order they are read, so the first bad one decides the error.
Content read_content(const Value& v) {
    const njson& j = object_of(v.raw(), "internally tagged enum Content");
    Content c;
    c.kind = static_cast<Content::Kind>(variant(tag_of(j), kContentTags));
    // Called only for text, image, tool result and document blocks. On the other kinds a
    // cache_control in the input is ignored.
    auto cache = [&] {
        if (const njson* x = present(j, "cache_control")) c.cache_control = read_cache_control(Value(*x));
    };
    switch (c.kind) {
        case Content::Kind::Text:
            c.text = str(need(j, "text"));
            if (const njson* cs = present(j, "citations")) {
                if (!cs->is_array()) invalid(*cs, "a sequence");
                for (const auto& e : *cs) c.citations.push_back(read_citation(Value(e)));
            }
            cache();
            break;
        case Content::Kind::Image:
            c.image = read_image_source(need(j, "source"));
            cache();
            break;
        case Content::Kind::ToolUse:
        case Content::Kind::ServerToolUse:
            c.id = str(need(j, "id"));
            c.name = str(need(j, "name"));
            // Tool input is kept as raw JSON, with no check of its shape here.
            c.input = Value(need(j, "input"));
            break;
        case Content::Kind::WebSearchToolResult:
        case Content::Kind::CodeExecutionToolResult:
            c.tool_use_id = str(need(j, "tool_use_id"));
            c.result = Value(need(j, "content"));
            break;
        case Content::Kind::ToolResult: {
            c.tool_use_id = str(need(j, "tool_use_id"));
            const njson& items = need(j, "content");
            // Three input shapes end up in one list: the string "ok" becomes a single text item, a
            // lone object one item, and an array one item per element. An empty array gives an
            // empty list.
            if (items.is_string()) c.tool_result.push_back(ToolResultContent::from_str(items.get<std::string>()));
            else if (items.is_object()) c.tool_result.push_back(read_tool_result_item(items));
            else if (items.is_array()) for (const auto& e : items) c.tool_result.push_back(read_tool_result_item(e));
            else invalid(items, "a string, a ToolResultContent object or a sequence of them");
            // The field stays unset when absent or null, which keeps "not stated" apart from an
            // explicit false.
            if (const njson* e = present(j, "is_error")) {
                if (!e->is_boolean()) invalid(*e, "a boolean");
                c.is_error = e->get<bool>();
            }
            cache();
            break;
        }
        case Content::Kind::Document:
            c.document = read_document_source(need(j, "source"));
            c.title = opt_str(j, "title");
            c.context = opt_str(j, "context");
            if (const njson* x = present(j, "citations")) c.citations_config = read_citations_config(*x);
            cache();
            break;
        case Content::Kind::Thinking:
            // The text field is reused: it holds the thinking text here and the data of a redacted
            // block below. The kind picks the right key again on writing.
            c.text = str(need(j, "thinking"));
            c.signature = opt_str(j, "signature");
            break;
        case Content::Kind::RedactedThinking: c.text = str(need(j, "data")); break;
    }
    return c;
}

// Mirrors read_content and serves both requests and recorded answers. Each kind writes just the
// fields its reader fills, so a new field has to be added on both sides.
void write_content(json::Writer& w, const Content& c) {
    w.begin_object();
    w.key("type");
    w.string(content_tag(c.kind));
    auto key_string = [&](const char* k, const std::string& s) {
        w.key(k);
        w.string(s);
    };
    switch (c.kind) {
        case Content::Kind::Text:
            key_string("text", c.text);
            // An empty list is not written, so a block read with "citations": [] comes back
            // without the key.
            if (!c.citations.empty()) {
                w.key("citations");
                w.begin_array();
                for (const auto& ct : c.citations) w.value(citation_value(ct));
                w.end_array();
            }
            write_optional_cache(w, c.cache_control);
            break;
        case Content::Kind::Image:
            w.key("source");
            write_image_source(w, c.image);
            write_optional_cache(w, c.cache_control);
            break;
        case Content::Kind::ToolUse:
        case Content::Kind::ServerToolUse:
            key_string("id", c.id);
            key_string("name", c.name);
            w.key("input");
            w.value(c.input);
            break;
        case Content::Kind::WebSearchToolResult:
        case Content::Kind::CodeExecutionToolResult:
            key_string("tool_use_id", c.tool_use_id);
            w.key("content");
            w.value(c.result);
            break;
        case Content::Kind::ToolResult:
            key_string("tool_use_id", c.tool_use_id);
            w.key("content");
            // The content is written as an array even if it was read as a plain string or a single
            // object.
            w.begin_array();
            for (const auto& item : c.tool_result) {
                w.begin_object();
                w.key("type");
                if (item.kind == ToolResultContent::Kind::Text) {
                    w.string("text");
                    key_string("text", item.text);
                } else {
                    w.string("image");
                    w.key("source");
                    write_image_source(w, item.source);
                }
                w.end_object();
            }
            w.end_array();
            // Tests whether a value was stored, not what it is, so an explicit false is still
            // written.
            if (c.is_error) {
                w.key("is_error");
                w.boolean(*c.is_error);
            }
            write_optional_cache(w, c.cache_control);
            break;
        case Content::Kind::Document:
            w.key("source");
            write_document_source(w, c.document);
            if (c.title) key_string("title", *c.title);
            if (c.context) key_string("context", *c.context);
            if (c.citations_config) {
                w.key("citations");
                w.begin_object();
                w.key("enabled");
                w.boolean(c.citations_config->enabled);
                w.end_object();
            }
            write_optional_cache(w, c.cache_control);
            break;
        case Content::Kind::Thinking:
            key_string("thinking", c.text);
            if (c.signature) key_string("signature", *c.signature);
            break;
        case Content::Kind::RedactedThinking: key_string("data", c.text); break;
    }
    w.end_object();
}

// Collects the output of write_content in a tree, for callers that need a Value instead of text.
Value content_value(const Content& c) {
    json::TreeWriter w;
    write_content(w, c);
    return w.take();
}

// ---- requests

Value tool_definition_value(const ToolDefinition& t) {
    json::TreeWriter w;
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("description");
    // A missing description is written as null, whereas strict appears only when it is true.
    if (t.description) w.string(*t.description);
    else w.null();
    w.key("input_schema");
    w.value(t.input_schema);
    if (t.strict) {
        w.key("strict");
        w.boolean(true);
    }
    write_optional_cache(w, t.cache_control);
    w.end_object();
    return w.take();
}

void write_request(json::Writer& w, const AnthropicCompletionRequest& r) {
    // Indexed by the enum value of the message role, so the order must follow that enum.
    static constexpr const char* roles[] = {"user", "assistant", "system"};
    // Checked before the first write, so a refused request leaves no half-written object behind.
    // Null counts as no parameters. An array gives "can only flatten structs and maps (got a
    // sequence)".
    if (r.additional_params && !r.additional_params->is_null() && !r.additional_params->raw().is_object()) {
        throw Error(std::string("can only flatten structs and maps (got ") + kind_phrase(r.additional_params->raw()) + ")");
    }
    w.begin_object();
    w.key("model");
    w.string(r.model);
    w.key("messages");
    w.begin_array();
    for (const auto& m : r.messages) {
        w.begin_object();
        w.key("role");
        w.string(roles[static_cast<std::size_t>(m.role)]);
        w.key("content");
        w.begin_array();
        for (const auto& c : m.content) write_content(w, c);
        w.end_array();
        w.end_object();
    }
    w.end_array();
    w.key("max_tokens");
    w.uint64(r.max_tokens);
    // Optional parts are left out when empty or unset, instead of being sent as an empty array or
    // null. The same goes for temperature, tool_choice, tools and output_config below.
    if (!r.system.empty()) {
        w.key("system");
        w.begin_array();
        for (const auto& s : r.system) {
            w.begin_object();
            w.key("type");
            w.string("text");
            w.key("text");
            w.string(s.text);
            write_optional_cache(w, s.cache_control);
            w.end_object();
        }
        w.end_array();
    }
    if (r.temperature) {
        w.key("temperature");
        w.float64(*r.temperature);
    }
    if (r.tool_choice) {
        // Indexed by ToolChoice::Kind. Only the "tool" form names a particular tool, so the name
        // is written for that kind alone.
        static constexpr const char* kinds[] = {"auto", "any", "none", "tool"};
        w.key("tool_choice");
        w.begin_object();
        w.key("type");
        w.string(kinds[static_cast<std::size_t>(r.tool_choice->kind)]);
        if (r.tool_choice->kind == ToolChoice::Kind::Tool) {
            w.key("name");
            w.string(r.tool_choice->name);
        }
        w.end_object();
    }
    if (!r.tools.empty()) {
        w.key("tools");
        w.begin_array();
        // The tools are already finished JSON values, from tool_definition_value or from the
        // additional parameters, and are written as they are.
        for (const auto& t : r.tools) w.value(t);
        w.end_array();
    }
    if (r.output_schema) {
        w.key("output_config");
        w.begin_object();
        w.key("format");
        w.begin_object();
        w.key("type");
        w.string("json_schema");
        w.key("schema");
        w.value(*r.output_schema);
        w.end_object();
        w.end_object();
    }
    // The extra parameters are flattened: each key becomes a top-level field of the request, not a
    // nested object. They come out in sorted key order, so "metadata" precedes "top_k" whatever
    // order the caller used.
    if (r.additional_params && r.additional_params->raw().is_object()) {
        const njson& extra = r.additional_params->raw();
        for (auto it = extra.begin(); it != extra.end(); ++it) {
            w.key(it.key());
            w.value(Value(it.value()));
        }
    }
    write_optional_cache(w, r.cache_control);
    w.end_object();
}

// ---- answers

CacheCreation read_cache_creation(const njson& j) {
    // A counter that is missing or null reads as 0. As write_cache_creation writes both counters,
    // a partial object comes back complete.
    object_of(j, "struct CacheCreation");
    return CacheCreation{opt_u64(j, "ephemeral_5m_input_tokens").value_or(0), opt_u64(j, "ephemeral_1h_input_tokens").value_or(0)};
}

OutputTokensDetails read_output_tokens_details(const njson& j) {
    // Reads an absent thinking count as 0, while a missing details object stays unset in Usage.
    object_of(j, "struct OutputTokensDetails");
    return OutputTokensDetails{opt_u64(j, "thinking_tokens").value_or(0)};
}

void write_cache_creation(json::Writer& w, const CacheCreation& c) {
    w.begin_object();
    w.key("ephemeral_5m_input_tokens");
    w.uint64(c.ephemeral_5m_input_tokens);
    w.key("ephemeral_1h_input_tokens");
    w.uint64(c.ephemeral_1h_input_tokens);
    w.end_object();
}

// The input and output counts are required. The cache counts stay optional so that write_usage can
// tell "not reported" from 0.
Usage read_usage(const Value& v) {
    const njson& j = object_of(v.raw(), "struct Usage");
    Usage u;
    u.input_tokens = u64_of(need(j, "input_tokens"));
    u.cache_read_input_tokens = opt_u64(j, "cache_read_input_tokens");
    u.cache_creation_input_tokens = opt_u64(j, "cache_creation_input_tokens");
    if (const njson* c = present(j, "cache_creation")) u.cache_creation = read_cache_creation(*c);
    u.output_tokens = u64_of(need(j, "output_tokens"));
    if (const njson* d = present(j, "output_tokens_details")) u.output_tokens_details = read_output_tokens_details(*d);
    return u;
}

// Here the difference between unreported and zero is given up: every missing count becomes 0.
kiln_core::Usage to_neutral(const Usage& u) {
    kiln_core::Usage out;
    out.input_tokens = u.input_tokens;
    out.output_tokens = u.output_tokens;
    out.cache_read_input_tokens = u.cache_read_input_tokens.value_or(0);
    out.cache_creation_input_tokens = u.cache_creation_input_tokens.value_or(0);
    // Cache reads and writes are added on top of input_tokens. With 10 input, 5 output, 100 read
    // and 20 created tokens the total is 135. The thinking tokens are reported separately and are
    // not added to the sum.
    out.total_tokens = out.input_tokens + out.output_tokens + out.cache_read_input_tokens + out.cache_creation_input_tokens;
    out.reasoning_tokens = u.output_tokens_details ? u.output_tokens_details->thinking_tokens : 0;
    return out;
}

// The variant holds either a decoded answer or the message of an error body. Malformed input takes
// neither path and fails through an exception.
std::variant<CompletionResponse, std::string> read_api_response(std::string_view body) {
    Value tree = openai::parse_strict(body);
    const njson& j = object_of(tree.raw(), "internally tagged enum ApiResponse");
    if (variant(tag_of(j), {"message", "error"}) == 1) {
        // The tag is removed from a copy, so error_message sees only the remaining fields of the
        // error body.
        njson rest = j;
        rest.erase("type");
        return internal::error_message(Value(std::move(rest)));
    }
    CompletionResponse r;
    // Content is read before the id and the model, so a bad block is reported ahead of a missing
    // id.
    const njson& content = need(j, "content");
    if (!content.is_array()) invalid(content, "a sequence");
    for (const auto& c : content) r.content.push_back(read_content(Value(c)));
    r.id = str(need(j, "id"));
    r.model = str(need(j, "model"));
    r.role = str(need(j, "role"));
    r.stop_reason = opt_str(j, "stop_reason");
    r.stop_sequence = opt_str(j, "stop_sequence");
    r.usage = read_usage(Value(need(j, "usage")));
    // Normally comes from a response header. If the body has one, it is kept until completion
    // replaces it with the header's id.
    r.provider_request_id = opt_str(j, "provider_request_id");
    return r;
}

// The stop fields are written even when unset, as null, while provider_request_id appears only
// when there is one.
Value to_value(const CompletionResponse& r) {
    json::TreeWriter w;
    auto opt = [&](const char* k, const std::optional<std::string>& s) {
        w.key(k);
        if (s) w.string(*s);
        else w.null();
    };
    w.begin_object();
    w.key("content");
    w.begin_array();
    for (const auto& c : r.content) write_content(w, c);
    w.end_array();
    w.key("id");
    w.string(r.id);
    w.key("model");
    w.string(r.model);
    w.key("role");
    w.string(r.role);
    opt("stop_reason", r.stop_reason);
    opt("stop_sequence", r.stop_sequence);
    w.key("usage");
    write_usage(w, r.usage);
    if (r.provider_request_id) opt("provider_request_id", r.provider_request_id);
    w.end_object();
    return w.take();
}

}  // namespace velmora::kiln_core::providers::anthropic
