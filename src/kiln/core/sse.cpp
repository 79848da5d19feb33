/*
 * Turns the byte chunks of a streamed HTTP answer into server-sent events, and drives one such
 * request from connecting to its end. The parser cuts chunks into lines, gathers fields from them,
 * and completes an event at a blank line. The event source sends the request, checks the answer,
 * and passes body chunks to the parser. Events are views into the chunk or the parser's own
 * buffers, so a chunk is released only after it is used up. next() must open the connection before
 * the non-waiting reads can give events; an error or the body's end closes the source.
 */
#include "kiln/core/sse.hpp"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/utf8_util.hpp"

namespace velmora::kiln_core {

// ---- parser

namespace {

// Where the line starting at `p` ends (the first CR or LF, or the chunk's
// end), and whether its bytes before that are all ASCII: one pass for both.
struct LineScan {
    std::size_t end;
    bool ascii;
};

// `p` must not lie past the chunk's end. Blocks of 16 bytes are taken only while 16 remain, so no
// load reads beyond the chunk; the byte loop does the rest.
LineScan scan_line(std::string_view chunk, std::size_t p) {
    const char* base = chunk.data();
    const char* s = base + p;
    const char* const e = base + chunk.size();
    unsigned high = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    for (; e - s >= 16; s += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // Bit k is set when byte k of the block is a CR or LF, so the lowest set bit is the first
        // line end.
        const unsigned ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr))));
        const unsigned hi = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (ends != 0) {
            const unsigned at = static_cast<unsigned>(__builtin_ctz(ends));
            // Counts only bytes before the line end: with `at` 3 the mask is 0b111, so a non-ASCII
            // byte of the next line does not mark this one.
            high |= hi & ((1u << at) - 1);
            return {static_cast<std::size_t>(s - base) + at, high == 0};
        }
        high |= hi;
    }
#endif
    for (; s < e; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '\n' || c == '\r') break;
        high |= c & 0x80u;
    }
    return {static_cast<std::size_t>(s - base), high == 0};
}

// Eight bytes at a time while they are ASCII; the UTF-8 check only past that.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        // Copied because the text may not be aligned for an eight-byte read.
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    for (; i < s.size(); ++i) {
        // Everything before `i` is ASCII, so the check starts on a character boundary.
        if (static_cast<unsigned char>(s[i]) >= 0x80) return utf8_util::is_valid(s.substr(i));
    }
    return true;
}

}  // namespace

bool SseParser::feed(std::string_view chunk, std::deque<SseEvent>& out) { return feed_into(chunk, out); }
bool SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) { return feed_into(chunk, out); }

// Copies each event, since its view does not outlast the parsing. On false, the events before the
// overlong line are already in `out`.
template <class Out>
bool SseParser::feed_into(std::string_view chunk, Out& out) {
    std::size_t at = 0;
    SseEventView e;
    for (;;) {
        switch (next(chunk, at, e)) {
            case Step::Event: out.push_back(e.to_owned()); break;
            case Step::More: return true;
            case Step::TooLong: return false;
        }
    }
}

// Gives at most one event per call. Call it again with the same chunk and `at` until it returns
// More; the views in `out` must be used before the next call. On TooLong `at` is not advanced.
SseParser::Step SseParser::next(std::string_view chunk, std::size_t& at, SseEventView& out) {
    std::size_t p = at;
    const std::size_t n = chunk.size();
    // The last chunk ended in CR, so an LF here belongs to the same line end. Taken as an empty
    // line, the LF in "data: a\r" + "\ndata: b" would end the event too early. An empty chunk
    // leaves the flag set.
    if (skip_lf_ && p < n) {
        skip_lf_ = false;
        if (chunk[p] == '\n') ++p;
    }
    while (p < n) {
        const LineScan scan = scan_line(chunk, p);
        std::size_t q = scan.end;
        if (q == n) break;
        bool ended;
        if (partial_.empty()) {
            if (q - p > kMaxSseLine) return Step::TooLong;
            ended = line(chunk.substr(p, q - p), true, scan.ascii, out);
        } else {
            // The limit covers the joined line, not just the piece in this chunk.
            if (partial_.size() + (q - p) > kMaxSseLine) return Step::TooLong;
            partial_.append(chunk.data() + p, q - p);
            // A character may cross the chunks: the joined line is checked whole.
            ended = line(partial_, false, false, out);
            // The line's bytes go here, which is why line() was told they do not last and copied
            // what it kept.
            partial_.clear();
        }
        if (chunk[q] == '\r') {
            // A CR at the very end may be half of a CRLF; that is known only when the next chunk
            // comes.
            if (q + 1 == n) skip_lf_ = true;
            else if (chunk[q + 1] == '\n') ++q;
        }
        p = q + 1;
        if (ended) {
            at = p;
            return Step::Event;
        }
    }
    // The unfinished line waits for its end. Checking the limit here too keeps a line that never
    // ends from growing the buffer without bound.
    if (p < n) {
        if (partial_.size() + (n - p) > kMaxSseLine) return Step::TooLong;
        partial_.append(chunk.data() + p, n - p);
    }
    at = n;
    // The chunk may go once this returns; the event so far must not point into it.
    keep_fields();
    return Step::More;
}

// Moves the pending fields into the parser's own stores. Event and id are recognised as already
// stored by their address; data has a flag for it.
void SseParser::keep_fields() {
    if (has_data_ && !data_kept_) {
        data_store_.assign(data_);
        data_ = data_store_;
        data_kept_ = true;
    }
    if (!event_.empty() && event_.data() != event_store_.data()) {
        event_store_.assign(event_);
        event_ = event_store_;
    }
    if (!id_.empty() && id_.data() != id_store_.data()) {
        id_store_.assign(id_);
        id_ = id_store_;
    }
}

// Returns true when a blank line completes an event. `lasting` says the bytes of `l` stay valid
// until the event is handed on, so fields may point into them; `ascii` spares the UTF-8 check.
bool SseParser::line(std::string_view l, bool lasting, bool ascii, SseEventView& out) {
    if (first_line_) {
        first_line_ = false;
        if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    }
    if (l.empty()) {
        // Without a data line there is no event, and its name and id are dropped. `retry_` is left
        // alone, so a lone retry goes out with the next event that has data.
        if (!has_data_) {
            event_ = {};
            id_ = {};
            return false;
        }
        out.event = event_.empty() ? std::string_view("message") : event_;
        out.data = data_;
        out.id = id_;
        out.retry = std::exchange(retry_, std::nullopt);
        // Resets the views but not the stores, so `out` stays readable until a later line writes
        // to them.
        has_data_ = false;
        data_kept_ = false;
        data_ = {};
        event_ = {};
        id_ = {};
        return true;
    }
    // Only this line is lost: the event's other lines still count, and the loss is tallied.
    if (!ascii && !valid_utf8(l)) {
        ++dropped_;
        return false;
    }
    if (l.front() == ':') return false;
    std::string_view field;
    std::string_view value;
    if (l.size() >= 5 && std::memcmp(l.data(), "data:", 5) == 0) {
        // Nearly every line of a model stream.
        field = l.substr(0, 4);
        value = l.substr(5);
    } else {
        const auto colon = l.find(':');
        // Without a colon the whole line is the field name and the value stays empty.
        field = l.substr(0, colon);
        if (colon != std::string_view::npos) value = l.substr(colon + 1);
    }
    // Only one space goes: "data:  a" keeps " a".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // A field's own copy when the line's bytes go before the event is handed on.
    const auto hold = [lasting](std::string_view v, std::string& store) {
        if (lasting) return v;
        store.assign(v);
        return std::string_view(store);
    };
    if (field == "data") {
        // Tested by flag, not by empty text: a bare "data:" makes an event with empty data, and a
        // second data line still adds its newline.
        if (!has_data_) {
            data_ = hold(value, data_store_);
            data_kept_ = !lasting;
            has_data_ = true;
        } else {
            // The first value may still lie in the chunk, so it is copied before joining: "data:
            // a" and "data: b" give "a\nb".
            if (!data_kept_) data_store_.assign(data_);
            data_store_ += '\n';
            data_store_.append(value);
            data_ = data_store_;
            data_kept_ = true;
        }
    } else if (field == "event") {
        event_ = hold(value, event_store_);
    } else if (field == "id") {
        // A value holding a NUL clears the id gathered so far for this event.
        id_ = value.find('\0') == std::string_view::npos ? hold(value, id_store_) : std::string_view{};
    } else if (field == "retry") {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return false;
        // Too many digits for a count of milliseconds: held at the longest delay.
        std::uint64_t ms = 0;
        for (char c : value) {
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, so nothing wraps. With ms 1844674407370955161, digit 5
            // still fits and gives exactly UINT64_MAX, while digit 6 is held at the maximum.
            if (ms > (UINT64_MAX - d) / 10) {
                ms = UINT64_MAX;
                break;
            }
            ms = ms * 10 + d;
        }
        const auto longest = static_cast<std::uint64_t>(ExponentialBackoff::kLongest.count());
        // The minimum is taken before the cast, so a held UINT64_MAX never reaches the signed
        // type.
        retry_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, longest)));
    }
    return false;
}

// ---- retry policy

std::optional<std::chrono::milliseconds> ExponentialBackoff::retry(const std::optional<Retry>& previous) const {
    // The first delay is `start`; later ones grow from the previous delay. With start 300 ms and
    // factor 2 they run 300, 600, 1200 until a cap applies.
    if (!previous) return start;
    if (max_retries && previous->attempts >= *max_retries) return std::nullopt;
    double ms = static_cast<double>(previous->delay.count()) * factor;
    // Clamped while still a double: converting infinity, NaN or an out-of-range value to an
    // integer is undefined.
    if (!std::isfinite(ms) || ms > static_cast<double>(kLongest.count())) ms = static_cast<double>(kLongest.count());
    std::chrono::milliseconds d(static_cast<std::int64_t>(ms));
    if (max_duration && d > *max_duration) d = *max_duration;
    return d;
}

void ExponentialBackoff::set_reconnection_time(std::chrono::milliseconds d) {
    start = std::min(d, kLongest);
    // The requested delay outranks the cap. With start 5000 and a cap of 3000, the second delay
    // would otherwise drop below the first.
    if (max_duration && *max_duration < start) max_duration = start;
}

// ---- one attempt

namespace {

// A caller's Accept header is kept, but its content type is replaced. An event id that cannot be a
// header value is left out rather than failing the request.
HttpRequest attempt_request(HttpRequest request, const std::optional<std::string>& last_event_id) {
    if (!request.headers.contains("accept")) request.headers.set("Accept", "text/event-stream");
    if (last_event_id && valid_header_value(*last_event_id)) request.headers.set("last-event-id", *last_event_id);
    request.headers.set("content-type", "application/json");
    return request;
}

}  // namespace

asio::awaitable<StreamingResponse> create_response_future(const Client& client, HttpRequest request,
                                                          const std::optional<std::string>& last_event_id) {
    co_return co_await client.http_client().send_streaming(attempt_request(std::move(request), last_event_id));
}

namespace {

// Parameters, outer blanks and case are ignored, so "Text/Event-Stream ; charset=utf-8" matches.
bool is_event_stream(std::string_view v) {
    std::string_view type = v.substr(0, v.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    constexpr std::string_view want = "text/event-stream";
    return type.size() == want.size() && ::strncasecmp(type.data(), want.data(), want.size()) == 0;
}

}  // namespace

// Any status but 200 is an error, other 2xx codes included. The flag excuses only an absent
// content type, not a wrong one.
void check_response(const StreamingResponse& response, bool allow_missing_content_type) {
    if (response.status != 200) throw http_client::Error::invalid_status(response.status);
    const auto type = response.headers.get("content-type");
    if (!type) {
        if (allow_missing_content_type) return;
        throw http_client::Error::invalid_content_type("");
    }
    if (!visible_ascii(*type) || !is_event_stream(*type)) throw http_client::Error::invalid_content_type(std::string(*type));
}

void capture_request_id_header(const std::optional<RequestIdCapture>& capture, const HeaderMap& headers) {
    if (!capture || !capture->slot) return;
    std::lock_guard lk(capture->slot->mu);
    const auto v = headers.get(capture->header);
    // An absent, empty or unprintable header clears the slot, so an id from an earlier answer is
    // not taken for this one.
    if (v && !v->empty() && visible_ascii(*v)) capture->slot->value = std::string(*v);
    else capture->slot->value.reset();
}

// ---- source

GenericEventSource::GenericEventSource(Client client, HttpRequest request, std::optional<RequestIdCapture> capture)
    : client_(std::move(client)), request_(std::move(request)), capture_(std::move(capture)) {}
GenericEventSource::~GenericEventSource() = default;
GenericEventSource::GenericEventSource(GenericEventSource&&) noexcept = default;

// Closing and dropping the body make this error the last item; later reads report the end.
std::optional<GenericEventSource::Item> GenericEventSource::fail(http_client::Error e) {
    state_ = State::Closed;
    body_.reset();
    return Item{Item::Kind::Error, {}, std::make_unique<http_client::Error>(std::move(e))};
}

std::optional<GenericEventSource::Item> GenericEventSource::fail_too_long() {
    return fail(http_client::Error::instance("event-stream line exceeds 16 MiB"));
}

// Inlined into both callers: the event source alone reads every event through it.
[[gnu::always_inline]] inline GenericEventSource::Take GenericEventSource::take_view(SseEventView& e) {
    if (chunk_used_) return Take::Used;
    switch (parser_->next(chunk_, chunk_at_, e)) {
        case SseParser::Step::Event: break;
        case SseParser::Step::More: chunk_used_ = true; return Take::Used;
        case SseParser::Step::TooLong: return Take::TooLong;
    }
    // An event without an id leaves the last known one in place.
    if (!e.id.empty()) {
        if (last_event_id_) last_event_id_->assign(e.id);
        else last_event_id_.emplace(e.id);
    }
    if (e.retry) retry_policy_.set_reconnection_time(*e.retry);
    return Take::Event;
}

bool GenericEventSource::take_event(std::optional<Item>& slot) {
    SseEventView e;
    switch (take_view(e)) {
        case Take::Event: slot.emplace(Item{Item::Kind::Event, e, nullptr}); return true;
        case Take::Used: return false;
        case Take::TooLong: slot = fail_too_long(); return true;
    }
    return false;
}

// The lent view is good only until the next read from this source. Other sends the caller to a
// full read, which fetches a chunk, gives an error or reports the end.
GenericEventSource::Lent GenericEventSource::try_lend_data(std::string_view& data) {
    if (state_ == State::Connecting) return Lent::Pending;
    if (state_ != State::Open || held_) return Lent::Other;
    SseEventView e;
    switch (take_view(e)) {
        case Take::Event: data = e.data; return Lent::Event;
        case Take::Used: return Lent::Other;  // try_next() reads the next chunk
        // This method cannot return an error itself, so it is parked in `held_`, which next() and
        // try_next() hand out before anything else.
        case Take::TooLong: held_ = fail_too_long(); return Lent::Other;
    }
    return Lent::Other;
}

// Needs an open body, which both callers ensure. The chunk is reset after the move because a
// moved-from string has unspecified content.
void GenericEventSource::recycle_chunk() {
    if (chunk_.capacity() == 0) return;
    body_->recycle(std::move(chunk_));
    chunk_ = {};
    chunk_at_ = 0;
}

// An empty outer value means a chunk was stored and reading goes on; a set outer value with an
// empty inner one means the end. An event lacking its closing blank line is then discarded.
std::optional<std::optional<GenericEventSource::Item>> GenericEventSource::take_chunk(std::optional<std::string> chunk) {
    if (!chunk) {
        state_ = State::Closed;
        body_.reset();
        return std::optional<Item>();
    }
    chunk_ = std::move(*chunk);
    chunk_at_ = 0;
    chunk_used_ = false;
    return std::nullopt;
}

// Never connects: until next() has opened the stream it only reports that the caller must wait.
Poll<GenericEventSource::Item> GenericEventSource::try_next() {
    if (held_) return Poll<Item>::ready(std::exchange(held_, std::nullopt));
    if (state_ == State::Connecting) return Poll<Item>::wait();
    Poll<Item> out;
    while (state_ == State::Open) {
        if (take_event(out.value)) {
            out.pending = false;
            return out;
        }
        // The event handed on last may point into the chunk: it goes only now.
        recycle_chunk();
        std::optional<std::string> chunk;
        try {
            if (!body_->try_next(chunk)) return Poll<Item>::wait();
        } catch (const http_client::Error& e) {
            return Poll<Item>::ready(fail(e));
        }
        if (auto ended = take_chunk(std::move(chunk))) return Poll<Item>::ready(std::move(*ended));
    }
    return Poll<Item>::ready(std::nullopt);
}

// Optional head start: sends the request now so that the first next() only awaits the answer. Does
// nothing once a start succeeded or the source left Connecting.
void GenericEventSource::start(const asio::any_io_executor& ex) {
    if (state_ != State::Connecting || started_) return;
    // The request goes to the transport: once started, nothing sends it again.
    HttpRequest attempt = attempt_request(std::move(request_), last_event_id_);
    try {
        started_.emplace(client_.http_client().start_streaming(std::move(attempt), ex));
    } catch (const http_client::Error&) {
        // Sent again by the first read, which fails with it.
        request_ = std::move(attempt);
    }
}

// The first read yields an Open item or the connection error; later reads yield events, then an
// empty value at the end.
asio::awaitable<std::optional<GenericEventSource::Item>> GenericEventSource::next() {
    using Kind = Item::Kind;
    if (held_) co_return std::exchange(held_, std::nullopt);
    if (state_ == State::Connecting) {
        try {
            std::optional<StartedResponse> started = std::exchange(started_, std::nullopt);
            std::optional<StreamingResponse> answered;
            if (started) answered.emplace(co_await std::move(*started).response());
            else answered.emplace(co_await create_response_future(client_, request_, last_event_id_));
            StreamingResponse& r = *answered;
            // Checked before anything is stored, so a rejected answer neither sets the request id
            // nor opens the source.
            check_response(r, allow_missing_content_type);
            capture_request_id_header(capture_, r.headers);
            body_.emplace(std::move(r.body));
            parser_ = std::make_unique<SseParser>();
            state_ = State::Open;
            co_return Item{Kind::Open, {}, nullptr};
        } catch (const http_client::Error& e) {
            co_return fail(e);
        }
    }
    for (;;) {
        // Parsed events first; the body is read only when the chunk is used up.
        if (state_ != State::Open) co_return std::nullopt;
        {
            std::optional<Item> out;
            if (take_event(out)) co_return out;
        }
        recycle_chunk();
        std::optional<std::string> chunk;
        try {
            chunk = co_await body_->next();
        } catch (const http_client::Error& e) {
            co_return fail(e);
        }
        if (auto ended = take_chunk(std::move(chunk))) co_return std::move(*ended);
    }
}

}  // namespace velmora::kiln_core
