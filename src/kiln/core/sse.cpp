#include "kiln/core/sse.hpp"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utf8_util.hpp"

namespace velmora::kiln_core {

// ---- parser

namespace {

// Where the line starting at `p` ends: the first CR or LF, or `n`.
std::size_t line_end(std::string_view chunk, std::size_t p) {
    const char* base = chunk.data();
    const std::size_t n = chunk.size();
    const void* lf = std::memchr(base + p, '\n', n - p);
    const std::size_t lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - base) : n;
    const void* cr = std::memchr(base + p, '\r', lf_at - p);
    return cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - base) : lf_at;
}

// Eight bytes at a time while they are ASCII; the UTF-8 check only past that.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) break;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) >= 0x80) return utf8_util::is_valid(s.substr(i));
    }
    return true;
}

}  // namespace

bool SseParser::feed(std::string_view chunk, std::deque<SseEvent>& out) { return feed_into(chunk, out); }
bool SseParser::feed(std::string_view chunk, std::vector<SseEvent>& out) { return feed_into(chunk, out); }

template <class Out>
bool SseParser::feed_into(std::string_view chunk, Out& out) {
    std::size_t p = 0;
    const std::size_t n = chunk.size();
    if (skip_lf_ && n > 0) {
        skip_lf_ = false;
        if (chunk[0] == '\n') p = 1;
    }
    while (p < n) {
        std::size_t q = line_end(chunk, p);
        if (q == n) break;
        if (partial_.empty()) {
            line(chunk.substr(p, q - p), out);
        } else {
            if (partial_.size() + (q - p) > kMaxSseLine) return false;
            partial_.append(chunk.data() + p, q - p);
            line(partial_, out);
            partial_.clear();
        }
        if (chunk[q] == '\r') {
            if (q + 1 == n) skip_lf_ = true;
            else if (chunk[q + 1] == '\n') ++q;
        }
        p = q + 1;
    }
    if (p < n) {
        if (partial_.size() + (n - p) > kMaxSseLine) return false;
        partial_.append(chunk.data() + p, n - p);
    }
    return true;
}

template <class Out>
void SseParser::line(std::string_view l, Out& out) {
    if (first_line_) {
        first_line_ = false;
        if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    }
    if (l.empty()) {
        if (!has_data_) {
            event_.clear();
            id_.clear();
            return;
        }
        has_data_ = false;
        SseEvent& e = out.emplace_back();
        if (!event_.empty()) e.event = std::move(event_);
        e.data = std::move(data_);
        if (!id_.empty()) e.id = std::exchange(id_, {});
        e.retry = std::exchange(retry_, std::nullopt);
        data_.clear();
        event_.clear();
        return;
    }
    if (!valid_utf8(l)) {
        ++dropped_;
        return;
    }
    if (l.front() == ':') return;
    const auto colon = l.find(':');
    std::string_view field = l.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : l.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (has_data_) data_ += '\n';
        data_.append(value);
        has_data_ = true;
    } else if (field == "event") {
        event_ = value;
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) id_ = value;
        else id_.clear();
    } else if (field == "retry") {
        if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return;
        // Too many digits for a count of milliseconds: held at the longest delay.
        std::uint64_t ms = 0;
        for (char c : value) {
            const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
            if (ms > (UINT64_MAX - d) / 10) {
                ms = UINT64_MAX;
                break;
            }
            ms = ms * 10 + d;
        }
        const auto longest = static_cast<std::uint64_t>(ExponentialBackoff::kLongest.count());
        retry_ = std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, longest)));
    }
}

// ---- retry policy

std::optional<std::chrono::milliseconds> ExponentialBackoff::retry(const std::optional<Retry>& previous) const {
    if (!previous) return start;
    if (max_retries && previous->attempts >= *max_retries) return std::nullopt;
    double ms = static_cast<double>(previous->delay.count()) * factor;
    if (!std::isfinite(ms) || ms > static_cast<double>(kLongest.count())) ms = static_cast<double>(kLongest.count());
    std::chrono::milliseconds d(static_cast<std::int64_t>(ms));
    if (max_duration && d > *max_duration) d = *max_duration;
    return d;
}

void ExponentialBackoff::set_reconnection_time(std::chrono::milliseconds d) {
    start = std::min(d, kLongest);
    if (max_duration && *max_duration < start) max_duration = start;
}

// ---- one attempt

asio::awaitable<StreamingResponse> create_response_future(const Client& client, HttpRequest request,
                                                          const std::optional<std::string>& last_event_id) {
    if (!request.headers.contains("accept")) request.headers.set("Accept", "text/event-stream");
    if (last_event_id && valid_header_value(*last_event_id)) request.headers.set("last-event-id", *last_event_id);
    request.headers.set("content-type", "application/json");
    co_return co_await client.http_client().send_streaming(std::move(request));
}

namespace {

bool is_event_stream(std::string_view v) {
    std::string_view type = v.substr(0, v.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    constexpr std::string_view want = "text/event-stream";
    return type.size() == want.size() && ::strncasecmp(type.data(), want.data(), want.size()) == 0;
}

}  // namespace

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
    if (v && !v->empty() && visible_ascii(*v)) capture->slot->value = std::string(*v);
    else capture->slot->value.reset();
}

// ---- source

GenericEventSource::GenericEventSource(Client client, HttpRequest request, std::optional<RequestIdCapture> capture)
    : client_(std::move(client)), request_(std::move(request)), capture_(std::move(capture)) {}
GenericEventSource::~GenericEventSource() = default;
GenericEventSource::GenericEventSource(GenericEventSource&&) noexcept = default;

std::optional<GenericEventSource::Item> GenericEventSource::fail(http_client::Error e) {
    state_ = State::Closed;
    body_.reset();
    return Item{Item::Kind::Error, {}, std::move(e)};
}

std::optional<GenericEventSource::Item> GenericEventSource::take_event() {
    std::optional<Item> out;
    take_event(out);
    return out;
}

void GenericEventSource::take_event(std::optional<Item>& slot) {
    SseEvent& e = ready_[ready_at_++];
    if (!e.id.empty()) last_event_id_ = e.id;
    if (e.retry) retry_policy_.set_reconnection_time(*e.retry);
    Item& item = slot.emplace();
    item.kind = Item::Kind::Event;
    item.event = std::move(e);
    if (ready_at_ == ready_.size()) {
        ready_.clear();
        ready_at_ = 0;
    }
}

std::optional<std::optional<GenericEventSource::Item>> GenericEventSource::take_chunk(std::optional<std::string> chunk) {
    if (!chunk) {
        state_ = State::Closed;
        body_.reset();
        return std::optional<Item>();
    }
    chunk_ = std::move(*chunk);
    chunk_at_ = 0;
    return std::nullopt;
}

// A slice at a time: the events of a whole chunk at once would not stay in cache.
std::optional<GenericEventSource::Item> GenericEventSource::feed_slice() {
    constexpr std::size_t kSlice = 16384;
    const std::size_t n = std::min(kSlice, chunk_.size() - chunk_at_);
    if (!parser_->feed(std::string_view(chunk_).substr(chunk_at_, n), ready_)) {
        return fail(http_client::Error::instance("event-stream line exceeds 16 MiB"));
    }
    chunk_at_ += n;
    if (chunk_at_ == chunk_.size()) {
        body_->recycle(std::move(chunk_));
        chunk_.clear();
        chunk_at_ = 0;
    }
    return std::nullopt;
}

Poll<GenericEventSource::Item> GenericEventSource::try_next() {
    if (state_ == State::Connecting) return Poll<Item>::wait();
    while (state_ == State::Open) {
        if (ready_at_ < ready_.size()) {
            Poll<Item> out;
            out.pending = false;
            take_event(out.value);
            return out;
        }
        if (chunk_at_ < chunk_.size()) {
            if (auto failed = feed_slice()) return Poll<Item>::ready(std::move(failed));
            continue;
        }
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

asio::awaitable<std::optional<GenericEventSource::Item>> GenericEventSource::next() {
    using Kind = Item::Kind;
    if (state_ == State::Connecting) {
        try {
            StreamingResponse r = co_await create_response_future(client_, request_, last_event_id_);
            check_response(r, allow_missing_content_type);
            capture_request_id_header(capture_, r.headers);
            body_.emplace(std::move(r.body));
            parser_ = std::make_unique<SseParser>();
            state_ = State::Open;
            co_return Item{Kind::Open, {}, std::nullopt};
        } catch (const http_client::Error& e) {
            co_return fail(e);
        }
    }
    for (;;) {
        // Parsed events first; the body is read only when none is left.
        if (state_ != State::Open) co_return std::nullopt;
        if (ready_at_ < ready_.size()) co_return take_event();
        if (chunk_at_ < chunk_.size()) {
            if (auto failed = feed_slice()) co_return failed;
            continue;
        }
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
