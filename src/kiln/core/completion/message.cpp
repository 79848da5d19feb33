/*
 * Converts chat messages and their parts to and from JSON, and holds the rules for tool call ids,
 * extra parameters and reasoning text. Plain records are read through walk::record with a shape
 * and a function that maps a key index to a field. Tagged parts go through walk::tagged, which
 * picks an alternative by its tag and then feeds the same field functions. Writers share their
 * field functions in the same way, so a part has the same fields alone or under a tag. Enum and
 * variant indexes select names, so tables, enums, variants and switches must keep one order.
 */
#include "kiln/core/completion/message.hpp"

#include <algorithm>

#include "kiln/core/completion/json_walk.hpp"
#include "kiln/core/id.hpp"

namespace velmora::kiln_core {

using json::Reader;
using json::Writer;
using njson = nlohmann::json;

// ---- walk helpers

namespace walk {

// Signed and unsigned integers are separate node types in nlohmann::json, so each is fetched at
// its own width and a large unsigned value does not turn negative. Strings go through dump, which
// adds the quotes and escapes. Whatever is not listed, objects above all, is called "map".
std::string unexpected(const Value& v) {
    const njson& j = v.raw();
    switch (j.type()) {
        case njson::value_t::null: return "null";
        case njson::value_t::boolean: return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
        case njson::value_t::number_integer: return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
        case njson::value_t::number_unsigned: return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
        case njson::value_t::number_float: return "floating point `" + j.dump() + "`";
        case njson::value_t::string: return "string " + j.dump();
        case njson::value_t::array: return "sequence";
        default: return "map";
    }
}

// The tag is read as a whole value first, because its type decides how it is looked up. With
// numbers allowed and four names, 3 selects the last name and 4 fails with "0 <= i < 4". A
// negative number is not an unsigned node, so it ends in the invalid type error like a boolean
// would. Both failing calls must not return, since no index follows them.
std::size_t tag_index(Reader& r, const std::vector<std::string_view>& names, bool numbers) {
    Value v;
    r.read_value(v);
    const njson& j = v.raw();
    if (j.is_string()) return json::detail::variant_index(j.get_ref<const std::string&>(), names);
    if (numbers && j.is_number_unsigned()) {
        const auto n = j.get<std::uint64_t>();
        if (n < names.size()) return static_cast<std::size_t>(n);
        Reader::fail("invalid value: integer `" + std::to_string(n) + "`, expected variant index 0 <= i < " +
                     std::to_string(names.size()));
    }
    json::detail::invalid_type(unexpected(v), "variant identifier");
}

}  // namespace walk

namespace {

// The keys' order sets both the index given to the field readers and the position in array form.
// `required` is indexed in step with `keys`, so it needs one entry per key; it governs the object
// form, while `min_elements` governs the array form, and the two can differ.
walk::Shape shape(std::string name, std::vector<std::string_view> keys, std::vector<bool> required,
                  std::size_t min_elements) {
    // Counted before the keys are moved out below. The text names the full number of keys, not the
    // minimum: one key gives "with 1 element", four give "with 4 elements".
    const std::size_t n = keys.size();
    walk::Shape s;
    s.expecting = name;
    s.seq_expecting = name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    s.keys = std::move(keys);
    s.required = std::move(required);
    s.min_elements = min_elements;
    return s;
}

bool is_object(const Value& v) { return v.raw().is_object(); }

// Each name sits at the position of its enum value, as writing indexes the table by the value and
// reading casts the position back. Inserting a name in the middle shifts the ones after it. The
// MIME table below runs in parallel: "svg" and "image/svg+xml" both stand at index 6.
const std::vector<std::string_view> kImageNames{"jpeg", "png", "gif", "webp", "heic", "heif", "svg"};
const std::vector<std::string_view> kImageMimes{"image/jpeg", "image/png",  "image/gif",    "image/webp",
                                                "image/heic", "image/heif", "image/svg+xml"};
const std::vector<std::string_view> kAudioNames{"wav", "mp3", "aiff", "aac", "ogg", "flac", "m4a", "pcm16", "pcm24"};
const std::vector<std::string_view> kVideoNames{"avi", "mp4", "mpeg", "mov", "webm"};
const std::vector<std::string_view> kDocumentNames{"pdf", "txt", "rtf", "html", "css", "markdown", "csv", "xml",
                                                   "javascript", "python"};
const std::vector<std::string_view> kDocumentMimes{"application/pdf", "text/plain", "text/rtf", "text/html",
                                                   "text/css", "text/markdown", "text/csv", "text/xml",
                                                   "application/x-javascript", "application/x-python"};
const std::vector<std::string_view> kDetailNames{"low", "high", "auto"};
// Indexed by DocumentSourceKind::Kind when written and cast back to it when read, so this order
// has to follow that enum.
const std::vector<std::string_view> kSourceNames{"url", "base64", "fileId", "raw", "string", "unknown"};

template <class E>
void write_name(Writer& w, E v, const std::vector<std::string_view>& names) {
    w.string(names[static_cast<std::size_t>(v)]);
}
// Inverse of write_name when both are given the same table: the position found for the name
// becomes the enum value, so "png" at index 1 of the image names yields the image type with value
// 1.
template <class E>
void read_name(Reader& r, E& v, const std::vector<std::string_view>& names) {
    std::string s;
    r.read_string(s);
    v = static_cast<E>(json::detail::variant_index(s, names));
}

// Borrows the JSON string encoder for quoting, so a quote or line break within the text comes out
// escaped.
std::string quote_text(std::string_view s) { return njson(std::string(s)).dump(); }

}  // namespace

// ---- extra fields

std::optional<AdditionalParams> AdditionalParams::make(Value object) {
    // A value that is no object is dropped here without an error; callers that must report it use
    // try_from_value. An empty object also gives none, so parameters made here hold at least one
    // entry.
    if (!is_object(object) || object.raw().empty()) return std::nullopt;
    return AdditionalParams(std::move(object));
}

std::optional<AdditionalParams> AdditionalParams::from_entries(std::vector<std::pair<std::string, Value>> entries) {
    if (entries.empty()) return std::nullopt;
    // The sort is stable, so entries with equal keys stay in the order given and the last one wins
    // the assignment below: a=1, b=2, a=3 ends as {"a":3,"b":2}.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    njson object = njson::object();
    for (auto& [k, v] : entries) object[k] = std::move(v.raw());
    return AdditionalParams(Value(std::move(object)));
}

// Three outcomes: null gives neither parameters nor a rejected value, a non-object is handed back
// in `rejected` for the caller to report, and an object goes through make. An empty object
// therefore counts as accepted with no parameters, the same result as null.
AdditionalParams::TryFrom AdditionalParams::try_from_value(Value value) {
    if (value.is_null()) return {};
    if (!is_object(value)) return {std::nullopt, std::move(value)};
    return {make(std::move(value)), std::nullopt};
}

void AdditionalParams::merge(AdditionalParams other) { merge_maps(object_, std::move(other.object_)); }

namespace {
// Merges deeply, with the source winning conflicts. Merging {"a":2,"b":[2],"c":3} into
// {"a":1,"b":[1]} gives {"a":2,"b":[1,2],"c":3}. The source's nodes are moved from, so it must not
// be read afterwards.
void merge_trees(njson& target, njson&& source) {
    for (auto it = source.begin(); it != source.end(); ++it) {
        auto found = target.find(it.key());
        if (found == target.end()) {
            target.emplace(it.key(), std::move(it.value()));
        } else if (found->is_array() && it->is_array()) {
            // Arrays are joined, not replaced or compared, so merging the same array twice repeats
            // its elements.
            for (auto& e : *it) found->push_back(std::move(e));
        } else if (found->is_object() && it->is_object()) {
            // Nested objects follow the same rules one level down, so keys that only the target
            // has survive at each depth.
            merge_trees(*found, std::move(*it));
        } else {
            *found = std::move(*it);
        }
    }
}
}  // namespace

// Nothing changes unless both sides are objects; a null or scalar source leaves the target as it
// was. Inside an object, by contrast, a null member of the source does overwrite the target's
// member.
void merge_maps(Value& target, Value source) {
    if (!target.raw().is_object() || !source.raw().is_object()) return;
    merge_trees(target.raw(), std::move(source.raw()));
}

// ---- media

std::string DocumentSourceKind::diagnostic() const {
    // Text kinds print their name around a quoted string, as in Url("a"), and bytes print as
    // decimal numbers, as in Raw([1, 255]). Unknown carries no payload and falls out of the switch
    // to its bare name.
    switch (kind) {
        case Kind::Url: return "Url(" + quote_text(text) + ")";
        case Kind::Base64: return "Base64(" + quote_text(text) + ")";
        case Kind::FileId: return "FileId(" + quote_text(text) + ")";
        case Kind::String: return "String(" + quote_text(text) + ")";
        case Kind::Raw: {
            std::string out = "Raw([";
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i) out += ", ";
                out += std::to_string(bytes[i]);
            }
            return out + "])";
        }
        case Kind::Unknown: break;
    }
    return "Unknown";
}

bool operator==(const DocumentSourceKind& a, const DocumentSourceKind& b) {
    if (a.kind != b.kind) return false;
    // Only the member that belongs to the kind is compared: bytes for Raw, text for the others.
    // Two Unknown values are equal whatever their text holds.
    if (a.kind == DocumentSourceKind::Kind::Raw) return a.bytes == b.bytes;
    return a.kind == DocumentSourceKind::Kind::Unknown || a.text == b.text;
}

std::string_view mime_type(ImageMediaType t) { return kImageMimes[static_cast<std::size_t>(t)]; }
std::string_view mime_type(AudioMediaType t) {
    // Same order as the audio names, since both tables are indexed by the same enum value: "mp3"
    // and "audio/mp3" stand at index 1.
    static const std::vector<std::string_view> m{"audio/wav", "audio/mp3", "audio/aiff", "audio/aac", "audio/ogg",
                                                 "audio/flac", "audio/m4a", "audio/pcm16", "audio/pcm24"};
    return m[static_cast<std::size_t>(t)];
}
std::string_view mime_type(VideoMediaType t) {
    static const std::vector<std::string_view> m{"video/avi", "video/mp4", "video/mpeg", "video/mov", "video/webm"};
    return m[static_cast<std::size_t>(t)];
}
std::string_view mime_type(DocumentMediaType t) { return kDocumentMimes[static_cast<std::size_t>(t)]; }

// The match is exact, so upper case letters or a parameter after the type give none. The position
// in the MIME table is the enum value, which makes this the inverse of mime_type for images.
std::optional<ImageMediaType> image_media_type_from_mime(std::string_view mime) {
    for (std::size_t i = 0; i < kImageMimes.size(); ++i) {
        if (kImageMimes[i] == mime) return static_cast<ImageMediaType>(i);
    }
    return std::nullopt;
}

void json_write(Writer& w, ImageMediaType v) { write_name(w, v, kImageNames); }
void json_read(Reader& r, ImageMediaType& v) { read_name(r, v, kImageNames); }
void json_write(Writer& w, AudioMediaType v) { write_name(w, v, kAudioNames); }
void json_read(Reader& r, AudioMediaType& v) { read_name(r, v, kAudioNames); }
void json_write(Writer& w, VideoMediaType v) { write_name(w, v, kVideoNames); }
void json_read(Reader& r, VideoMediaType& v) { read_name(r, v, kVideoNames); }
void json_write(Writer& w, DocumentMediaType v) { write_name(w, v, kDocumentNames); }
void json_read(Reader& r, DocumentMediaType& v) { read_name(r, v, kDocumentNames); }
void json_write(Writer& w, ImageDetail v) { write_name(w, v, kDetailNames); }
void json_read(Reader& r, ImageDetail& v) { read_name(r, v, kDetailNames); }

// The payload goes under "value" in a form set by the kind: bytes as an array of numbers, other
// kinds as a string. Unknown writes its tag and no "value" key, which the reader accepts.
void json_write(Writer& w, const DocumentSourceKind& v) {
    w.begin_object();
    w.key("type");
    w.string(kSourceNames[static_cast<std::size_t>(v.kind)]);
    switch (v.kind) {
        case DocumentSourceKind::Kind::Unknown: break;
        case DocumentSourceKind::Kind::Raw:
            w.key("value");
            w.begin_array();
            for (auto b : v.bytes) w.uint64(b);
            w.end_array();
            break;
        default:
            w.key("value");
            w.string(v.text);
    }
    w.end_object();
}

void json_read(Reader& r, DocumentSourceKind& v) {
    // Adjacently tagged: the payload may come before its tag, so it is held as a value.
    const std::string expecting = "adjacently tagged enum DocumentSourceKind";
    // Both stay unset until their key is seen, which lets the code tell a missing key from a null
    // payload and notice a repeated key.
    std::optional<std::size_t> tag;
    std::optional<Value> payload;
    // Runs after the whole object or array has been collected, because the payload can be
    // interpreted only once the tag is known. For {"value":"a","type":"url"} the string is held
    // first, then read into `text` here.
    auto finish = [&] {
        if (!tag) Reader::fail("missing field `type`");
        v = {};
        v.kind = static_cast<DocumentSourceKind::Kind>(*tag);
        if (v.kind == DocumentSourceKind::Kind::Unknown) {
            // An explicit null is allowed beside the unknown tag, so
            // {"type":"unknown","value":null} reads like the form without "value"; another payload
            // is refused.
            if (payload && !payload->is_null()) json::detail::invalid_type(walk::unexpected(*payload), "unit variant");
            return;
        }
        if (!payload) Reader::fail("missing field `value`");
        // The held payload is read through a tree reader, so the ordinary reading functions work
        // on it as they do on live input.
        json::TreeReader tr(*payload);
        if (v.kind == DocumentSourceKind::Kind::Raw) json::read(tr, v.bytes);
        else tr.read_string(v.text);
    };
    const Reader::Form form = r.begin(expecting, true, true);
    json::detail::compound(r, form, [&] {
        if (form == Reader::Form::Seq) {
            if (!r.next_element(0)) Reader::fail("invalid length 0, expected tuple struct DocumentSourceKind with 2 elements");
            json::detail::entry(r, [&] { tag = walk::tag_index(r, kSourceNames, false); });
            // The second element may be absent, since ["unknown"] is complete. For another tag, as
            // in ["url"], finish reports the missing `value`.
            if (r.next_element(1)) {
                json::detail::entry(r, [&] { r.read_value(payload.emplace()); });
            }
            if (r.next_element(2)) Reader::fail("invalid length 3, expected adjacently tagged enum DocumentSourceKind");
            finish();
            return;
        }
        std::string key;
        while (r.next_key(key)) {
            // Taken for each key, also one that is then skipped, so that the reader stands on the
            // value before the entry is handled. Unknown keys are ignored, not refused.
            r.value_of_key(key);
            json::detail::entry(r, [&] {
                if (key == "type") {
                    if (tag) Reader::fail("duplicate field `type`");
                    tag = walk::tag_index(r, kSourceNames, false);
                } else if (key == "value") {
                    if (payload) Reader::fail("duplicate field `value`");
                    r.read_value(payload.emplace());
                } else {
                    r.skip();
                }
            });
        }
        finish();
    });
}

void json_write(Writer& w, const AdditionalParams& v) { w.value(v.value()); }

namespace {

// Writes the keys without the enclosing braces, so that the caller can open the object itself and
// put a tag first. Unset optional fields leave out their key instead of writing null.
template <class M>
void write_media(Writer& w, const M& v) {
    w.key("data");
    json_write(w, v.data);
    if (v.media_type) {
        w.key("media_type");
        json_write(w, *v.media_type);
    }
    // Resolved at compile time: media types without a `detail` member skip this block, so one
    // template serves them all.
    if constexpr (requires { v.detail; }) {
        if (v.detail) {
            w.key("detail");
            json_write(w, *v.detail);
        }
    }
    if (v.additional_params) {
        w.key("additional_params");
        json_write(w, *v.additional_params);
    }
}

// The index meaning depends on the type: for images 2 is `detail` and 3 the extra parameters,
// while for the other media 2 is already the extra parameters. This has to agree with image_shape
// and media_shape.
template <class M>
void read_media_field(Reader& r, M& v, std::size_t i) {
    constexpr bool image = requires { v.detail; };
    if (i == 0) return json::read(r, v.data);
    if (i == 1) return json::read(r, v.media_type);
    if constexpr (image) {
        if (i == 2) return json::read(r, v.detail);
    }
    walk::optional_params(r, v.additional_params);
}

template <class M>
void read_media(Reader& r, M& v, const walk::Shape& s) {
    // Cleared first, so a field missing from the input holds its default and not what an earlier
    // read left. If reading then fails, the target may be partly filled.
    v = M{};
    walk::record(r, s, [&](std::size_t i, Reader& rd) { read_media_field(rd, v, i); });
}

// In object form only "data" is required. In array form at least three elements are needed, so
// media type and detail must hold their places and only the extra parameters may be left off.
const walk::Shape& image_shape() {
    static const walk::Shape s = shape("struct Image", {"data", "media_type", "detail", "additional_params"},
                                       {true, false, false, false}, 3);
    return s;
}
// The template argument gives each media type its own static shape. The name is used on the first
// call for that type only, so calls for one type must pass the same name.
template <class M>
const walk::Shape& media_shape(const char* name) {
    static const walk::Shape s = shape(std::string("struct ") + name, {"data", "media_type", "additional_params"},
                                       {true, false, false}, 2);
    return s;
}

}  // namespace

void write_fields(Writer& w, const Image& v) { write_media(w, v); }
void json_write(Writer& w, const Image& v) {
    w.begin_object();
    write_media(w, v);
    w.end_object();
}
void json_write(Writer& w, const Audio& v) {
    w.begin_object();
    write_media(w, v);
    w.end_object();
}
void json_write(Writer& w, const Video& v) {
    w.begin_object();
    write_media(w, v);
    w.end_object();
}
void json_write(Writer& w, const Document& v) {
    w.begin_object();
    write_media(w, v);
    w.end_object();
}
void json_read(Reader& r, Image& v) { read_media(r, v, image_shape()); }
void json_read(Reader& r, Audio& v) { read_media(r, v, media_shape<Audio>("Audio")); }
void json_read(Reader& r, Video& v) { read_media(r, v, media_shape<Video>("Video")); }
void json_read(Reader& r, Document& v) { read_media(r, v, media_shape<Document>("Document")); }

// ---- identities

EmptyToolCallId::EmptyToolCallId() : Error(std::string(kEmptyToolCallIdText)) {}

// A default-constructed id is a newly generated one, not an empty one, which keeps the rule that
// an id has text.
ToolCallId::ToolCallId() : text_(id::generate()) {}

ToolCallId ToolCallId::from(std::string text) {
    if (text.empty()) throw EmptyToolCallId();
    // The default constructor generates an id first, which the given text then replaces.
    ToolCallId out;
    out.text_ = std::move(text);
    return out;
}

// The call id must have text, but an empty item id is treated as absent, so a stored item id made
// here is not empty.
ProviderCallId ProviderCallId::from_wire(std::string call_id, std::optional<std::string> item_id) {
    if (call_id.empty()) throw EmptyToolCallId();
    if (item_id && item_id->empty()) item_id.reset();
    return {std::move(call_id), std::move(item_id)};
}

// Unlike from_wire, this does not throw for an empty call id. The call id is preferred; an item id
// alone is promoted to the call id, so "" with "item1" gives call id "item1" and no item id. With
// neither, there is no identity at all.
std::optional<ProviderCallId> ProviderCallId::from_optional_wire(std::optional<std::string_view> call_id,
                                                                 std::optional<std::string_view> item_id) {
    const bool has_call = call_id && !call_id->empty();
    const bool has_item = item_id && !item_id->empty();
    if (has_call) {
        return ProviderCallId{std::string(*call_id), has_item ? std::optional<std::string>(*item_id) : std::nullopt};
    }
    if (has_item) return ProviderCallId{std::string(*item_id), std::nullopt};
    return std::nullopt;
}

ToolCall ToolCall::make(ToolCallId id, ToolFunction function) {
    return ToolCall{std::move(id), std::nullopt, std::move(function), std::nullopt, std::nullopt};
}

ToolCall ToolCall::from_wire(std::string_view wire_id, ToolFunction function) {
    // Without an id on the wire the call gets a minted one and `provider` stays unset, which shows
    // that the id did not come from the provider.
    if (wire_id.empty()) return make(ToolCallId::mint(), std::move(function));
    ToolCall c = make(ToolCallId::from(std::string(wire_id)), std::move(function));
    // The wire id is kept twice: as the call's own id and as the provider's call id. The second is
    // what wire_call_id prefers.
    c.provider = ProviderCallId{std::string(wire_id), std::nullopt};
    return c;
}

// Uses the provider's id when there is one and the local id otherwise. The returned view does not
// own its text.
std::string_view ToolCall::wire_call_id() const noexcept { return provider ? provider->call_id : id.str(); }
std::string_view ToolResult::wire_call_id() const noexcept { return provider ? provider->call_id : call.str(); }

// Goes through from_wire, so an empty id gets a minted one here as well.
AssistantContent AssistantContent::tool_call(std::string_view id, std::string_view name, Value arguments) {
    return ToolCall::from_wire(id, ToolFunction{std::string(name), std::move(arguments)});
}

Reasoning Reasoning::make_with_signature(std::string_view text, std::optional<std::string> signature) {
    return Reasoning{std::nullopt, {ReasoningContent::plain(std::string(text), std::move(signature))}};
}

// Works on an expiring value only and moves it out, so calls can be chained on a temporary without
// copying the content.
Reasoning Reasoning::with_id(std::string new_id) && {
    id = std::move(new_id);
    return std::move(*this);
}

std::string Reasoning::display_text() const {
    std::string out;
    bool first = true;
    for (const auto& c : content) {
        // Skipped before the separator is added, so an encrypted part between "a" and "b" still
        // gives "a" and "b" on adjoining lines with no blank line.
        if (c.kind == ReasoningContent::Kind::Encrypted) continue;
        // A flag decides this, not whether `out` is empty: when the first part is an empty string,
        // the second still starts on a new line.
        if (!first) out += '\n';
        first = false;
        out += c.text;
    }
    return out;
}

// Gives the first text part of a user message, even if that text is empty, and does not join later
// ones. Other roles and user messages without text give none.
std::optional<std::string> Message::rag_text() const {
    const auto* user = std::get_if<UserMessage>(this);
    if (!user) return std::nullopt;
    for (const auto& part : user->content) {
        if (const auto* t = std::get_if<Text>(&part)) return t->text;
    }
    return std::nullopt;
}

// The base class is initialised before the member, so the prefixed message is built while the
// argument still holds its text; only then is the bare text moved into `text_`.
MessageError::MessageError(std::string conversion_error)
    : Error("Message conversion error: " + conversion_error), text_(std::move(conversion_error)) {}

// ---- JSON of identities, tool calls and reasoning

void json_write(Writer& w, const ToolCallId& v) { w.string(v.str()); }
void json_read(Reader& r, ToolCallId& v) {
    std::string s;
    r.read_string(s);
    // Checked here so that bad input fails as a decoding error through the reader.
    // ToolCallId::from would throw EmptyToolCallId instead.
    if (s.empty()) Reader::fail(std::string(kEmptyToolCallIdText));
    v = ToolCallId::from(std::move(s));
}

void json_write(Writer& w, const ProviderCallId& v) {
    w.begin_object();
    w.key("call_id");
    w.string(v.call_id);
    if (v.item_id) {
        w.key("item_id");
        w.string(*v.item_id);
    }
    w.end_object();
}
void json_read(Reader& r, ProviderCallId& v) {
    // The item id may be left out in both forms: one key is required in an object, and one element
    // is enough in an array.
    static const walk::Shape s = shape("struct ProviderCallIdWire", {"call_id", "item_id"}, {true, false}, 1);
    std::string call_id;
    std::optional<std::string> item_id;
    walk::record(r, s, [&](std::size_t i, Reader& rd) {
        if (i == 0) json::read(rd, call_id);
        else json::read(rd, item_id);
    });
    // The empty id is caught before from_wire for the same reason as in ToolCallId. An empty item
    // id is no error, as from_wire turns it into an absent one.
    if (call_id.empty()) Reader::fail(std::string(kEmptyToolCallIdText));
    v = ProviderCallId::from_wire(std::move(call_id), std::move(item_id));
}

void json_write(Writer& w, const ToolFunction& v) {
    w.begin_object();
    w.key("name");
    w.string(v.name);
    w.key("arguments");
    w.value(v.arguments);
    w.end_object();
}
void json_read(Reader& r, ToolFunction& v) {
    // Both keys are required, yet the arguments can be of whatever JSON type, null included,
    // because they are stored as a raw value.
    static const walk::Shape s = shape("struct ToolFunction", {"name", "arguments"}, {true, true}, 2);
    v = {};
    walk::record(r, s, [&](std::size_t i, Reader& rd) {
        if (i == 0) json::read(rd, v.name);
        else rd.read_value(v.arguments);
    });
}

namespace {

// An unset provider leaves out its key, but the signature and the extra parameters always write
// theirs, the latter as null when unset.
void write_tool_call_fields(Writer& w, const ToolCall& v) {
    w.key("id");
    json_write(w, v.id);
    if (v.provider) {
        w.key("provider");
        json_write(w, *v.provider);
    }
    w.key("function");
    json_write(w, v.function);
    w.key("signature");
    json::write(w, v.signature);
    w.key("additional_params");
    if (v.additional_params) w.value(*v.additional_params);
    else w.null();
}

// The array form needs all five elements, so absent optional fields must be given as placeholders
// there. The object form requires only the id and the function.
const walk::Shape& tool_call_shape() {
    static const walk::Shape s = shape("struct ToolCall", {"id", "provider", "function", "signature", "additional_params"},
                                       {true, false, true, false, false}, 5);
    return s;
}
void read_tool_call_field(Reader& r, ToolCall& v, std::size_t i) {
    switch (i) {
        case 0: json_read(r, v.id); return;
        case 1: json::read(r, v.provider); return;
        case 2: json_read(r, v.function); return;
        case 3: json::read(r, v.signature); return;
        default: {
            Value x;
            r.read_value(x);
            // Null means no parameters. Other values are kept as they are, with no demand for an
            // object, unlike the extra parameters of text and media parts.
            if (x.is_null()) v.additional_params.reset();
            else v.additional_params = std::move(x);
        }
    }
}

void write_reasoning_fields(Writer& w, const Reasoning& v) {
    w.key("id");
    json::write(w, v.id);
    w.key("content");
    w.begin_array();
    for (const auto& c : v.content) json_write(w, c);
    w.end_array();
}
// An object may leave out the id, but an array may not: the content is read from the second
// position, so the id's place has to be filled.
const walk::Shape& reasoning_shape() {
    static const walk::Shape s = shape("struct Reasoning", {"id", "content"}, {false, true}, 2);
    return s;
}
void read_reasoning_field(Reader& r, Reasoning& v, std::size_t i) {
    if (i == 0) json::read(r, v.id);
    else json::read(r, v.content);
}

// Shared by plain text and by each tagged text part; the caller opens and closes the object.
void write_text_fields(Writer& w, const Text& v) {
    w.key("text");
    w.string(v.text);
    if (v.additional_params) {
        w.key("additional_params");
        json_write(w, *v.additional_params);
    }
}
const walk::Shape& text_shape() {
    static const walk::Shape s = shape("struct Text", {"text", "additional_params"}, {true, false}, 1);
    return s;
}
void read_text_field(Reader& r, Text& v, std::size_t i) {
    if (i == 0) json::read(r, v.text);
    else walk::optional_params(r, v.additional_params);
}

// Follows the order of ReasoningContent::Kind. The positions are also visible in the input, since
// the reader accepts a number as the tag: 1 means "encrypted".
const std::vector<std::string_view> kReasoningTags{"text", "encrypted", "redacted", "summary"};

}  // namespace

void json_write(Writer& w, const ToolCall& v) {
    w.begin_object();
    write_tool_call_fields(w, v);
    w.end_object();
}
void json_read(Reader& r, ToolCall& v) {
    v = ToolCall{};
    walk::record(r, tool_call_shape(), [&](std::size_t i, Reader& rd) { read_tool_call_field(rd, v, i); });
}

void json_write(Writer& w, const ReasoningContent& v) {
    w.begin_object();
    w.key("type");
    w.string(kReasoningTags[static_cast<std::size_t>(v.kind)]);
    w.key("content");
    // The payload under "content" is nested for two kinds: an object with "text" and perhaps
    // "signature", or an object with "data" for redacted content. The remaining kinds write a bare
    // string.
    switch (v.kind) {
        case ReasoningContent::Kind::Text:
            w.begin_object();
            w.key("text");
            w.string(v.text);
            if (v.signature) {
                w.key("signature");
                w.string(*v.signature);
            }
            w.end_object();
            break;
        case ReasoningContent::Kind::Redacted:
            w.begin_object();
            w.key("data");
            w.string(v.text);
            w.end_object();
            break;
        default: w.string(v.text);
    }
    w.end_object();
}

void json_read(Reader& r, ReasoningContent& v) {
    std::optional<std::size_t> tag;
    std::optional<Value> payload;
    // Both keys are needed for each kind, in whichever order they came. The payload's form depends
    // on the tag, so it is decoded only here, from the held tree.
    auto finish = [&] {
        if (!tag) Reader::fail("missing field `type`");
        if (!payload) Reader::fail("missing field `content`");
        v = {};
        v.kind = static_cast<ReasoningContent::Kind>(*tag);
        json::TreeReader tr(*payload);
        switch (v.kind) {
            case ReasoningContent::Kind::Text: {
                // An object needs only "text", but the array form needs both elements, so the
                // signature's place must be filled.
                static const walk::Shape s =
                    shape("struct variant ReasoningContent::Text", {"text", "signature"}, {true, false}, 2);
                walk::record(tr, s, [&](std::size_t i, Reader& rd) {
                    if (i == 0) json::read(rd, v.text);
                    else json::read(rd, v.signature);
                });
                return;
            }
            case ReasoningContent::Kind::Redacted: {
                static const walk::Shape s = shape("struct variant ReasoningContent::Redacted", {"data"}, {true}, 1);
                // The record has a single key, so the index is not looked at. The data lands in
                // `text`, the same member the writer takes it from.
                walk::record(tr, s, [&](std::size_t, Reader& rd) { json::read(rd, v.text); });
                return;
            }
            default: tr.read_string(v.text);
        }
    };
    const Reader::Form form = r.begin("adjacently tagged enum ReasoningContent", true, true);
    json::detail::compound(r, form, [&] {
        if (form == Reader::Form::Seq) {
            if (!r.next_element(0)) Reader::fail("invalid length 0, expected adjacently tagged enum ReasoningContent");
            json::detail::entry(r, [&] { tag = walk::tag_index(r, kReasoningTags, true); });
            // If the second element is absent the payload stays unset, and finish then reports the
            // missing `content`.
            if (r.next_element(1)) json::detail::entry(r, [&] { r.read_value(payload.emplace()); });
            finish();
            return;
        }
        std::string key;
        while (r.next_key(key)) {
            r.value_of_key(key);
            json::detail::entry(r, [&] {
                if (key == "type") {
                    if (tag) Reader::fail("duplicate field `type`");
                    tag = walk::tag_index(r, kReasoningTags, true);
                } else if (key == "content") {
                    if (payload) Reader::fail("duplicate field `content`");
                    r.read_value(payload.emplace());
                } else {
                    r.skip();
                }
            });
        }
        finish();
    });
}

void json_write(Writer& w, const Reasoning& v) {
    w.begin_object();
    write_reasoning_fields(w, v);
    w.end_object();
}
void json_read(Reader& r, Reasoning& v) {
    v = {};
    walk::record(r, reasoning_shape(), [&](std::size_t i, Reader& rd) { read_reasoning_field(rd, v, i); });
}

void write_fields(Writer& w, const Text& v) { write_text_fields(w, v); }
void json_write(Writer& w, const Text& v) {
    w.begin_object();
    write_text_fields(w, v);
    w.end_object();
}
void json_read(Reader& r, Text& v) {
    v = {};
    walk::record(r, text_shape(), [&](std::size_t i, Reader& rd) { read_text_field(rd, v, i); });
}

// ---- tagged parts

namespace {

// Reads alternative `T` of a tagged part: its fields follow the tag.
template <class T>
T read_alt(Reader& r, Reader::Form form, walk::Buffered& buffered, const walk::Shape& s,
           void (*field)(Reader&, T&, std::size_t)) {
    // Built as a separate value, so the caller assigns its variant only once all fields have been
    // read; an error in a field leaves the target unchanged. The tag key is fixed to "type", which
    // is why messages, tagged by "role", do not use this function.
    T out{};
    walk::alternative_fields(r, form, buffered, s, "type", [&](std::size_t i, Reader& rd) { field(rd, out, i); });
    return out;
}

template <class M>
void media_field(Reader& r, M& v, std::size_t i) { read_media_field(r, v, i); }

// Each table lists the tags in the order of its variant's alternatives, because writers index it
// with v.index(). The readers' switches rely on the same positions, so a new alternative needs its
// place in the variant, the table and the switch.
const std::vector<std::string_view> kAssistantTags{"text", "toolcall", "reasoning", "image"};
const std::vector<std::string_view> kUserTags{"text", "toolresult", "image", "audio", "video", "document"};
const std::vector<std::string_view> kToolResultTags{"text", "image", "json"};
const std::vector<std::string_view> kRoles{"system", "user", "assistant"};

// Leaves the object open: the caller adds its fields and must end the object. Writing the tag
// first spares a later read from buffering the other keys.
void begin_tag(Writer& w, std::string_view key, std::string_view tag) {
    w.begin_object();
    w.key(key);
    w.string(tag);
}

// In object form only the provider may be missing. An array needs all four elements, with the
// provider's place filled.
const walk::Shape& tool_result_shape() {
    static const walk::Shape s = shape("struct ToolResult", {"call", "provider", "name", "content"},
                                       {true, false, true, true}, 4);
    return s;
}
void read_tool_result_field(Reader& r, ToolResult& v, std::size_t i) {
    switch (i) {
        case 0: json_read(r, v.call); return;
        case 1: json::read(r, v.provider); return;
        case 2: json::read(r, v.name); return;
        default: json::read(r, v.content);
    }
}
// As in tool calls, an unset provider is left out; the content array is written even when it is
// empty.
void write_tool_result_fields(Writer& w, const ToolResult& v) {
    w.key("call");
    json_write(w, v.call);
    if (v.provider) {
        w.key("provider");
        json_write(w, *v.provider);
    }
    w.key("name");
    w.string(v.name);
    w.key("content");
    w.begin_array();
    for (const auto& c : v.content) json_write(w, c);
    w.end_array();
}

}  // namespace

void json_write(Writer& w, const AssistantContent& v) {
    begin_tag(w, "type", kAssistantTags[v.index()]);
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Text>) write_text_fields(w, p);
            else if constexpr (std::is_same_v<P, ToolCall>) write_tool_call_fields(w, p);
            else if constexpr (std::is_same_v<P, Reasoning>) write_reasoning_fields(w, p);
            else write_media(w, p);
        },
        static_cast<const AssistantContent::variant&>(v));
    w.end_object();
}

void json_read(Reader& r, AssistantContent& v) {
    // For {"text":"hi","type":"text"} the walk buffers "text", finds tag index 0, and the text
    // alternative then takes its value from the buffer. In array form ["text","hi"] the fields
    // start at element 1. Numbers work as tags too, so [0,"hi"] reads the same.
    walk::tagged(r, "internally tagged enum AssistantContent", "type", kAssistantTags, true,
                 [&](std::size_t index, Reader::Form form, walk::Buffered& buffered) {
                     switch (index) {
                         case 0: v = read_alt<Text>(r, form, buffered, text_shape(), read_text_field); return;
                         case 1: v = read_alt<ToolCall>(r, form, buffered, tool_call_shape(), read_tool_call_field); return;
                         case 2: v = read_alt<Reasoning>(r, form, buffered, reasoning_shape(), read_reasoning_field); return;
                         // The last index falls to `default`. The index is below the table's size,
                         // so the switch covers it as long as the table gains no entry without a
                         // case here.
                         default: v = read_alt<Image>(r, form, buffered, image_shape(), media_field<Image>);
                     }
                 });
}

void json_write(Writer& w, const ToolResultContent& v) {
    begin_tag(w, "type", kToolResultTags[v.index()]);
    if (const auto* t = std::get_if<Text>(&v)) write_text_fields(w, *t);
    else if (const auto* m = std::get_if<Image>(&v)) write_media(w, *m);
    else {
        // JSON results are nested under "value" and not merged into the tagged object, so keys
        // within them cannot clash with "type".
        w.key("value");
        w.value(std::get<ToolResultJson>(v).value);
    }
    w.end_object();
}

void json_read(Reader& r, ToolResultContent& v) {
    walk::tagged(r, "internally tagged enum ToolResultContent", "type", kToolResultTags, true,
                 [&](std::size_t index, Reader::Form form, walk::Buffered& buffered) {
                     if (index == 0) {
                         v = read_alt<Text>(r, form, buffered, text_shape(), read_text_field);
                     } else if (index == 1) {
                         v = read_alt<Image>(r, form, buffered, image_shape(), media_field<Image>);
                     } else {
                         // The value must be present but may be null, as it is stored raw whatever
                         // its type.
                         static const walk::Shape s =
                             shape("struct variant ToolResultContent::Json", {"value"}, {true}, 1);
                         ToolResultJson j;
                         walk::alternative_fields(r, form, buffered, s, "type",
                                                  [&](std::size_t, Reader& rd) { rd.read_value(j.value); });
                         v = std::move(j);
                     }
                 });
}

void json_write(Writer& w, const ToolResult& v) {
    w.begin_object();
    write_tool_result_fields(w, v);
    w.end_object();
}
void json_read(Reader& r, ToolResult& v) {
    v = ToolResult{};
    // Uses the same shape and field function as the tagged form in user content, so a change to
    // either affects both.
    walk::record(r, tool_result_shape(), [&](std::size_t i, Reader& rd) { read_tool_result_field(rd, v, i); });
}

void json_write(Writer& w, const UserContent& v) {
    begin_tag(w, "type", kUserTags[v.index()]);
    // Text and tool results have their own field writers; the four media types share write_media,
    // so a new alternative that is not media needs a branch here.
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, Text>) write_text_fields(w, p);
            else if constexpr (std::is_same_v<P, ToolResult>) write_tool_result_fields(w, p);
            else write_media(w, p);
        },
        static_cast<const UserContent::variant&>(v));
    w.end_object();
}

void json_read(Reader& r, UserContent& v) {
    walk::tagged(r, "internally tagged enum UserContent", "type", kUserTags, true,
                 [&](std::size_t index, Reader::Form form, walk::Buffered& buffered) {
                     switch (index) {
                         case 0: v = read_alt<Text>(r, form, buffered, text_shape(), read_text_field); return;
                         case 1: v = read_alt<ToolResult>(r, form, buffered, tool_result_shape(), read_tool_result_field); return;
                         case 2: v = read_alt<Image>(r, form, buffered, image_shape(), media_field<Image>); return;
                         // The type is named three times, for the alternative, the shape and the
                         // field function. They must agree, because the shape's indexes are
                         // interpreted by the field function for that type.
                         case 3: v = read_alt<Audio>(r, form, buffered, media_shape<Audio>("Audio"), media_field<Audio>); return;
                         case 4: v = read_alt<Video>(r, form, buffered, media_shape<Video>("Video"), media_field<Video>); return;
                         default: v = read_alt<Document>(r, form, buffered, media_shape<Document>("Document"), media_field<Document>);
                     }
                 });
}

void json_write(Writer& w, const Message& v) {
    // Messages carry their tag under "role", while the parts inside them use "type".
    begin_tag(w, "role", kRoles[v.index()]);
    if (const auto* s = std::get_if<SystemMessage>(&v)) {
        w.key("content");
        w.string(s->content);
    } else if (const auto* u = std::get_if<UserMessage>(&v)) {
        w.key("content");
        json::write(w, u->content);
    } else {
        const auto& a = std::get<AssistantMessage>(v);
        // The id key is written whether or not an id is set, whereas a read in object form accepts
        // its absence.
        w.key("id");
        json::write(w, a.id);
        w.key("content");
        json::write(w, a.content);
    }
    w.end_object();
}

void json_read(Reader& r, Message& v) {
    // Roles are accepted by name only, as numeric tags are turned off here: "user" works and 1 is
    // refused. The parts within the content still allow numbers.
    walk::tagged(r, "internally tagged enum Message", "role", kRoles, false,
                 [&](std::size_t index, Reader::Form form, walk::Buffered& buffered) {
                     if (index == 0) {
                         static const walk::Shape s = shape("struct variant Message::System", {"content"}, {true}, 1);
                         SystemMessage m;
                         // The tag key passed here must be "role" as well, since it is added to
                         // the known keys so that a second "role" is refused as a duplicate.
                         walk::alternative_fields(r, form, buffered, s, "role",
                                                  [&](std::size_t, Reader& rd) { json::read(rd, m.content); });
                         // Assigned after the fields have been read, so an error in one of them
                         // leaves the caller's message as it was; the other two roles do the same.
                         v = std::move(m);
                     } else if (index == 1) {
                         static const walk::Shape s = shape("struct variant Message::User", {"content"}, {true}, 1);
                         UserMessage m;
                         walk::alternative_fields(r, form, buffered, s, "role",
                                                  [&](std::size_t, Reader& rd) { json::read(rd, m.content); });
                         v = std::move(m);
                     } else {
                         // An array needs both places after the role, so the id's element cannot
                         // be dropped: the content is looked for at element 2.
                         static const walk::Shape s =
                             shape("struct variant Message::Assistant", {"id", "content"}, {false, true}, 2);
                         AssistantMessage m;
                         walk::alternative_fields(r, form, buffered, s, "role", [&](std::size_t i, Reader& rd) {
                             if (i == 0) json::read(rd, m.id);
                             else json::read(rd, m.content);
                         });
                         v = std::move(m);
                     }
                 });
}

}  // namespace velmora::kiln_core
