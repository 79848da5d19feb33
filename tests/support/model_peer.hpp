// The scripted model peer: a raw HTTP/1.1 listener on 127.0.0.1:0 that records
// every request and answers each from a transcript (status, headers, body
// pieces with delays, sent with Content-Length, chunked or close-delimited),
// with the fault modes model clients must survive. Transcripts live as JSON
// files in tests/peers/transcripts or are built by a test.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::test {

// Plays scripted HTTP answers to a client under test and keeps what the client sent. A test builds
// Transcripts or loads them from JSON and queues them on a ModelPeer, whose own thread accepts
// connections and runs one coroutine for each. That coroutine reads a request, records it, picks
// an answer by user text, then preamble, then the general script, and writes the head and body
// pieces with the transcript's delays and faults. The test's threads and the peer's thread meet in
// the queues and records, which one mutex guards. Scripts should be in place before the client
// connects, since a request with no answer just has its connection closed.
struct Transcript {
    enum class Framing { Length, Chunked, Close };
    struct Piece {
        std::string data;
        int delay_ms = 0;
    };

    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Framing framing = Framing::Chunked;
    std::vector<Piece> pieces;

    // Faults.
    std::optional<std::size_t> cut_after;  // body bytes, then the connection ends
    bool cut_with_rst = false;             // ... with a reset instead of a FIN
    bool one_byte_writes = false;          // every body byte in its own write
    int drip_ms = 0;                       // pause between writes
    std::optional<Piece> endless;          // repeated until the client goes away
    bool stamp = false;                    // "{ts}" in a piece becomes the steady clock (ns) at its write
    bool drop_before_head = false;         // the request is read, then the connection is reset

    std::string body() const {
        std::string out;
        for (const auto& p : pieces) out += p.data;
        return out;
    }
    // Becomes the Content-Length under Length framing. It counts the pieces as scripted: cut_after
    // does not lower it, so pieces of 3 and 2 bytes with cut_after 3 announce 5 and deliver 3,
    // which the client sees as a truncated body. The endless piece is not counted.
    std::size_t body_size() const {
        std::size_t n = 0;
        for (const auto& p : pieces) n += p.data.size();
        return n;
    }

    // {"status", "headers": [[k, v]], "framing": "length|chunked|close",
    //  "pieces": [{"data", "delay_ms"}] or "body", "cut_after", "cut_with_rst",
    //  "one_byte_writes", "drip_ms", "endless": {"data", "delay_ms"}}
    static Transcript from_json(const nlohmann::json& j) {
        Transcript t;
        t.status = j.value("status", 200);
        for (const auto& h : j.value("headers", nlohmann::json::array())) t.headers.emplace_back(h[0], h[1]);
        const std::string f = j.value("framing", "chunked");
        // Any other word, a misspelt one included, falls back to chunked.
        t.framing = f == "length" ? Framing::Length : f == "close" ? Framing::Close : Framing::Chunked;
        // With both "body" and "pieces" present, the body goes first and the pieces follow it.
        if (j.contains("body")) t.pieces.push_back({j["body"].get<std::string>(), 0});
        for (const auto& p : j.value("pieces", nlohmann::json::array())) {
            t.pieces.push_back({p.value("data", ""), p.value("delay_ms", 0)});
        }
        if (j.contains("cut_after")) t.cut_after = j["cut_after"].get<std::size_t>();
        t.cut_with_rst = j.value("cut_with_rst", false);
        t.one_byte_writes = j.value("one_byte_writes", false);
        t.drip_ms = j.value("drip_ms", 0);
        if (j.contains("endless")) t.endless = Piece{j["endless"].value("data", ""), j["endless"].value("delay_ms", 0)};
        // stamp and drop_before_head are not read from the JSON; a test sets them on the returned
        // object.
        return t;
    }
    static std::filesystem::path dir() {
        return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests" / "peers" / "transcripts";
    }
    static Transcript load(const std::string& name) {
        std::ifstream in(dir() / name, std::ios::binary);
        // A missing file reads as empty input, so the parse throws here instead of yielding a
        // blank transcript.
        return from_json(nlohmann::json::parse(in));
    }
};

class ModelPeer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // When the request was read whole, and when its answer's last byte was written.
        std::chrono::steady_clock::time_point received{}, answered{};

        // Names compare without regard to case, as HTTP requires, so "content-length" finds
        // "Content-Length". The first match wins when a header is repeated.
        std::optional<std::string> header(std::string_view name) const {
            for (const auto& [k, v] : headers) {
                if (k.size() == name.size() &&
                    std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
                    return v;
                }
            }
            return std::nullopt;
        }
    };

    // The acceptor is bound and listening before the thread starts, so port() and url() are valid
    // as soon as the constructor returns and an early connect waits in the backlog. The accept
    // loop is spawned before run(), which would return at once if it had no work.
    ModelPeer() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ModelPeer() {
        // Stopping does not wait for open answers: coroutines suspended in a pause or an endless
        // body are dropped where they stand, so the join does not depend on the client. Their
        // frames are destroyed with io_.
        io_.stop();
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

    // Writes leave at once (no coalescing wait on a kept-alive connection).
    void set_no_delay(bool on) { no_delay_ = on; }

    // Only requests for `target` get the scripted answers; any other path is
    // answered 404 with a plain-text body, as a server without it does.
    void serve_only(std::string target) {
        std::lock_guard lk(mu_);
        only_ = std::move(target);
    }

    // Answers in order; the last one answers every later request.
    void script(std::vector<Transcript> answers) {
        std::lock_guard lk(mu_);
        answers_.clear();
        // Answers are held by shared_ptr to const, so a new script can replace the queue while a
        // connection is still writing an old answer.
        for (auto& a : answers) answers_.push_back(std::make_shared<const Transcript>(std::move(a)));
    }
    // Requests whose system message (the agent's preamble) contains `key`
    // get these answers in order, the last one repeated; others the script.
    void script_for(std::string key, std::vector<Transcript> answers) {
        std::lock_guard lk(mu_);
        auto& queue = keyed_[std::move(key)];
        // An empty `answers` leaves the key with an empty queue, which next_answer skips, so such
        // requests fall through to the general script.
        queue.clear();
        for (auto& a : answers) queue.push_back(std::make_shared<const Transcript>(std::move(a)));
    }
    // Requests with a user message whose text contains `key` get these
    // answers in order, the last one repeated; they come before the preamble
    // routes, so nested runs of one agent follow scripts of their own.
    void script_for_user(std::string key, std::vector<Transcript> answers) {
        std::lock_guard lk(mu_);
        auto& queue = user_keyed_[std::move(key)];
        queue.clear();
        for (auto& a : answers) queue.push_back(std::make_shared<const Transcript>(std::move(a)));
    }
    // The texts of the user messages of a chat-completions request body.
    static std::string user_text_of(const std::string& body) {
        auto j = nlohmann::json::parse(body, nullptr, false);
        std::string out;
        if (!j.is_object() || !j.contains("messages") || !j["messages"].is_array()) return out;
        for (const auto& m : j["messages"]) {
            if (!m.is_object() || m.value("role", "") != "user" || !m.contains("content")) continue;
            // Content given as a list of parts is matched in its JSON text, where quotes and line
            // breaks are escaped; a key holding such characters matches only plain string content.
            out += m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
            out += '\n';
        }
        return out;
    }
    // The recorded requests with a user message containing `key`.
    std::vector<Request> requests_for_user(const std::string& key) const {
        std::vector<Request> out;
        // Works on a copy of the records, so the bodies are parsed without holding the mutex and
        // the peer can go on answering.
        for (auto& r : requests()) {
            if (user_text_of(r.body).find(key) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    // The system message of a chat-completions request body; empty without one.
    // Read up to the first message only: a main agent's body carries every
    // tool's schema after it, and parsing those would hold back each answer.
    static std::string preamble_of(const std::string& body) {
        FirstMessage head;
        // The result is ignored because stopping early also reports false; `done` tells a first
        // message read whole from a body that was malformed or had none.
        nlohmann::json::sax_parse(body, &head, nlohmann::json::input_format_t::json, false);
        if (!head.done || head.role != "system" || !head.content) return {};
        return head.content->is_string() ? head.content->get<std::string>() : head.content->dump();
    }
    // The recorded requests whose preamble contains `key`.
    std::vector<Request> requests_for(const std::string& key) const {
        std::vector<Request> out;
        for (auto& r : requests()) {
            if (preamble_of(r.body).find(key) != std::string::npos) out.push_back(r);
        }
        return out;
    }
    std::vector<Request> requests() const {
        // Returned by copy: the peer's thread may append and reallocate the vector as soon as the
        // lock is released.
        std::lock_guard lk(mu_);
        return requests_;
    }
    // How many requests arrived, without copying them (a benchmark polls it).
    std::size_t request_count() const {
        std::lock_guard lk(mu_);
        return requests_.size();
    }
    // Bytes of body written so far (all connections).
    std::size_t body_bytes_written() const {
        // Counts body bytes alone: heads, chunk sizes and the 404 text are left out.
        std::lock_guard lk(mu_);
        return written_;
    }

private:
    using tcp = boost::asio::ip::tcp;
    template <class T>
    using awaitable = boost::asio::awaitable<T>;

    // Keeps "role" and "content" of messages[0], then stops the parse.
    struct FirstMessage : nlohmann::json_sax<nlohmann::json> {
        // Number of containers open. For {"messages":[{"role":"system"}]} the outer object makes
        // it 1, the array 2 and the first message 3, so a key read at depth 3 inside that message
        // is one of its own members.
        int depth = 0;
        bool in_messages = false, in_first = false, done = false;
        std::string last_key, role;
        std::optional<nlohmann::json> content;
        std::vector<nlohmann::json*> open;  // the content's containers being filled

        bool in_content() const { return in_first && depth == 3 && last_key == "content"; }
        // Stores a value in the innermost open container, or as the content itself when none is
        // open, and returns where it now lives. The pointers in `open` stay valid because only the
        // innermost container grows; its parents get no new element until it is closed and popped.
        nlohmann::json* add(nlohmann::json v) {
            if (open.empty()) return &content.emplace(std::move(v));
            nlohmann::json& into = *open.back();
            if (into.is_object()) return &(into[last_key] = std::move(v));
            into.push_back(std::move(v));
            return &into.back();
        }
        bool value(nlohmann::json v) {
            // Values outside the content and the role are passed over without being stored, which
            // keeps the scan cheap.
            if (!open.empty() || in_content()) add(std::move(v));
            else if (in_first && depth == 3 && last_key == "role" && v.is_string()) role = v.get<std::string>();
            return true;
        }
        bool start(nlohmann::json v) {
            const bool array = v.is_array();
            // Must come before ++depth: in_content() looks for depth 3, the level of the message
            // holding the content, and the content's own array or object would already count as 4.
            if (!open.empty() || in_content()) open.push_back(add(std::move(v)));
            ++depth;
            if (in_messages && depth == 3 && !array) in_first = true;
            // The depth test accepts only a top-level "messages"; the same key deeper in the body
            // is ignored.
            if (depth == 2 && last_key == "messages" && array) in_messages = true;
            return true;
        }
        bool end() {
            if (!open.empty()) open.pop_back();
            // Depth is still that of the container being closed, so 3 means the first message
            // itself has ended. Returning false makes the parser stop there, before the rest of
            // the body.
            if (in_first && depth == 3) {
                done = true;
                return false;
            }
            // Reached when the array closes without a first message. Without the reset,
            // "messages":[] followed by "tools":[{...}] would have the first tool taken for a
            // message.
            if (in_messages && depth == 2) in_messages = false;
            --depth;
            return true;
        }
        bool null() override { return value(nullptr); }
        bool boolean(bool b) override { return value(b); }
        bool number_integer(number_integer_t n) override { return value(n); }
        bool number_unsigned(number_unsigned_t n) override { return value(n); }
        bool number_float(number_float_t n, const string_t&) override { return value(n); }
        bool string(string_t& s) override { return value(s); }
        bool binary(binary_t& b) override { return value(nlohmann::json::binary(b)); }
        bool start_object(std::size_t) override { return start(nlohmann::json::object()); }
        bool end_object() override { return end(); }
        bool start_array(std::size_t) override { return start(nlohmann::json::array()); }
        bool end_array() override { return end(); }
        bool key(string_t& k) override {
            last_key = k;
            return true;
        }
        // Returning false ends the parse quietly, so a malformed body yields an empty preamble and
        // no exception.
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
    };

    awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            // An accept error ends the loop for good; connections already open are served on.
            if (ec) co_return;
            // Read once for each connection, so set_no_delay affects only those accepted after the
            // call.
            if (no_delay_) sock.set_option(tcp::no_delay(true), ec);
            // Each connection runs as its own coroutine, so a pause or an endless answer on one
            // does not hold up the others.
            boost::asio::co_spawn(io_, serve(std::move(sock)), boost::asio::detached);
        }
    }

    // Shared, not copied: a benchmark's transcript may be tens of MiB.
    std::shared_ptr<const Transcript> next_answer(const Request& req) {
        std::lock_guard lk(mu_);
        // Checked first so that bodies are not parsed at all when no test has registered a user
        // key.
        if (!user_keyed_.empty()) {
            const std::string users = user_text_of(req.body);
            // The map is walked in key order, so when several keys occur in one request the
            // smallest one wins, whatever the order of registration.
            for (auto& [key, queue] : user_keyed_) {
                if (queue.empty() || users.find(key) == std::string::npos) continue;
                std::shared_ptr<const Transcript> t = queue.front();
                // The last answer is never popped: a queue of A, B serves A, B, B, B and so on.
                if (queue.size() > 1) queue.pop_front();
                return t;
            }
        }
        if (!keyed_.empty()) {
            const std::string preamble = preamble_of(req.body);
            for (auto& [key, queue] : keyed_) {
                if (queue.empty() || preamble.find(key) == std::string::npos) continue;
                std::shared_ptr<const Transcript> t = queue.front();
                if (queue.size() > 1) queue.pop_front();
                return t;
            }
        }
        // With no script at all the caller gets null and closes the connection without a byte of
        // answer.
        if (answers_.empty()) return nullptr;
        std::shared_ptr<const Transcript> t = answers_.front();
        if (answers_.size() > 1) answers_.pop_front();
        return t;
    }

    awaitable<bool> read_request(tcp::socket& sock, std::string& buf, Request& req) {
        using boost::asio::use_awaitable;
        std::size_t end;
        // `buf` may already hold the start of this request, or all of it, left over from the read
        // that completed the one before.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            char tmp[4096];
            auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(tmp), boost::asio::as_tuple(use_awaitable));
            if (ec) co_return false;
            buf.append(tmp, n);
        }
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        req.method = first.substr(0, first.find(' '));
        // The target lies between the first and the last space: in "POST /v1/chat HTTP/1.1" these
        // are at 4 and 13, giving 13 - 4 - 1 = 8 characters from position 5.
        req.target = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
        std::size_t length = 0;
        // line_end sits on the line break before the next header; it is npos from the start when
        // the request line stands alone, and becomes npos after the last header.
        while (line_end != std::string::npos) {
            std::size_t next = head.find("\r\n", line_end + 2);
            std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
            line_end = next;
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            // For a value of nothing but spaces the search gives npos, and the erase then empties
            // it.
            value.erase(0, value.find_first_not_of(' '));
            req.headers.emplace_back(line.substr(0, colon), value);
        }
        // The body is measured by Content-Length alone; without that header length stays 0 and the
        // body is empty.
        if (auto cl = req.header("content-length")) length = std::stoul(*cl);
        while (buf.size() < length) {
            char tmp[4096];
            auto [ec, n] = co_await sock.async_read_some(boost::asio::buffer(tmp), boost::asio::as_tuple(use_awaitable));
            if (ec) co_return false;
            buf.append(tmp, n);
        }
        req.body = buf.substr(0, length);
        // Only this request's bytes are removed; those of a following request stay for the next
        // call.
        buf.erase(0, length);
        co_return true;
    }

    // `data` is only a view, so the caller's bytes must outlive the co_await. False means the
    // connection failed.
    awaitable<bool> write(tcp::socket& sock, std::string_view data) {
        auto [ec, n] = co_await boost::asio::async_write(sock, boost::asio::buffer(data),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    awaitable<void> pause(int ms) {
        // No timer for zero, so pieces without a delay follow one another directly.
        if (ms <= 0) co_return;
        boost::asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
        co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    // One piece of body, framed, with the transcript's faults. False ends the connection.
    awaitable<bool> body_piece(tcp::socket& sock, const Transcript& t, std::string_view data, std::size_t& sent) {
        // An empty piece must not reach the chunked branch: a chunk of size 0 marks the end of the
        // body, and the client would take the answer as complete.
        if (data.empty()) co_return true;
        std::string stamped;
        if (t.stamp) {
            // The transcript is const and may be answering other requests, so the time goes into a
            // copy. It is taken once, after the piece's delay, and every "{ts}" in the piece gets
            // the same value.
            stamped = data;
            const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
            for (auto at = stamped.find("{ts}"); at != std::string::npos; at = stamped.find("{ts}")) {
                stamped.replace(at, 4, std::to_string(now));
            }
            data = stamped;
        }
        std::vector<std::string_view> writes;
        if (t.one_byte_writes) {
            for (std::size_t i = 0; i < data.size(); ++i) writes.push_back(data.substr(i, 1));
        } else {
            writes.push_back(data);
        }
        for (auto w : writes) {
            if (t.cut_after) {
                // Matters for cut_after 0, where the head goes out and the body never starts; the
                // clipping below would otherwise leave an empty write.
                if (sent >= *t.cut_after) co_return false;
                // Clips the write to the bytes still allowed: with cut_after 5 and 3 sent, "abcd"
                // becomes "ab". Since every write is clipped, `sent` never passes the limit and
                // the unsigned subtraction cannot wrap.
                w = w.substr(0, *t.cut_after - sent);
            }
            if (t.framing == Transcript::Framing::Chunked) {
                char size[32];
                // The chunk size is hexadecimal and counts the data alone: 26 bytes give "1a".
                // Under one_byte_writes each byte becomes a whole chunk of its own.
                const int n = std::snprintf(size, sizeof size, "%zx\r\n", w.size());
                // Size, data and line break are handed over as one gathered write without copying
                // the data, which may be large.
                const std::array<boost::asio::const_buffer, 3> framed{boost::asio::buffer(size, static_cast<std::size_t>(n)),
                                                                     boost::asio::buffer(w), boost::asio::buffer("\r\n", 2)};
                auto [ec, written] =
                    co_await boost::asio::async_write(sock, framed, boost::asio::as_tuple(boost::asio::use_awaitable));
                if (ec) co_return false;
            } else if (!co_await write(sock, w)) {
                co_return false;
            }
            sent += w.size();
            {
                // The lock ends with this block, before the pause below. Held across a suspension,
                // it would block the peer's only thread when another coroutine wanted it.
                std::lock_guard lk(mu_);
                written_ += w.size();
            }
            // Reaching the limit counts as a cut even when it equals the full body, so a chunked
            // answer then ends without its closing chunk.
            if (t.cut_after && sent >= *t.cut_after) co_return false;
            co_await pause(t.drip_ms);
        }
        co_return true;
    }

    void cut(tcp::socket& sock, bool rst) {
        boost::system::error_code ec;
        // Lingering for zero seconds makes close() send a reset and discard unsent data; the other
        // branch sends what is queued and then a FIN.
        if (rst) sock.set_option(boost::asio::socket_base::linger(true, 0), ec);
        else sock.shutdown(tcp::socket::shutdown_send, ec);
        sock.close(ec);
    }

    awaitable<void> serve(tcp::socket sock) {
        std::string buf;
        for (;;) {
            Request req;
            if (!co_await read_request(sock, buf, req)) co_return;
            bool served = true;
            std::size_t index = 0;
            req.received = std::chrono::steady_clock::now();
            {
                std::lock_guard lk(mu_);
                // An index, not a reference, is kept across the awaits below: other connections
                // append to requests_ and may move its elements, but nothing is removed, so the
                // position holds.
                index = requests_.size();
                requests_.push_back(req);
                // Recorded before this test, so a request for another path still shows up in
                // requests(), yet it uses up no scripted answer.
                served = !only_ || req.target == *only_;
            }
            if (!served) {
                if (!co_await write(sock, "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 18\r\n\r\n"
                                          "404 page not found")) {
                    co_return;
                }
                continue;
            }
            const std::shared_ptr<const Transcript> answer = next_answer(req);
            if (!answer) co_return;
            // `answer` keeps the transcript alive for this reference, even if the queue is
            // replaced during the write.
            const Transcript& t = *answer;
            if (t.drop_before_head) {
                cut(sock, true);
                co_return;
            }
            std::string head = "HTTP/1.1 " + std::to_string(t.status) + " Scripted\r\n";
            for (const auto& [k, v] : t.headers) head += k + ": " + v + "\r\n";
            // The framing header is added after the scripted ones, so a transcript that lists its
            // own Content-Length or Transfer-Encoding would send it twice.
            switch (t.framing) {
                case Transcript::Framing::Length: head += "Content-Length: " + std::to_string(t.body_size()) + "\r\n"; break;
                case Transcript::Framing::Chunked: head += "Transfer-Encoding: chunked\r\n"; break;
                case Transcript::Framing::Close: head += "Connection: close\r\n"; break;
            }
            head += "\r\n";
            if (!co_await write(sock, head)) co_return;
            std::size_t sent = 0;
            bool alive = true;
            for (const auto& p : t.pieces) {
                // The delay comes before its piece, so one on the first piece separates the head
                // from the body.
                co_await pause(p.delay_ms);
                if (!(alive = co_await body_piece(sock, t, p.data, sent))) break;
            }
            // Ends only when a write fails or cut_after is reached; the client's leaving is
            // noticed through the failed write.
            while (alive && t.endless) {
                co_await pause(t.endless->delay_ms);
                alive = co_await body_piece(sock, t, t.endless->data, sent);
            }
            if (!alive) {
                cut(sock, t.cut_with_rst);
                co_return;
            }
            if (t.framing == Transcript::Framing::Chunked && !co_await write(sock, "0\r\n\r\n")) co_return;
            {
                std::lock_guard lk(mu_);
                // Set only for answers completed as scripted; for a 404, a cut or a dropped
                // request it keeps its default value.
                requests_[index].answered = std::chrono::steady_clock::now();
            }
            // Here the end of the connection is what marks the end of the body. With the other
            // framings the loop goes back to wait for the next request on the same socket.
            if (t.framing == Transcript::Framing::Close) {
                cut(sock, false);
                co_return;
            }
        }
    }

    // Declared first so that it is destroyed last, after the acceptor that depends on it.
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Guards the queues, only_, requests_ and written_; no_delay_ is atomic and needs no lock.
    mutable std::mutex mu_;
    std::deque<std::shared_ptr<const Transcript>> answers_;
    std::map<std::string, std::deque<std::shared_ptr<const Transcript>>> keyed_;
    std::map<std::string, std::deque<std::shared_ptr<const Transcript>>> user_keyed_;
    std::optional<std::string> only_;
    std::vector<Request> requests_;
    std::size_t written_ = 0;
    std::atomic<bool> no_delay_{false};
};

}  // namespace velmora::test
