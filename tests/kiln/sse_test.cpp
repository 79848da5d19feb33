// The event-stream parser on hostile chunkings, and the event source against
// the scripted peer.
#include <gtest/gtest.h>

#include "kiln/core/sse.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core {
namespace sse_test {

using test::ModelPeer;
using test::run_async;
using test::Transcript;

// Each chunk lives only until the parser is done with it, and is scribbled
// over before it goes: an event must not point into an earlier chunk.
std::vector<SseEvent> parse_chunks(const std::vector<std::string_view>& chunks) {
    // One parser lives across all chunks, because a line, a CRLF pair or a multi-byte character
    // may begin in one chunk and end in the next.
    SseParser p;
    std::vector<SseEvent> out;
    for (auto c : chunks) {
        std::string chunk(c);
        std::size_t at = 0;
        SseEventView e;
        SseParser::Step step;
        while ((step = p.next(chunk, at, e)) == SseParser::Step::Event) out.push_back(e.to_owned());
        // The loop stops at the first step that is not an event. It has to be More; another step
        // would mean that the parser refused the input.
        EXPECT_EQ(step, SseParser::Step::More);
        // The parser must take the whole chunk before it asks for more. The next chunk starts
        // again at position 0, so bytes left over here would be lost.
        EXPECT_EQ(at, chunk.size());
        std::fill(chunk.begin(), chunk.end(), 'X');
    }
    return out;
}

// The defaults are what a block with nothing but data yields: type "message", no id and no retry
// time.
SseEvent ev(std::string data, std::string id = {}, std::string event = "message",
            std::optional<std::chrono::milliseconds> retry = std::nullopt) {
    return SseEvent{std::move(event), std::move(data), std::move(id), retry};
}

TEST(SseParser, any_split_of_the_stream_gives_the_same_events) {
    static const char raw[] =
        "\xEF\xBB\xBF: comment first\r\n"
        "data: one\r\n\r\n"
        "event: delta\rid: 7\rdata:two\rdata:  lines\r\r"
        "id\nretry: 99999999999999999\ndata: bad \xff\xfe line dropped\ndata\n\n"
        "retry: 1500\nretry: x\nid: a\0b\ndata: {\"k\":1}\n\n"
        "data: no blank line at the end";
    // The length is given explicitly because the text has a NUL inside "a\0b", where a plain C
    // string would end. The 1 takes off the terminator.
    const std::string stream(raw, sizeof raw - 1);
    // Only one space after the colon is dropped, so "data:  lines" keeps one. The huge retry is
    // clamped to kLongest and the line with invalid bytes vanishes, leaving the bare `data` as an
    // empty text. In the last block "retry: x" does not replace 1500, and an id containing NUL is
    // ignored. The unfinished block at the end gives nothing.
    const std::vector<SseEvent> expected = {
        ev("one"),
        ev("two\n lines", "7", "delta"),
        ev("", "", "message", ExponentialBackoff::kLongest),
        ev("{\"k\":1}", "", "message", std::chrono::milliseconds(1500)),
    };
    EXPECT_EQ(parse_chunks({stream}), expected);
    // The range includes 0 and the full size, so an empty first or last chunk is covered along
    // with cuts inside the byte order mark, a CRLF pair and a field name.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string_view s(stream);
        ASSERT_EQ(parse_chunks({s.substr(0, cut), s.substr(cut)}), expected) << "split at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) bytes.push_back(std::string_view(stream).substr(i, 1));
    EXPECT_EQ(parse_chunks(bytes), expected);

    SseParser p;
    std::deque<SseEvent> out;
    EXPECT_TRUE(p.feed(stream, out));
    EXPECT_EQ(std::vector<SseEvent>(out.begin(), out.end()), expected);
    // Only the line with invalid UTF-8 counts as dropped. The bad retry and the id with NUL are
    // ignored without being counted.
    EXPECT_EQ(p.dropped_lines(), 1u);
}

// Line ends and bytes past 0x7F at every place of a 16-byte block: a bad
// byte counts only for its own line, never for the one before or after.
TEST(SseParser, line_ends_and_non_ascii_bytes_at_every_offset) {
    // Going up to 40 moves the line ends across more than two blocks of 16 bytes.
    for (std::size_t k = 0; k <= 40; ++k) {
        const std::string y(k, 'y');
        const std::string stream = ":" + std::string(k, 'x') + "\n" +  // shifts everything after it
                                   "data: " + y + "\r" +                 // ends with CR
                                   "data: " + y + "\xff\n" +             // bad byte just before the end: dropped
                                   "data: \xc3\xa9" + y + "\r\n" +       // two-byte character first
                                   "data: " + y + "\xe2\x82\xac\n" +     // three-byte character last
                                   "\n";
        // Three of the four data lines survive and are joined with newlines; the one ending in
        // \xff is left out whole, without an empty line in its place.
        const std::vector<SseEvent> expected = {ev(y + "\n\xc3\xa9" + y + "\n" + y + "\xe2\x82\xac")};
        SseParser p;
        std::vector<SseEvent> out;
        EXPECT_TRUE(p.feed(stream, out));
        EXPECT_EQ(out, expected) << "offset " << k;
        EXPECT_EQ(p.dropped_lines(), 1u) << "offset " << k;
        const std::string_view s(stream);
        // The comment line is k + 2 bytes long, so the first cut falls right behind it. The second
        // is one byte into the y's after "data: ", or right behind the CR when k is 0.
        for (std::size_t cut : {k + 2, k + 9, stream.size() / 2}) {
            ASSERT_EQ(parse_chunks({s.substr(0, cut), s.substr(cut)}), expected) << "offset " << k << ", split at " << cut;
        }
    }
}

TEST(SseParser, a_line_over_the_bound_is_refused) {
    SseParser p;
    std::deque<SseEvent> out;
    const std::string piece(1 << 20, 'x');
    EXPECT_TRUE(p.feed("data: ", out));
    bool ok = true;
    // No line end is ever sent, so one line grows by 1 MiB a round and has to be refused within 17
    // rounds. The loop stops at the first refusal and does not feed the parser again.
    for (int i = 0; i < 17 && ok; ++i) ok = p.feed(piece, out);
    EXPECT_FALSE(ok);
}

TEST(RetryPolicy, backs_off_and_takes_the_servers_time) {
    ExponentialBackoff b;
    using ms = std::chrono::milliseconds;
    std::vector<long> delays;
    std::optional<ExponentialBackoff::Retry> prev;
    for (std::uint32_t i = 1; i <= 7; ++i) {
        // The next delay is worked out from the number and length of the previous one, which the
        // caller hands back in. Without a previous one the delay is the starting 300 ms.
        auto d = b.retry(prev);
        delays.push_back(d->count());
        prev = ExponentialBackoff::Retry{i, *d};
    }
    // Each delay doubles the last until the cap: 4800 would become 9600 and is held at 5000.
    EXPECT_EQ(delays, (std::vector<long>{300, 600, 1200, 2400, 4800, 5000, 5000}));
    // The server's time replaces the start and also lifts the cap. Otherwise 10000 would be cut to
    // the old 5000.
    b.set_reconnection_time(ms(10000));
    EXPECT_EQ(b.retry(std::nullopt), ms(10000));
    EXPECT_EQ(b.max_duration, ms(10000));
    b.set_reconnection_time(ExponentialBackoff::kLongest);
    // Doubling the longest delay must stop at that value and not overflow.
    EXPECT_EQ(b.retry(ExponentialBackoff::Retry{1, ExponentialBackoff::kLongest}), ExponentialBackoff::kLongest);
    b.max_retries = 2;
    // The previous retry was number 2 and two are allowed, so there is no further delay to give.
    EXPECT_EQ(b.retry(ExponentialBackoff::Retry{2, ms(1)}), std::nullopt);
}

// An item as the source handed it on, kept past the source's next call.
struct Got {
    GenericEventSource::Item::Kind kind;
    SseEvent event;
    std::unique_ptr<http_client::Error> error;
};

struct Drained {
    std::vector<Got> items;
    // True when asking once more after the end gives the end again, rather than an item or a new
    // connection.
    bool ended_again = false;
};

// Reads until the source gives nothing. Each event is copied and each error moved out before the
// next call, so that the list can be inspected afterwards.
Drained drain(GenericEventSource& source) {
    return run_async([&]() -> asio::awaitable<Drained> {
        Drained d;
        while (auto item = co_await source.next()) d.items.push_back(Got{item->kind, item->event.to_owned(), std::move(item->error)});
        d.ended_again = !(co_await source.next());
        co_return d;
    }());
}

// Without a type no content-type header is added at all, which is not the same as an empty one.
// The default body is a single complete event.
Transcript answer(int status, std::optional<std::string> type, std::string body = "data: x\n\n") {
    Transcript t;
    t.status = status;
    if (type) t.headers.emplace_back("content-type", *type);
    t.pieces = {{std::move(body)}};
    return t;
}

TEST(EventSource, only_200_with_an_event_stream_is_accepted_and_nothing_is_resent) {
    using K = http_client::Error::Kind;
    struct Case {
        Transcript reply;
        // Absent when the answer must be accepted. An empty text below means that only the kind of
        // the error is compared.
        std::optional<K> error;
        const char* text;
    };
    // The media type is matched without regard to case or parameters, but as a whole:
    // "text/event-streamx" is refused although it begins correctly. A 201 is refused even with the
    // right type. A failed status that has a body keeps that body in the error.
    const Case cases[] = {
        {answer(200, "text/event-stream; charset=utf-8"), std::nullopt, ""},
        {answer(200, "Text/Event-Stream"), std::nullopt, ""},
        {answer(201, "text/event-stream"), K::InvalidStatusCode, "Invalid status code: 201 Created"},
        {answer(200, "application/json"), K::InvalidContentType, "Invalid content type was returned: \"application/json\""},
        {answer(200, std::nullopt), K::InvalidContentType, "Invalid content type was returned: \"\""},
        {answer(200, "text/event-streamx"), K::InvalidContentType, ""},
        {answer(401, "application/json", R"({"error":"bad key"})"), K::InvalidStatusCodeWithDetails,
         "Invalid status code 401 Unauthorized with message: {\"error\":\"bad key\"}"},
        {Transcript::load("openai_rate_limited.json"), K::InvalidStatusCodeWithDetails, ""},
        {Transcript::load("openai_server_error.json"), K::InvalidStatusCodeWithDetails, ""},
    };
    for (const auto& c : cases) {
        ModelPeer peer;
        peer.script({c.reply});
        Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-1")).build();
        GenericEventSource source(client, client.post("/chat/completions"));
        Drained d = drain(source);
        ASSERT_FALSE(d.items.empty());
        if (!c.error) {
            // An accepted answer gives the Open item first and then the one event.
            ASSERT_EQ(d.items.size(), 2u);
            EXPECT_EQ(d.items[0].kind, GenericEventSource::Item::Kind::Open);
            EXPECT_EQ(d.items[1].event.data, "x");
        } else {
            ASSERT_EQ(d.items.size(), 1u);
            ASSERT_EQ(d.items[0].kind, GenericEventSource::Item::Kind::Error);
            EXPECT_EQ(d.items[0].error->kind(), *c.error);
            if (*c.text) EXPECT_STREQ(d.items[0].error->what(), c.text);
        }
        EXPECT_TRUE(d.ended_again);
        // A single request must have arrived, also for the recorded error answers: the source
        // leaves it to its caller to try again.
        ASSERT_EQ(peer.requests().size(), 1u);
        auto req = peer.requests()[0];
        EXPECT_EQ(req.header("accept"), "text/event-stream");
        EXPECT_EQ(req.header("content-type"), "application/json");
        // Nothing has been received before the first request, so there is no event id to send with
        // it.
        EXPECT_EQ(req.header("last-event-id"), std::nullopt);
    }
}

TEST(EventSource, reads_a_recorded_stream_with_ids_retry_and_request_id) {
    ModelPeer peer;
    Transcript t = Transcript::load("anthropic_messages_stream.json");
    // Goes in front of the recording, so its block is the first event and sets the retry time and
    // an id.
    t.pieces.insert(t.pieces.begin(), {"retry: 10000\nid: ev-1\nevent: hello\ndata: {}\n\n"});
    // Position 2 is right behind the first recorded piece. The block has an id but no data, so it
    // adds no name to the list expected below.
    t.pieces.insert(t.pieces.begin() + 2, {"id:\n\n"});
    t.pieces.push_back({"id: ev-2\ndata: last\n\n"});
    t.one_byte_writes = true;
    peer.script({t});
    Client client = ClientBuilder(peer.url(), ApiKey::anthropic("ak")).build();
    HttpRequest req = client.post("/v1/messages");
    // Set by the caller to show that the source adds its own Accept only when none is there.
    req.headers.set("Accept", "application/x-custom");
    // Shared with the source, which fills it from the response header; the test reads it once the
    // stream has been drained.
    auto slot = std::make_shared<RequestIdSlot>();
    GenericEventSource source(client, req, RequestIdCapture{"request-id", slot});
    Drained d = drain(source);
    std::vector<std::string> names;
    for (const auto& item : d.items) {
        if (item.kind == GenericEventSource::Item::Kind::Event) names.push_back(item.event.event);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"hello", "message_start", "content_block_start", "ping", "content_block_delta",
                                               "content_block_delta", "content_block_stop", "message_delta",
                                               "message_stop", "message"}));
    // Item 0 is Open, so the first event is item 1.
    EXPECT_EQ(d.items[1].event.id, "ev-1");
    EXPECT_EQ(d.items[2].event.id, "");  // ids belong to their own block
    EXPECT_EQ(source.last_event_id(), "ev-2");
    // The "retry: 10000" line moves both the starting delay and the cap, as set_reconnection_time
    // does.
    EXPECT_EQ(source.retry_policy().start, std::chrono::milliseconds(10000));
    EXPECT_EQ(source.retry_policy().max_duration, std::chrono::milliseconds(10000));
    EXPECT_EQ(slot->get(), "req_011CSHoEeqs5C35K2UUqR7Fy");
    EXPECT_EQ(peer.requests().at(0).header("accept"), "application/x-custom");
    EXPECT_EQ(peer.requests().at(0).header("x-api-key"), "ak");
}

TEST(EventSource, a_cut_stream_or_an_oversize_line_gives_one_error_and_ends) {
    struct Case {
        const char* name;
        Transcript reply;
        std::size_t events;
    };
    Transcript fin = answer(200, "text/event-stream", "data: a\n\ndata: b\n\ndata: never completed");
    // Each of the first two blocks is 9 bytes long, so a cut after 20 falls two bytes into the
    // third. Two events are complete by then.
    fin.cut_after = 20;
    Transcript rst = fin;
    rst.cut_with_rst = true;
    // \xc3 opens a two-byte character and \x28 cannot continue it, so that one line is invalid
    // while "data: b" in the same block is good.
    Transcript bad_utf8 = answer(200, "text/event-stream", "data: a\n\ndata: \xc3\x28 bad\ndata: b\n\n");
    bad_utf8.one_byte_writes = true;
    Transcript oversize = answer(200, "text/event-stream", "data: a\n\ndata: ");
    // A line that never ends, sent in pieces of 1 MiB behind one complete event, so that the
    // parser's bound on a line is what ends the stream.
    oversize.endless = Transcript::Piece{std::string(1 << 20, 'y'), 0};
    const Case cases[] = {{"fin", fin, 2}, {"rst", rst, 2}, {"oversize", oversize, 1}};
    {
        // An invalid UTF-8 line is dropped and the stream goes on.
        ModelPeer peer;
        peer.script({bad_utf8});
        Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
        GenericEventSource source(client, client.post("x"));
        Drained d = drain(source);
        ASSERT_EQ(d.items.size(), 3u);
        EXPECT_EQ(d.items[1].event.data, "a");
        EXPECT_EQ(d.items[2].event.data, "b");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelPeer peer;
        peer.script({c.reply});
        Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
        GenericEventSource source(client, client.post("x"));
        Drained d = drain(source);
        ASSERT_GE(d.items.size(), 2u);
        // The two extra items are the Open at the start and the one error at the end.
        EXPECT_EQ(d.items.size(), c.events + 2);
        EXPECT_EQ(d.items.back().kind, GenericEventSource::Item::Kind::Error);
        EXPECT_TRUE(d.ended_again);
        // Even a stream that broke off is not requested again.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

TEST(EventSource, a_started_source_sends_before_its_first_read_and_only_once) {
    ModelPeer peer;
    peer.script({answer(200, "text/event-stream")});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    runtime::start();
    {
        GenericEventSource source(client, client.post("x"));
        source.start(runtime::io().get_executor());
        // The second start must change nothing. If it sent another request, the counts here and at
        // the end of the test would not be 1.
        source.start(runtime::io().get_executor());
        // Nobody has called next yet, so the request can only come from start. It runs on its own,
        // hence the polling.
        ASSERT_TRUE(test::eventually([&] { return peer.request_count() == 1; }));
        Drained d = drain(source);
        ASSERT_EQ(d.items.size(), 2u);
        EXPECT_EQ(d.items[0].kind, GenericEventSource::Item::Kind::Open);
        EXPECT_EQ(d.items[1].event.data, "x");
        EXPECT_TRUE(d.ended_again);
        EXPECT_EQ(peer.requests().at(0).header("accept"), "text/event-stream");
        EXPECT_EQ(peer.requests().at(0).header("content-type"), "application/json");
    }
    {
        // A request the transport refuses fails at the first read, as an unstarted one does.
        HttpRequest bad = client.post("x");
        // A line break is not allowed in a header value, so this request is refused before it goes
        // out. The error arrives as an item and start itself does not report it.
        bad.headers.set("x-bad", "a\nb");
        GenericEventSource source(client, bad);
        source.start(runtime::io().get_executor());
        Drained d = drain(source);
        ASSERT_EQ(d.items.size(), 1u);
        EXPECT_EQ(d.items[0].kind, GenericEventSource::Item::Kind::Error);
        EXPECT_EQ(d.items[0].error->kind(), http_client::Error::Kind::Protocol);
    }
    // Still the one request of the first half, which shows that the refused one never reached the
    // peer.
    EXPECT_EQ(peer.request_count(), 1u);
}

TEST(EventSource, a_last_event_id_that_fails_the_header_check_is_never_sent) {
    ModelPeer peer;
    peer.script({answer(200, "text/event-stream")});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    // An id with a line break is left out and the request goes ahead without the header; the good
    // id after it is sent as usual.
    for (std::string id : {"a\nb", "ok-1"}) {
        run_async([&]() -> asio::awaitable<void> {
            StreamingResponse r = co_await create_response_future(client, client.post("x"), id);
            // The answer is read to its end before the next round makes its own request.
            co_await r.body.read_all();
        }());
    }
    ASSERT_EQ(peer.requests().size(), 2u);
    EXPECT_EQ(peer.requests()[0].header("last-event-id"), std::nullopt);
    EXPECT_EQ(peer.requests()[1].header("last-event-id"), "ok-1");
}

}  // namespace
}  // namespace velmora::kiln_core
