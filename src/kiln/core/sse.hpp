// Server-sent events: the event-stream parser and the event source that turns
// one POST into a stream of events. The source sends its request once: the
// first failure is handed to the consumer and the source closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/core/client.hpp"
#include "kiln/core/poll.hpp"

namespace velmora::kiln_core {

struct SseEvent {
    std::string event = "message";
    std::string data;
    std::string id;
    std::optional<std::chrono::milliseconds> retry;
    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// An event as the parser completes it: the texts point into the chunk being
// parsed or into the parser, and stay valid until its next call.
struct SseEventView {
    std::string_view event = "message";
    std::string_view data;
    std::string_view id;
    std::optional<std::chrono::milliseconds> retry;
    SseEvent to_owned() const { return SseEvent{std::string(event), std::string(data), std::string(id), retry}; }
};

// The longest event-stream line the parser holds.
inline constexpr std::size_t kMaxSseLine = std::size_t(16) << 20;

// The event-stream format: lines end with CR, LF or CR LF (split anywhere),
// a leading BOM is dropped, comments are skipped, an invalid UTF-8 line is
// dropped, and an event without its blank line at the end is discarded. An
// event's id is the id field of its own block (the source keeps the last one).
class SseParser {
public:
    enum class Step { Event, More, TooLong };
    // Parses `chunk` from `at` up to the end of the next event: Event (the
    // event in `out`, `at` past it), More (the chunk is used up and may be
    // dropped) or TooLong (a line passed kMaxSseLine).
    Step next(std::string_view chunk, std::size_t& at, SseEventView& out);

    // Appends the events completed by `chunk`; false when a line passed kMaxSseLine.
    bool feed(std::string_view chunk, std::deque<SseEvent>& out);
    bool feed(std::string_view chunk, std::vector<SseEvent>& out);
    // Lines dropped as invalid UTF-8 so far.
    std::size_t dropped_lines() const noexcept { return dropped_; }

private:
    template <class Out>
    bool feed_into(std::string_view chunk, Out& out);
    // One line; true when it ended an event (into `out`). `lasting`: the
    // line's bytes stay until the event is handed on (else they are copied);
    // `ascii`: no byte of it is past 0x7F (else it is checked as UTF-8).
    bool line(std::string_view l, bool lasting, bool ascii, SseEventView& out);
    // The fields of the event so far into the parser's own strings.
    void keep_fields();

    std::string partial_;
    bool skip_lf_ = false;
    bool first_line_ = true;
    bool has_data_ = false;
    // Each field is a view into the chunk or into its own string below.
    std::string_view data_;
    std::string_view event_;
    std::string_view id_;
    bool data_kept_ = false;
    std::string data_store_;
    std::string event_store_;
    std::string id_store_;
    std::optional<std::chrono::milliseconds> retry_;
    std::size_t dropped_ = 0;
};

// The reconnection delays a source would use; the source itself never
// reconnects, but keeps the server's announced time here for its owner.
struct ExponentialBackoff {
    std::chrono::milliseconds start{300};
    double factor = 2.0;
    std::optional<std::chrono::milliseconds> max_duration = std::chrono::milliseconds(5000);
    std::optional<std::uint32_t> max_retries;

    struct Retry {
        std::uint32_t attempts;
        std::chrono::milliseconds delay;
    };
    // Delays beyond this are held at it (a server may announce anything).
    static constexpr std::chrono::milliseconds kLongest{std::chrono::hours(24 * 365)};

    std::optional<std::chrono::milliseconds> retry(const std::optional<Retry>& previous) const;
    void set_reconnection_time(std::chrono::milliseconds d);
};

// Where a source puts the provider request id of the answer it accepted.
struct RequestIdSlot {
    std::mutex mu;
    std::optional<std::string> value;
    std::optional<std::string> get() {
        std::lock_guard lk(mu);
        return value;
    }
};
struct RequestIdCapture {
    std::string header;
    std::shared_ptr<RequestIdSlot> slot;
};

// One attempt: Accept (unless set), last-event-id (when it passes the header
// check), content-type application/json, sent with send_streaming.
asio::awaitable<StreamingResponse> create_response_future(const Client& client, HttpRequest request,
                                                          const std::optional<std::string>& last_event_id);
// Only status 200 with an event-stream content type is accepted (throws otherwise).
void check_response(const StreamingResponse& response, bool allow_missing_content_type);
void capture_request_id_header(const std::optional<RequestIdCapture>& capture, const HeaderMap& headers);

class GenericEventSource {
public:
    // An event's texts stay valid until the source's next call (or its move).
    // The error is held apart: events, nearly every item, stay small.
    struct Item {
        enum class Kind { Open, Event, Error } kind;
        SseEventView event;
        std::unique_ptr<http_client::Error> error;
    };

    GenericEventSource(Client client, HttpRequest request, std::optional<RequestIdCapture> capture = std::nullopt);
    ~GenericEventSource();
    GenericEventSource(GenericEventSource&&) noexcept;

    // Hands the first attempt to the transport now rather than at the first
    // read, its answer read on `ex`: the caller's work before that read goes
    // beside the request. A request the transport refuses fails at that read.
    void start(const asio::any_io_executor& ex);
    // The next item, none at the end (and on every call after it).
    asio::awaitable<std::optional<Item>> next();
    // The same when it is there without waiting (never while connecting).
    Poll<Item> try_next();
    // The next event's data when it is there without waiting, with no item
    // built (valid as an event's texts are). Other: the next item is not an
    // event parsed from the chunk held, and try_next() or next() gives it.
    enum class Lent : std::uint8_t { Pending, Event, Other };
    Lent try_lend_data(std::string_view& data);

    const std::optional<std::string>& last_event_id() const noexcept { return last_event_id_; }
    const ExponentialBackoff& retry_policy() const noexcept { return retry_policy_; }
    bool allow_missing_content_type = false;

private:
    enum class State { Connecting, Open, Closed };
    std::optional<Item> fail(http_client::Error e);
    // The next event of the chunk held (into `slot`); false when the chunk
    // is used up. An item that fails the source on a line over the bound.
    bool take_event(std::optional<Item>& slot);
    enum class Take : std::uint8_t { Event, Used, TooLong };
    // The same as a view; TooLong: a line passed the bound (nothing failed yet).
    Take take_view(SseEventView& e);
    std::optional<Item> fail_too_long();
    // Feeds one chunk (none: the body ended); an item when that ends the source.
    std::optional<std::optional<Item>> take_chunk(std::optional<std::string> chunk);
    // Hands the used chunk's buffer back to the transport.
    void recycle_chunk();

    Client client_;
    HttpRequest request_;
    std::optional<RequestIdCapture> capture_;
    std::optional<std::string> last_event_id_;
    ExponentialBackoff retry_policy_;
    State state_ = State::Connecting;
    std::optional<StartedResponse> started_;
    std::optional<ChunkStream> body_;
    std::unique_ptr<SseParser> parser_;
    // The chunk being parsed, from chunk_at_; kept until the next call, as the
    // event handed on may point into it.
    std::string chunk_;
    std::size_t chunk_at_ = 0;
    bool chunk_used_ = true;
    // The failure try_lend_data() met, handed on by the next call.
    std::optional<Item> held_;
};

}  // namespace velmora::kiln_core
