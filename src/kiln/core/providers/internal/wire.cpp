#include "kiln/core/providers/internal/wire.hpp"

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/utf8_util.hpp"
#include "kiln/core/providers/openai/response.hpp"
#include "kiln/core/telemetry/log.hpp"

namespace velmora::kiln_core::providers::internal {
namespace {

using njson = nlohmann::json;
constexpr std::string_view kAdapterTarget = "kiln_core::providers::internal::adapter";
constexpr std::string_view kSseTarget = "kiln_core::providers::internal::sse_transport";

// Counts the bytes a serialisation would write.
class ByteCounter final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit ByteCounter(std::uint64_t& n) : n_(n) {}
    void write_character(char) override { ++n_; }
    void write_characters(const char*, std::size_t length) override { n_ += length; }

private:
    std::uint64_t& n_;
};

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// A validating pass over JSON text that builds nothing but the string values
// of the keys asked for.
class Scanner {
public:
    explicit Scanner(std::string_view t) : t_(t) {}

    void ws() {
        while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
    }
    bool at_end() const { return p_ >= t_.size(); }
    char peek() const { return t_[p_]; }
    bool eat(char c) {
        if (p_ < t_.size() && t_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    std::size_t pos() const { return p_; }
    std::string_view slice(std::size_t from) const { return t_.substr(from, p_ - from); }

    // At a '"': skips the string; `escaped` tells whether it held escapes.
    // The bytes are not checked here: the frame's one full read does that.
    bool string(bool& escaped) {
        escaped = false;
        if (!eat('"')) return false;
        const char* p = t_.data() + p_;
        const char* end = t_.data() + t_.size();
        while (p < end) {
            const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
            if (!q) return false;
            // A quote preceded by an odd run of backslashes is escaped.
            std::size_t slashes = 0;
            for (const char* b = q; b > p && b[-1] == '\\'; --b) ++slashes;
            if (std::memchr(p, '\\', static_cast<std::size_t>(q - p))) escaped = true;
            if (slashes % 2 == 0) {
                p_ = static_cast<std::size_t>(q + 1 - t_.data());
                return true;
            }
            p = q + 1;
        }
        return false;
    }

    bool value(int depth) {
        if (depth > 128) return false;
        ws();
        if (at_end()) return false;
        const char c = peek();
        bool escaped;
        switch (c) {
            case '"': return string(escaped);
            case '{': {
                ++p_;
                ws();
                if (eat('}')) return true;
                while (true) {
                    ws();
                    if (!string(escaped)) return false;
                    ws();
                    if (!eat(':')) return false;
                    if (!value(depth + 1)) return false;
                    ws();
                    if (eat('}')) return true;
                    if (!eat(',')) return false;
                }
            }
            case '[': {
                ++p_;
                ws();
                if (eat(']')) return true;
                while (true) {
                    if (!value(depth + 1)) return false;
                    ws();
                    if (eat(']')) return true;
                    if (!eat(',')) return false;
                }
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

private:
    bool literal(std::string_view word) {
        if (t_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }
    bool digits() {
        const std::size_t start = p_;
        while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
        return p_ > start;
    }
    bool number() {
        eat('-');
        if (eat('0')) {
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
            ++p_;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    std::string_view t_;
    std::size_t p_ = 0;
};

[[noreturn]] void reader_error(std::string_view text) {
    // The reader names the fault and where it is.
    Value::parse(text);
    throw json::DecodeError(json::ErrorCategory::Syntax, "invalid JSON");
}

std::string decode_string(std::string_view quoted) { return njson::parse(quoted).get<std::string>(); }

class SseFrames final : public FrameSource {
public:
    SseFrames(std::unique_ptr<GenericEventSource> source, SseFrameOptions options, FrameFilter filter)
        : source_(std::move(source)), options_(options), filter_(std::move(filter)) {}

    asio::awaitable<std::optional<Item>> next() override {
        std::optional<Item> out;
        while (source_) {
            Poll<GenericEventSource::Item> polled = source_->try_next();
            if (polled.pending) polled.value = co_await source_->next();
            if (step(polled.value, out)) co_return out;
        }
        co_return std::nullopt;
    }

    Poll<Item> try_next() override {
        Poll<Item> out;
        while (source_) {
            Poll<GenericEventSource::Item> polled = source_->try_next();
            if (polled.pending) return out;
            if (step(polled.value, out.value)) {
                out.pending = false;
                return out;
            }
        }
        out.pending = false;
        return out;
    }

private:
    // One item of the source (none: it ended); true when it gives `out`
    // (none: the frames ended).
    bool step(std::optional<GenericEventSource::Item>& item, std::optional<Item>& out) {
        out.reset();
        if (!item) {
            source_.reset();
            return true;
        }
        if (item->kind == GenericEventSource::Item::Kind::Open) {
            if (options_.open_log_level == 1) log::event(log::Level::Trace, kSseTarget, "SSE connection opened");
            if (options_.open_log_level == 2) log::event(log::Level::Debug, kSseTarget, "SSE connection opened");
            return false;
        }
        if (item->kind == GenericEventSource::Item::Kind::Event) {
            FrameFilterResult r = filter_(std::string(item->event.data));
            if (std::holds_alternative<SkipFrame>(r)) return false;
            if (auto* f = std::get_if<WireFrame>(&r)) {
                out.emplace(std::in_place_index<0>, std::move(*f));
                return true;
            }
            source_.reset();
            out.emplace(std::move(std::get<CompletionError>(r)));
            return true;
        }
        const http_client::Error& e = *item->error;
        if (e.kind() == http_client::Error::Kind::StreamEnded && !options_.stream_ended_is_error) {
            source_.reset();
            return true;
        }
        if (options_.log_transport_errors) log::event(log::Level::Error, kSseTarget, "SSE error", {{"error", e.what()}});
        CompletionError failure = CompletionError::from_stream_transport(e);
        source_.reset();
        out.emplace(std::move(failure));
        return true;
    }

    std::unique_ptr<GenericEventSource> source_;
    SseFrameOptions options_;
    FrameFilter filter_;
};

}  // namespace

std::string_view WireFrame::as_str(std::string& scratch) const {
    if (data.index() == 0) return std::get<0>(data);
    const std::string& b = std::get<1>(data);
    if (utf8_util::is_valid(b)) return b;
    scratch = utf8_util::to_lossy(b);
    return scratch;
}

std::uint64_t unknown_payload_bytes(const UnknownPayload& payload) {
    std::uint64_t n = 0;
    try {
        nlohmann::detail::serializer<njson> s(std::make_shared<ByteCounter>(n), ' ', njson::error_handler_t::replace);
        s.dump(payload.value.raw(), false, false, 0);
    } catch (...) {
        // The bytes counted so far.
    }
    return n;
}

void warn_unmodeled(const std::string& kind, const UnknownPayload& payload) {
    if (!log::enabled(log::Level::Warn, kAdapterTarget)) return;
    log::event(log::Level::Warn, kAdapterTarget, "skipping unmodeled wire payload",
               {{"kind", kind}, {"payload_bytes", std::to_string(unknown_payload_bytes(payload))}});
}

bool is_final_response(const WireResult& r) {
    const auto* c = std::get_if<RawStreamingChoice>(&r);
    return c && std::holds_alternative<StreamFinal>(*c);
}

FrameFilterResult skip_blank_frames(std::string data) {
    if (blank(data)) return SkipFrame{};
    return WireFrame::text(std::move(data));
}

FrameFilterResult chat_completions_frame_filter(std::string data) {
    if (data != "[DONE]" && blank(data)) return SkipFrame{};
    if (auto err = openai::provider_response_from_compatible_sse_data(data)) {
        return CompletionError::provider_response(std::move(*err));
    }
    return WireFrame::text(std::move(data));
}

std::unique_ptr<FrameSource> sse_frames(std::unique_ptr<GenericEventSource> source, SseFrameOptions options,
                                        FrameFilter filter) {
    return std::make_unique<SseFrames>(std::move(source), options, std::move(filter));
}

std::optional<std::vector<KeyScan>> scan_discriminators(std::string_view text, std::span<const std::string_view> keys,
                                                        bool reject_duplicates) {
    Scanner s(text);
    s.ws();
    if (s.at_end()) reader_error(text);
    if (s.peek() != '{') {
        if (!s.value(0)) reader_error(text);
        s.ws();
        if (!s.at_end()) reader_error(text);
        return std::nullopt;
    }
    std::vector<KeyScan> out(keys.size());
    s.eat('{');
    s.ws();
    if (!s.eat('}')) {
        while (true) {
            s.ws();
            const std::size_t key_start = s.pos();
            bool escaped = false;
            if (s.at_end() || s.peek() != '"' || !s.string(escaped)) reader_error(text);
            std::string_view raw_key = s.slice(key_start);
            std::string decoded;
            std::string_view key = raw_key.substr(1, raw_key.size() - 2);
            if (escaped) {
                decoded = decode_string(raw_key);
                key = decoded;
            }
            s.ws();
            if (!s.eat(':')) reader_error(text);
            std::size_t match = keys.size();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (keys[i] == key) {
                    match = i;
                    break;
                }
            }
            s.ws();
            const std::size_t value_start = s.pos();
            if (!s.value(1)) reader_error(text);
            if (match < keys.size()) {
                KeyScan& k = out[match];
                if (k.seen) {
                    if (reject_duplicates) {
                        throw json::DecodeError(json::ErrorCategory::Data,
                                                "duplicate `" + std::string(keys[match]) + "` discriminator key in stream frame");
                    }
                } else {
                    k.seen = true;
                    std::string_view v = s.slice(value_start);
                    if (!v.empty() && v.front() == '"') {
                        const std::string_view inner = v.substr(1, v.size() - 2);
                        k.value = inner.find('\\') == std::string_view::npos ? std::string(inner) : decode_string(v);
                    }
                }
            }
            s.ws();
            if (s.eat('}')) break;
            if (!s.eat(',')) reader_error(text);
        }
    }
    s.ws();
    if (!s.at_end()) reader_error(text);
    return out;
}

void MintedReasoningLifecycle::emit_chunk(ChunkParts parts, Pending& out) {
    if (parts.reasoning && !parts.reasoning->empty()) {
        open = true;
        out.push_back(RawStreamingChoice(raw::ReasoningDelta{std::move(*parts.reasoning), key, std::nullopt}));
    }
    if (parts.signature) {
        open = false;
        out.push_back(RawStreamingChoice(raw::ReasoningEnd{key, std::nullopt, std::move(parts.signature), false}));
    }
    const bool has_text = parts.text && !parts.text->empty();
    if ((has_text || !parts.items.empty()) && open) {
        open = false;
        out.push_back(RawStreamingChoice(raw::ReasoningEnd{key, std::nullopt, std::nullopt, false}));
    }
    if (has_text) out.push_back(RawStreamingChoice(raw::TextDelta{std::move(*parts.text)}));
    for (auto& i : parts.items) out.push_back(std::move(i));
}

std::string error_message(const Value& document) {
    const njson& j = document.raw();
    if (!j.is_object()) throw json::DecodeError(json::ErrorCategory::Data, "error envelope must be a JSON object");
    if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
        return e->is_string() ? e->get<std::string>() : Value(*e).dump();
    }
    if (auto m = j.find("message"); m != j.end()) return m->is_string() ? m->get<std::string>() : Value(*m).dump();
    return "";
}

void trace_json(std::string_view label, const std::function<Value()>& record) {
    constexpr std::string_view target = "kiln::completions";
    if (!log::enabled(log::Level::Trace, target)) return;
    try {
        log::event(log::Level::Trace, target, std::string(label) + ": " + record().raw().dump(2));
    } catch (...) {
        // Tracing never fails the call.
    }
}

}  // namespace velmora::kiln_core::providers::internal
