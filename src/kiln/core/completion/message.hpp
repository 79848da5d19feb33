// The provider-neutral chat message and its parts. Their JSON form is the
// stored form of conversations: what is written reads back equal, and the
// readers also take keys in any order, the positional array form and, for
// part tags, the alternative's number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json/codec.hpp"

namespace velmora::kiln_core {

using json::Value;

// ---- extra fields

// The provider-specific extra fields of a text or media part: a JSON object
// that is never empty (a part without extra fields holds none).
class AdditionalParams {
public:
    // None when `object` is an empty object; `object` must be an object.
    static std::optional<AdditionalParams> make(Value object);
    // Sorted by key; the last of equal keys wins; none without entries.
    static std::optional<AdditionalParams> from_entries(std::vector<std::pair<std::string, Value>> entries);
    // Null or {} give none, an object gives it; any other value is handed back in `rejected`.
    struct TryFrom;
    static TryFrom try_from_value(Value value);

    // Deep merge of `other` into this object (merge_maps).
    void merge(AdditionalParams other);

    const Value& value() const noexcept { return object_; }
    friend bool operator==(const AdditionalParams&, const AdditionalParams&) = default;

private:
    explicit AdditionalParams(Value object) : object_(std::move(object)) {}
    Value object_;
};

struct AdditionalParams::TryFrom {
    std::optional<AdditionalParams> params;
    std::optional<Value> rejected;
};

// Deep merge: arrays append, objects merge recursively, anything else replaces.
// Both must be JSON objects; other kinds leave `target` unchanged.
void merge_maps(Value& target, Value source);

// ---- media (images, audio, video, documents)

struct DocumentSourceKind {
    enum class Kind : std::uint8_t { Url, Base64, FileId, Raw, String, Unknown };
    Kind kind = Kind::Unknown;
    std::string text;                // Url, Base64, FileId, String
    std::vector<std::uint8_t> bytes;  // Raw

    static DocumentSourceKind url(std::string s) { return {Kind::Url, std::move(s), {}}; }
    static DocumentSourceKind base64(std::string s) { return {Kind::Base64, std::move(s), {}}; }
    static DocumentSourceKind file_id(std::string s) { return {Kind::FileId, std::move(s), {}}; }
    static DocumentSourceKind raw(std::vector<std::uint8_t> b) { return {Kind::Raw, {}, std::move(b)}; }
    static DocumentSourceKind string(std::string s) { return {Kind::String, std::move(s), {}}; }
    static DocumentSourceKind unknown() { return {}; }

    // Url("x"), Raw([1, 2]), Unknown: the form error messages quote.
    std::string diagnostic() const;
    friend bool operator==(const DocumentSourceKind& a, const DocumentSourceKind& b);
};

enum class ImageMediaType : std::uint8_t { JPEG, PNG, GIF, WEBP, HEIC, HEIF, SVG };
enum class AudioMediaType : std::uint8_t { WAV, MP3, AIFF, AAC, OGG, FLAC, M4A, PCM16, PCM24 };
enum class VideoMediaType : std::uint8_t { AVI, MP4, MPEG, MOV, WEBM };
enum class DocumentMediaType : std::uint8_t { PDF, TXT, RTF, HTML, CSS, MARKDOWN, CSV, XML, Javascript, Python };
enum class ImageDetail : std::uint8_t { Low, High, Auto };

std::string_view mime_type(ImageMediaType t);
std::string_view mime_type(AudioMediaType t);
std::string_view mime_type(VideoMediaType t);
std::string_view mime_type(DocumentMediaType t);
// Exact, case-sensitive match of the MIME strings above.
std::optional<ImageMediaType> image_media_type_from_mime(std::string_view mime);

struct Image {
    DocumentSourceKind data;
    std::optional<ImageMediaType> media_type;
    std::optional<ImageDetail> detail;
    std::optional<AdditionalParams> additional_params;
    friend bool operator==(const Image&, const Image&) = default;
};
struct Audio {
    DocumentSourceKind data;
    std::optional<AudioMediaType> media_type;
    std::optional<AdditionalParams> additional_params;
    friend bool operator==(const Audio&, const Audio&) = default;
};
struct Video {
    DocumentSourceKind data;
    std::optional<VideoMediaType> media_type;
    std::optional<AdditionalParams> additional_params;
    friend bool operator==(const Video&, const Video&) = default;
};
struct Document {
    DocumentSourceKind data;
    std::optional<DocumentMediaType> media_type;
    std::optional<AdditionalParams> additional_params;
    friend bool operator==(const Document&, const Document&) = default;
};

// ---- identities of tool calls

// Raised by the validating conversions of call ids.
class EmptyToolCallId : public Error {
public:
    EmptyToolCallId();
};
inline constexpr std::string_view kEmptyToolCallIdText =
    "a tool-call identifier cannot be the empty string; absence is `None` or a minted id";

// The system's own, never empty, id of a tool call.
class ToolCallId {
public:
    ToolCallId();  // a freshly minted id
    static ToolCallId mint() { return ToolCallId(); }
    // The text unchanged; throws EmptyToolCallId for the empty text.
    static ToolCallId from(std::string text);

    const std::string& str() const noexcept { return text_; }
    friend bool operator==(const ToolCallId&, const ToolCallId&) = default;

private:
    std::string text_;
};

// The vendor's identity of a call: a never-empty call id and an optional item id.
struct ProviderCallId {
    std::string call_id;
    std::optional<std::string> item_id;

    // Throws EmptyToolCallId when `call_id` is empty; an empty item id is dropped.
    static ProviderCallId from_wire(std::string call_id, std::optional<std::string> item_id);
    // The identity rule of vendor calls: empty texts count as absent.
    static std::optional<ProviderCallId> from_optional_wire(std::optional<std::string_view> call_id,
                                                            std::optional<std::string_view> item_id);
    friend bool operator==(const ProviderCallId&, const ProviderCallId&) = default;
};

struct ToolFunction {
    std::string name;
    Value arguments;
    friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
};

struct ToolCall {
    ToolCallId id;
    std::optional<ProviderCallId> provider;
    ToolFunction function;
    std::optional<std::string> signature;
    std::optional<Value> additional_params;  // any JSON value, kept unchanged

    static ToolCall make(ToolCallId id, ToolFunction function);
    // A vendor's wire id: the same text as system and vendor id; empty mints one.
    static ToolCall from_wire(std::string_view wire_id, ToolFunction function);
    // The id sent back to the vendor: its own call id, else the system's.
    std::string_view wire_call_id() const noexcept;
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

// ---- reasoning

struct ReasoningContent {
    enum class Kind : std::uint8_t { Text, Encrypted, Redacted, Summary };
    Kind kind = Kind::Text;
    std::string text;                      // Text: text; Encrypted, Summary: the payload; Redacted: data
    std::optional<std::string> signature;  // Text only

    static ReasoningContent plain(std::string text, std::optional<std::string> signature = std::nullopt) {
        return {Kind::Text, std::move(text), std::move(signature)};
    }
    static ReasoningContent encrypted(std::string s) { return {Kind::Encrypted, std::move(s), {}}; }
    static ReasoningContent redacted(std::string data) { return {Kind::Redacted, std::move(data), {}}; }
    static ReasoningContent summary(std::string s) { return {Kind::Summary, std::move(s), {}}; }
    friend bool operator==(const ReasoningContent&, const ReasoningContent&) = default;
};

struct Reasoning {
    std::optional<std::string> id;
    std::vector<ReasoningContent> content;

    static Reasoning make(std::string_view text) { return make_with_signature(text, std::nullopt); }
    static Reasoning make_with_signature(std::string_view text, std::optional<std::string> signature);
    Reasoning with_id(std::string new_id) &&;
    // Texts, redacted data and summaries joined by line feeds; encrypted parts skipped.
    std::string display_text() const;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
};

// ---- parts and messages

struct Text {
    std::string text;
    std::optional<AdditionalParams> additional_params;
    friend bool operator==(const Text&, const Text&) = default;
};

struct AssistantContent : std::variant<Text, ToolCall, Reasoning, Image> {
    using variant::variant;
    using variant::operator=;
    static AssistantContent text(std::string s) { return Text{std::move(s), std::nullopt}; }
    // ToolCall::from_wire of the id with a function of that name and those arguments.
    static AssistantContent tool_call(std::string_view id, std::string_view name, Value arguments);
};

struct ToolResultJson {
    Value value;
    friend bool operator==(const ToolResultJson&, const ToolResultJson&) = default;
};

struct ToolResultContent : std::variant<Text, Image, ToolResultJson> {
    using variant::variant;
    using variant::operator=;
    static ToolResultContent text(std::string s) { return Text{std::move(s), std::nullopt}; }
    static ToolResultContent json(Value v) { return ToolResultJson{std::move(v)}; }
};

struct ToolResult {
    ToolCallId call;
    std::optional<ProviderCallId> provider;
    std::string name;
    std::vector<ToolResultContent> content;

    std::string_view wire_call_id() const noexcept;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct UserContent : std::variant<Text, ToolResult, Image, Audio, Video, Document> {
    using variant::variant;
    using variant::operator=;
    static UserContent text(std::string s) { return Text{std::move(s), std::nullopt}; }
};

struct SystemMessage {
    std::string content;
    friend bool operator==(const SystemMessage&, const SystemMessage&) = default;
};
struct UserMessage {
    std::vector<UserContent> content;
    friend bool operator==(const UserMessage&, const UserMessage&) = default;
};
struct AssistantMessage {
    std::optional<std::string> id;
    std::vector<AssistantContent> content;
    friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct Message : std::variant<SystemMessage, UserMessage, AssistantMessage> {
    using System = SystemMessage;
    using User = UserMessage;
    using Assistant = AssistantMessage;
    using variant::variant;
    using variant::operator=;
    Message(std::string_view text) : Message(user(text)) {}
    Message(const char* text) : Message(user(text)) {}
    Message(const std::string& text) : Message(user(text)) {}

    static Message user(std::string_view text) { return UserMessage{{UserContent::text(std::string(text))}}; }
    static Message system(std::string text) { return SystemMessage{std::move(text)}; }
    // The text of a user message's first text part.
    std::optional<std::string> rag_text() const;
};

// A message a provider adapter cannot express.
class MessageError : public Error {
public:
    explicit MessageError(std::string conversion_error);
    const std::string& conversion_error() const noexcept { return text_; }

private:
    std::string text_;
};

// ---- JSON forms (the stored format)

void json_write(json::Writer& w, const DocumentSourceKind& v);
void json_read(json::Reader& r, DocumentSourceKind& v);
void json_write(json::Writer& w, ImageMediaType v);
void json_read(json::Reader& r, ImageMediaType& v);
void json_write(json::Writer& w, AudioMediaType v);
void json_read(json::Reader& r, AudioMediaType& v);
void json_write(json::Writer& w, VideoMediaType v);
void json_read(json::Reader& r, VideoMediaType& v);
void json_write(json::Writer& w, DocumentMediaType v);
void json_read(json::Reader& r, DocumentMediaType& v);
void json_write(json::Writer& w, ImageDetail v);
void json_read(json::Reader& r, ImageDetail& v);
void json_write(json::Writer& w, const AdditionalParams& v);
void json_write(json::Writer& w, const Image& v);
void json_read(json::Reader& r, Image& v);
void json_write(json::Writer& w, const Audio& v);
void json_read(json::Reader& r, Audio& v);
void json_write(json::Writer& w, const Video& v);
void json_read(json::Reader& r, Video& v);
void json_write(json::Writer& w, const Document& v);
void json_read(json::Reader& r, Document& v);
void json_write(json::Writer& w, const ToolCallId& v);
void json_read(json::Reader& r, ToolCallId& v);
void json_write(json::Writer& w, const ProviderCallId& v);
void json_read(json::Reader& r, ProviderCallId& v);
void json_write(json::Writer& w, const ToolFunction& v);
void json_read(json::Reader& r, ToolFunction& v);
void json_write(json::Writer& w, const ToolCall& v);
void json_read(json::Reader& r, ToolCall& v);
void json_write(json::Writer& w, const ReasoningContent& v);
void json_read(json::Reader& r, ReasoningContent& v);
void json_write(json::Writer& w, const Reasoning& v);
void json_read(json::Reader& r, Reasoning& v);
void json_write(json::Writer& w, const Text& v);
void json_read(json::Reader& r, Text& v);
void json_write(json::Writer& w, const AssistantContent& v);
void json_read(json::Reader& r, AssistantContent& v);
void json_write(json::Writer& w, const ToolResultContent& v);
void json_read(json::Reader& r, ToolResultContent& v);
void json_write(json::Writer& w, const ToolResult& v);
void json_read(json::Reader& r, ToolResult& v);
void json_write(json::Writer& w, const UserContent& v);
void json_read(json::Reader& r, UserContent& v);
void json_write(json::Writer& w, const Message& v);
void json_read(json::Reader& r, Message& v);

// The record without its tag (the enclosing tagged part writes "type" first).
void write_fields(json::Writer& w, const Text& v);
void write_fields(json::Writer& w, const Image& v);

}  // namespace velmora::kiln_core
