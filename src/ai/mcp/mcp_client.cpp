/*
 * Runs JSON-RPC sessions with MCP servers, over a child process's pipes or over HTTP. A request
 * enters its channel in the pending map under a new id and goes out through the session's wire;
 * the answer comes back through Core::dispatch, which finds the channel by id. Core is the shared
 * state: its mutex guards the map and the reason the session ended, while each transport has a
 * lock of its own. Background coroutines hold Core weakly, so they cannot keep a dropped session
 * alive. The handshake has to succeed before the wire is told the revision and starts watching.
 */
#include "ai/mcp/mcp_client.hpp"
#include "core/channel_put.hpp"
#include "core/race.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "ai/tools/install/tool_installer.hpp"
#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "kiln/core/http_client.hpp"
#include "kiln/core/http_error.hpp"
#include "kiln/core/sse.hpp"
#include "platform/module/shell/child_process.hpp"
#include "sandbox/sandbox.hpp"

namespace velmora::mcp {

namespace asio = boost::asio;
namespace kc = kiln_core;
using nlohmann::json;
using namespace velmora::race_ops;

namespace {

// The handshake accepts a server's answer only if it equals one of these texts exactly.
constexpr std::array kRevisions{"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// The longest line a stdio server may send.
constexpr std::size_t kMaxLine = std::size_t(64) << 20;

// Invalid UTF-8 is replaced where the default handler would throw. Without indentation the text
// has no raw line break, since breaks inside strings are escaped, and the stdio wire relies on
// that to send one message per line.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// What a waiting request receives: `value` counts when `ok` is set, otherwise `error` becomes the
// text of the exception McpClient::request throws.
struct Outcome {
    bool ok = false;
    json value;
    std::string error;
};
using ReplyChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

// Works with malformed errors too: code -32601 with the message "Method not found" gives "MCP
// error -32601: Method not found", while an error that is not an object gives "MCP error 0:
// unknown error".
std::string rpc_error_text(const json& error) {
    std::string message = "unknown error";
    long long code = 0;
    if (error.is_object()) {
        if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
        if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<long long>();
    }
    return "MCP error " + std::to_string(code) + ": " + message;
}

}  // namespace

// How messages leave this process.
struct Wire {
    virtual ~Wire() = default;
    // Queues one message; `id` names the request it carries, if any.
    virtual void send(std::string text, std::optional<std::int64_t> id) = 0;
    // Starts the end of the transport; never waits.
    virtual void close() = 0;
    // The HTTP wire repeats the revision in a header of later requests; a wire that has no use for
    // it keeps this empty body.
    virtual void negotiated(const std::string& revision) {}
    // After the handshake: follows the session so that its end is seen without a request.
    virtual void watch() {}
    // -1 stands for a wire without a child process.
    virtual int pid() const { return -1; }
};

// The state shared by a session, its client handles and its wire. `mu` guards the fields that
// change during the session; `wire` is set once, before anything can use it. Channels, callbacks
// and the wire are used with `mu` released, because they may lead back into Core.
struct Core {
    asio::any_io_executor ex;
    std::mutex mu;
    std::int64_t next_id = 0;
    // An entry means the request is still unanswered. Whoever takes the entry out, by an answer,
    // the session's end or cancellation, settles the request, so it cannot be answered twice.
    std::map<std::int64_t, std::shared_ptr<ReplyChannel>> pending;
    // The first reason the session ended; once set it is never cleared, and new requests throw it.
    std::optional<std::string> ended;
    json init_result;
    std::unique_ptr<Wire> wire;
    // Told once when the session ends by itself.
    std::function<void(const std::string&)> on_end;

    void deliver(std::int64_t id, Outcome outcome) {
        std::shared_ptr<ReplyChannel> ch;
        {
            std::lock_guard lock(mu);
            auto it = pending.find(id);
            // A late, repeated or unknown answer finds no entry and is dropped.
            if (it == pending.end()) return;
            ch = std::move(it->second);
            pending.erase(it);
        }
        channel_put(*ch, boost::system::error_code{}, std::move(outcome));
    }
    // Lets the HTTP exchange tell whether the messages it dispatched included the answer to its
    // own request.
    bool waiting(std::int64_t id) {
        std::lock_guard lock(mu);
        return pending.count(id) != 0;
    }
    // Every request still waiting fails with `why`, and so does every later one.
    void end(const std::string& why) {
        std::map<std::int64_t, std::shared_ptr<ReplyChannel>> left;
        std::function<void(const std::string&)> tell;
        {
            std::lock_guard lock(mu);
            // The first reason wins, and moving `on_end` out under the lock makes sure a second
            // call finds nothing to tell.
            if (!ended) {
                ended = why;
                tell = std::move(on_end);
            }
            // Taking the whole map at once lets the channels be filled after the lock is released.
            // A request that comes later sees `ended` and never enters the map.
            left.swap(pending);
        }
        for (auto& [id, ch] : left) channel_put(*ch, boost::system::error_code{}, Outcome{false, {}, why});
        if (tell) tell(why);
    }

    // Sorts one incoming message. An array is a batch, and its elements are handled one by one.
    void dispatch(const json& msg) {
        if (msg.is_array()) {
            for (const auto& m : msg) dispatch(m);
            return;
        }
        if (!msg.is_object()) return;
        auto id = msg.find("id");
        // Tested before the answer fields: a request from the server has an id of its own
        // numbering, which could equal the id of one of our pending requests.
        if (auto method = msg.find("method"); method != msg.end() && method->is_string()) {
            // A notification needs nothing; a request gets its answer.
            if (id == msg.end() || id->is_null()) return;
            // The id goes back exactly as it came, so text ids work as well as numbers.
            json reply{{"jsonrpc", "2.0"}, {"id", *id}};
            if (*method == "ping") {
                reply["result"] = json::object();
            } else {
                reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
            }
            wire->send(dump(reply), std::nullopt);
            return;
        }
        // Our own ids are integers, so an answer with any other kind of id cannot belong to a
        // pending request.
        if (id == msg.end() || !id->is_number_integer()) return;
        auto n = id->get<std::int64_t>();
        if (auto error = msg.find("error"); error != msg.end()) {
            deliver(n, Outcome{false, {}, rpc_error_text(*error)});
        } else if (auto result = msg.find("result"); result != msg.end()) {
            deliver(n, Outcome{true, *result, {}});
        }
    }
};

// The comparison is exact, so the empty text the handshake passes for a missing protocolVersion is
// refused as well.
bool supported_revision(std::string_view revision) {
    for (auto r : kRevisions)
        if (revision == r) return true;
    return false;
}

// Returns the name of the first header that cannot be sent, leaving its value out of the error
// text. An empty name is returned as an empty string, so callers must test the optional and not
// the text.
std::optional<std::string> invalid_header(const std::map<std::string, std::string>& headers) {
    auto token_char = [](unsigned char c) {
        return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    };
    for (const auto& [name, value] : headers) {
        bool ok = !name.empty();
        for (unsigned char c : name) ok = ok && c < 0x80 && token_char(c);
        // A line break in a value would end the header and begin another one. The length 3 is
        // given because the NUL would otherwise cut the set short.
        ok = ok && value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
        if (!ok) return name;
    }
    return std::nullopt;
}

// Finds a header that speaks about routing or the client's address, ignoring case, and returns it
// as it was spelled. "X-Forwarded-For" becomes "x-forwarded-for" and matches the prefix
// "x-forwarded-"; "Via" matches a whole name.
std::optional<std::string> routing_header(const std::map<std::string, std::string>& headers) {
    static constexpr std::string_view kNames[] = {"host", "forwarded", "via", "x-real-ip", "x-host",
                                                  "x-http-host-override", "x-original-url", "x-rewrite-url",
                                                  "true-client-ip", "client-ip"};
    static constexpr std::string_view kPrefixes[] = {"x-forwarded-", "x-original-"};
    for (const auto& [name, value] : headers) {
        std::string low(name);
        for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto n : kNames) {
            if (low == n) return name;
        }
        for (auto p : kPrefixes) {
            if (low.starts_with(p)) return name;
        }
    }
    return std::nullopt;
}

// ---- stdio ----

namespace {

// The last lines a server wrote to its standard error: what a server that
// exits at start says about why (a missing script, a bad argument).
class ErrorTail {
public:
    // Together the two limits bound the kept lines to 16 * 400 = 6400 bytes, however much a server
    // writes.
    static constexpr std::size_t kLines = 16;
    static constexpr std::size_t kLineBytes = 400;

    // Chunks may break a line anywhere, so the unfinished part waits in `partial_` for the next
    // call. Bytes beyond the limit are dropped until the line break: of a 500-byte line the first
    // 400 stay.
    void feed(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n') {
                keep();
            } else if (partial_.size() < kLineBytes) {
                partial_ += c;
            }
        }
    }
    // Keeps a last line that had no line break; to be called once the stream has ended.
    void finish() { keep(); }
    // The lines joined by " | ", blank ones left out; empty when there is none.
    std::string text() const {
        std::string out;
        for (const auto& l : lines_) {
            if (!out.empty()) out += " | ";
            out += l;
        }
        // Cutting a line at a byte count can split a character, so the text is made valid UTF-8
        // before it goes into an error message.
        return utf8_util::to_lossy(out);
    }

private:
    void keep() {
        // Empties `partial_` even when the line turns out blank, so the next line starts fresh.
        std::string line = std::exchange(partial_, {});
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) return;
        lines_.push_back(std::move(line));
        if (lines_.size() > kLines) lines_.pop_front();
    }

    std::deque<std::string> lines_;
    std::string partial_;
};

// Shared by the wire and the three loops, so it lives until the last of them is done. The loops
// run on the strand; `mu` guards the queue and the two flags below it, because send and close may
// come from other threads.
struct Pipes {
    explicit Pipes(asio::any_io_executor ex) : strand(asio::make_strand(ex)), in(strand), out(strand), err(strand) {}
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor in, out, err;
    std::mutex mu;
    std::deque<std::string> queue;
    // True from the moment a writer is started until it gives up. There is at most one, otherwise
    // the pieces of two messages could mix in the pipe.
    bool writing = false;
    bool closed = false;
    // Used on the strand only.
    ErrorTail tail;
    // Starts as true so that a child without an error pipe is not waited for; open_stdio clears it
    // before it starts err_loop.
    bool err_done = true;
    // Points at a timer inside read_loop's frame, so it is set only while that loop waits on it.
    asio::steady_timer* err_wait = nullptr;
};

// A write to the child's input; a child that is gone gives EPIPE, not the
// signal that would end this process.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // SIGPIPE from a write goes to the writing thread, so blocking it in this thread is enough and
    // leaves the process's signal handling alone.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t before;
    // Remembers whether a SIGPIPE was already waiting; that one came from elsewhere and must not
    // be swallowed below.
    sigpending(&before);
    ssize_t n = ::write(fd, data, size);
    int e = errno;
    if (n < 0 && e == EPIPE && !sigismember(&before, SIGPIPE)) {
        timespec zero{};
        // Takes the signal our write raised off the pending set; the zero timeout keeps this from
        // waiting. Left there, it would strike as soon as the old mask returns.
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls may change errno, and the callers decide by it what to do next.
    errno = e;
    return n;
}

// Sends queued messages one after another until the queue is empty, then ends; send starts a new
// loop when needed.
asio::awaitable<void> write_loop(std::shared_ptr<Pipes> p) {
    for (;;) {
        std::string next;
        {
            std::lock_guard lock(p->mu);
            if (p->queue.empty() || p->closed) {
                // Cleared under the same lock as the check for an empty queue. A concurrent send
                // therefore either has its message seen here or finds `writing` false and starts a
                // writer, so no message is stranded.
                p->writing = false;
                co_return;
            }
            next = std::move(p->queue.front());
            p->queue.pop_front();
        }
        std::size_t at = 0;
        while (at < next.size()) {
            // The close posted to the strand can run while this loop waits for room, so the
            // descriptor is checked before each write.
            if (!p->in.is_open()) co_return;
            ssize_t n = write_no_sigpipe(p->in.native_handle(), next.data() + at, next.size() - at);
            if (n >= 0) {
                // A pipe may take only part of a message; the next round goes on from the first
                // byte not yet written.
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // The child stopped reading; its output's end tells the requests.
                std::lock_guard lock(p->mu);
                p->queue.clear();
                p->writing = false;
                co_return;
            }
            boost::system::error_code ec;
            co_await p->in.async_wait(asio::posix::stream_descriptor::wait_write,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                std::lock_guard lock(p->mu);
                p->writing = false;
                co_return;
            }
        }
    }
}

// Reads the server's output line by line until it ends, then ends the session with a reason. The
// weak reference lets a dropped session go while this loop still waits for input.
asio::awaitable<void> read_loop(std::weak_ptr<Core> weak, std::shared_ptr<Pipes> p) {
    std::string buf;
    for (;;) {
        boost::system::error_code ec;
        // The buffer's limit is the line limit: a longer line makes the read fail, which ends the
        // session like a closed pipe.
        auto n = co_await asio::async_read_until(p->out, asio::dynamic_buffer(buf, kMaxLine), '\n',
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // `n` counts the line break but not the bytes read past it. For "{}" followed by CR LF, n
        // is 4, this view is three bytes long and the next line removes the CR.
        std::string_view line(buf.data(), n - 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
            auto msg = json::parse(line, nullptr, false);
            if (msg.is_discarded()) {
                spdlog::warn("[mcp] skipped a line from an MCP server that is not JSON ({} bytes)", line.size());
            } else if (auto core = weak.lock()) {
                core->dispatch(msg);
            } else {
                break;
            }
        }
        // Removes just this line; the beginning of the next message may already be in the buffer.
        buf.erase(0, n);
    }
    // The server's last words on its standard error come with the reason;
    // a child of it that keeps the pipe open is not waited for long.
    if (!p->err_done) {
        asio::steady_timer wait(p->strand, std::chrono::milliseconds(500));
        // err_loop cancels this timer when it reaches the end of the error pipe, so the 500 ms
        // pass in full only if the pipe stays open. Both loops run on the strand, so the end
        // cannot slip in between the check of `err_done` and the wait.
        p->err_wait = &wait;
        boost::system::error_code ec;
        co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        p->err_wait = nullptr;
    }
    std::string why = "MCP server closed the connection";
    if (auto tail = p->tail.text(); !tail.empty()) why += "; its standard error ended with: " + tail;
    if (auto core = weak.lock()) core->end(why);
}

// Reads the error pipe for as long as it is open, which also keeps it from filling up and blocking
// the child.
asio::awaitable<void> err_loop(std::shared_ptr<Pipes> p, int pid) {
    std::array<char, 4096> buf;
    for (;;) {
        boost::system::error_code ec;
        auto n = co_await p->err.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            const std::string_view got(buf.data(), n);
            spdlog::debug("[mcp] stdio server pid={} stderr: {}", pid, utf8_util::to_lossy(got));
            p->tail.feed(got);
        }
        if (ec) break;
    }
    // The last line must be stored before read_loop is woken, since that loop reads the tail right
    // afterwards.
    p->tail.finish();
    p->err_done = true;
    if (p->err_wait) p->err_wait->cancel();
}

// Carries messages as lines over the child's pipes. It owns no loop: they share Pipes and end once
// close has shut the descriptors.
class StdioWire : public Wire {
public:
    StdioWire(std::shared_ptr<Pipes> pipes, std::shared_ptr<ChildProcess> child)
        : pipes_(std::move(pipes)), child_(std::move(child)) {}
    ~StdioWire() override { close(); }

    // The id is not needed here: a failed write is not reported per request, as the end of the
    // child's output fails all pending ones.
    void send(std::string text, std::optional<std::int64_t>) override {
        text += '\n';
        {
            std::lock_guard lock(pipes_->mu);
            if (pipes_->closed) return;
            // Nothing queued: written here at once (the pipe takes a message whole as a rule),
            // instead of waking the writer on another thread for each request. The descriptor
            // stays open while `closed` is false under the lock.
            if (!pipes_->writing && pipes_->queue.empty()) {
                ssize_t n = write_no_sigpipe(pipes_->in.native_handle(), text.data(), text.size());
                if (n == static_cast<ssize_t>(text.size())) return;
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    // The child stopped reading; its output's end tells the requests.
                    return;
                }
                // Only the rest is queued: if the pipe took 300 of 1000 bytes, 700 remain. The
                // queue was empty under this lock, so the rest goes out before any later message.
                if (n > 0) text.erase(0, static_cast<std::size_t>(n));
            }
            pipes_->queue.push_back(std::move(text));
            if (pipes_->writing) return;
            // Set under the lock, before the writer exists, so that a second send arriving now
            // does not start another one.
            pipes_->writing = true;
        }
        asio::co_spawn(pipes_->strand, write_loop(pipes_), asio::detached);
    }

    // Runs its steps once, though both the session's destructor and this wire's destructor call
    // it.
    void close() override {
        {
            std::lock_guard lock(pipes_->mu);
            if (pipes_->closed) return;
            pipes_->closed = true;
            pipes_->queue.clear();
        }
        // The loops use the descriptors on the strand, so they are closed there too; this also
        // wakes a loop waiting on them. The handler holds Pipes itself, because the wire may be
        // gone when it runs.
        asio::post(pipes_->strand, [p = pipes_] {
            boost::system::error_code ec;
            p->in.close(ec);
            p->out.close(ec);
            p->err.close(ec);
        });
        child_->terminate_group();
        // The wait runs on the blocking pool: whoever drops a session holds no lock across it.
        runtime::post_blocking([child = child_] {
            // The child's group has two seconds to leave after the terminate call before it is
            // killed. The reap then collects the exit status, so no zombie stays behind.
            if (!child->wait_exit_blocking_for(std::chrono::seconds(2))) child->kill_group();
            try {
                child->reap();
            } catch (const std::exception&) {
            }
        });
    }

    int pid() const override { return child_->pid(); }

private:
    std::shared_ptr<Pipes> pipes_;
    std::shared_ptr<ChildProcess> child_;
};

// ---- streamable HTTP ----

using Stop = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Shared by the HTTP wire and its coroutines, and able to outlive the wire. `mu` guards the
// session id, the revision, `closed` and `live`; the other fields are set before the first
// message.
struct HttpState {
    std::string url;
    kc::HeaderMap headers;  // the row's, sent with every request
    std::weak_ptr<Core> core;
    asio::any_io_executor ex;
    std::shared_ptr<kc::HttpClient> http = kc::HttpClient::shared();
    std::mutex mu;
    std::optional<std::string> session_id;
    std::optional<std::string> revision;
    bool closed = false;
    // One wake-up channel for each piece of work in flight, so that close can interrupt them all.
    std::set<std::shared_ptr<Stop>> live;

    // Built anew for each message, so what was learnt meanwhile goes along: the first request has
    // neither a session id nor a revision, and later ones carry whichever are known.
    kc::HttpRequest request(std::string method, std::string body) {
        kc::HttpRequest req;
        req.method = std::move(method);
        req.url = url;
        req.headers = headers;
        req.body = std::move(body);
        std::lock_guard lock(mu);
        if (session_id) req.headers.set("Mcp-Session-Id", *session_id);
        if (revision) req.headers.set("MCP-Protocol-Version", *revision);
        return req;
    }
};

// Parameters such as a charset stay in the text, so callers compare only its beginning. A missing
// header gives an empty text, which matches no known type.
std::string lowered_type(const kc::HeaderMap& headers) {
    std::string type(headers.get("content-type").value_or(""));
    for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

// Tells a 404 that means a forgotten session from one for an address that never had a session.
bool req_had_session(const std::shared_ptr<HttpState>& s) {
    std::lock_guard lock(s->mu);
    return s->session_id.has_value();
}

// Throws on text that is not JSON. For a POST this fails the request; the listening stream skips
// the message and reads on.
void dispatch_text(const std::shared_ptr<HttpState>& s, std::string_view text) {
    auto msg = json::parse(text, nullptr, false);
    if (msg.is_discarded()) throw Error("MCP server answer is not JSON");
    if (auto core = s->core.lock()) core->dispatch(msg);
}

// Sends one message and dispatches whatever comes back. A failure leaves as an exception, which
// post turns into the request's error.
asio::awaitable<void> exchange(std::shared_ptr<HttpState> s, kc::HttpRequest req, std::optional<std::int64_t> id) {
    auto resp = co_await s->http->send_streaming(std::move(req));
    if (auto sid = resp.headers.get("mcp-session-id")) {
        std::lock_guard lock(s->mu);
        s->session_id = std::string(*sid);
    }
    const std::string type = lowered_type(resp.headers);
    // True when nobody waits any more: the message was a notification, the session is gone, or the
    // request was answered or given up.
    auto answered = [&] {
        auto core = s->core.lock();
        return !id || !core || !core->waiting(*id);
    };
    if (type.starts_with("text/event-stream")) {
        kc::SseParser parser;
        std::vector<kc::SseEvent> events;
        while (auto chunk = co_await resp.body.next()) {
            events.clear();
            if (!parser.feed(*chunk, events)) throw Error("MCP server event line is too long");
            for (const auto& e : events)
                if (e.event == "message" && !e.data.empty()) dispatch_text(s, e.data);
            // The stream may carry other messages before the answer, and the server may hold it
            // open afterwards, so reading stops at the answer and not at the stream's end.
            if (answered()) co_return;
        }
    } else if (type.starts_with("application/json")) {
        auto body = co_await resp.body.read_all();
        // An empty body is fine, as for a notification that was merely accepted.
        if (body.find_first_not_of(" \t\r\n") != std::string::npos) dispatch_text(s, body);
    }
    // Without this, a request whose reply held no matching answer, or had another content type,
    // would wait until the session ends.
    if (!answered()) throw Error("MCP server answered without a response");
}

// `work` raced against the wire's close; none when the wire closed first.
template <class T>
asio::awaitable<std::optional<T>> until_closed(const std::shared_ptr<HttpState>& s, asio::awaitable<T> work) {
    auto stop = std::make_shared<Stop>(s->ex, 1);
    {
        // The check of `closed` and the entry into `live` share one lock: close either finds this
        // channel and wakes it, or has already set the flag seen here.
        std::lock_guard lock(s->mu);
        if (s->closed) co_return std::nullopt;
        s->live.insert(stop);
    }
    std::optional<T> out;
    try {
        // `||` waits for the first to succeed: `work` gives its failure as a value.
        auto done = co_await (std::move(work) || stop->async_receive(asio::use_awaitable));
        if (done.index() == 0) out = std::move(std::get<0>(done));
    } catch (const std::exception&) {
    }
    {
        std::lock_guard lock(s->mu);
        s->live.erase(stop);
    }
    co_return out;
}

// Sends one message and reports a failure to the request that waits for it. A notification has no
// id, so its failure goes no further.
asio::awaitable<void> post(std::shared_ptr<HttpState> s, std::string text, std::optional<std::int64_t> id) {
    auto req = s->request("POST", std::move(text));
    req.headers.set("Content-Type", "application/json");
    req.headers.set("Accept", "application/json, text/event-stream");
    // Everything comes in as a parameter, because a coroutine keeps its parameters in its frame
    // but would reach captures through the lambda object.
    auto guarded = [](std::shared_ptr<HttpState> s, kc::HttpRequest req,
                      std::optional<std::int64_t> id) -> asio::awaitable<std::optional<std::string>> {
        try {
            co_await exchange(s, std::move(req), id);
        } catch (const kc::http_client::Error& e) {
            // A session the server no longer knows has ended: every later request would fail alike.
            if (e.is_status() && e.status() == 404 && req_had_session(s)) {
                // Fails all pending requests, this one included. The deliver further down then
                // finds no entry and does nothing, so the caller sees this reason and not the bare
                // status.
                if (auto core = s->core.lock()) core->end("MCP server ended the session");
            }
            co_return detailed(e);
        } catch (const std::exception& e) {
            co_return detailed(e);
        }
        co_return std::nullopt;
    };
    auto outcome = co_await until_closed(s, guarded(s, std::move(req), id));
    // Three cases: no outer value means the wire closed first, an inner empty value means success,
    // and only an inner text is a failure to deliver.
    if (outcome && *outcome && id) {
        if (auto core = s->core.lock()) core->deliver(*id, Outcome{false, {}, **outcome});
    }
}

// How one stream of the server's own messages ended.
struct Listened {
    // Again opens a new stream after a pause, Unsupported stops watching but leaves the session
    // usable, and Ended ends the session with `why`.
    enum class How : std::uint8_t { Again, Unsupported, Ended } how = How::Again;
    std::string why;
};

// Opens one GET stream and dispatches its messages until it ends. A stream that merely ends gives
// Again; only a 404 or a broken connection counts as the session's end.
asio::awaitable<Listened> listen_once(std::shared_ptr<HttpState> s) {
    using How = Listened::How;
    auto req = s->request("GET", {});
    req.headers.set("Accept", "text/event-stream");
    try {
        auto resp = co_await s->http->send_streaming(std::move(req));
        if (!lowered_type(resp.headers).starts_with("text/event-stream")) co_return Listened{How::Unsupported, {}};
        kc::SseParser parser;
        std::vector<kc::SseEvent> events;
        while (auto chunk = co_await resp.body.next()) {
            events.clear();
            if (!parser.feed(*chunk, events)) co_return Listened{How::Again, {}};
            for (const auto& e : events) {
                if (e.event != "message" || e.data.empty()) continue;
                // Caught for each message, so that one bad message does not break off a working
                // stream.
                try {
                    dispatch_text(s, e.data);
                } catch (const std::exception&) {
                    // A message that is no JSON is no answer to anything.
                }
            }
        }
        co_return Listened{How::Again, {}};
    } catch (const kc::http_client::Error& e) {
        // Comes before the general status check, which would take the 404 for a server without
        // such a stream.
        if (e.is_status() && e.status() == 404) co_return Listened{How::Ended, "MCP server ended the session"};
        // 405 and the like: the server offers no such stream.
        if (e.is_status()) co_return Listened{How::Unsupported, {}};
        co_return Listened{How::Ended, "MCP server closed the connection: " + detailed(e)};
    } catch (const std::exception& e) {
        co_return Listened{How::Ended, "MCP server closed the connection: " + detailed(e)};
    }
}

// Keeps a stream of the server's messages open while the session lasts: a
// server that goes away breaks it, and a fresh one then fails at once.
asio::awaitable<void> watch_loop(std::shared_ptr<HttpState> s) {
    asio::steady_timer pause(s->ex);
    for (;;) {
        auto got = co_await until_closed(s, listen_once(s));
        if (!got || got->how == Listened::How::Unsupported) co_return;
        if (got->how == Listened::How::Ended) {
            if (auto core = s->core.lock()) core->end(got->why);
            co_return;
        }
        // Keeps a server that closes each stream at once from being asked in a tight loop: at most
        // four tries a second. If the wire closes during the pause, the next until_closed returns
        // none and the loop ends.
        pause.expires_after(std::chrono::milliseconds(250));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

class HttpWire : public Wire {
public:
    explicit HttpWire(std::shared_ptr<HttpState> s) : s_(std::move(s)) {}
    ~HttpWire() override { close(); }

    // Each message is a POST in a coroutine of its own, so the caller does not wait; the result
    // reaches the request through Core by its id.
    void send(std::string text, std::optional<std::int64_t> id) override {
        asio::co_spawn(s_->ex, post(s_, std::move(text), id), asio::detached);
    }

    void close() override {
        std::set<std::shared_ptr<Stop>> live;
        bool has_session;
        {
            std::lock_guard lock(s_->mu);
            if (s_->closed) return;
            s_->closed = true;
            // Taken out under the lock and woken after it, since the woken work needs the same
            // lock to remove itself from the set.
            live.swap(s_->live);
            has_session = s_->session_id.has_value();
        }
        for (auto& stop : live) channel_wake(*stop);
        if (!has_session) return;
        // Best effort: the server may keep the session until it times out.
        asio::co_spawn(
            s_->ex,
            [](std::shared_ptr<HttpState> s) -> asio::awaitable<void> {
                try {
                    // Sent directly and not through until_closed, which would refuse it now that
                    // `closed` is set. The coroutine holds the state as a parameter, because the
                    // wire may be destroyed before the answer comes.
                    co_await s->http->send(s->request("DELETE", {}));
                } catch (const std::exception&) {
                }
            }(s_),
            asio::detached);
    }

    void negotiated(const std::string& revision) override {
        std::lock_guard lock(s_->mu);
        s_->revision = revision;
    }

    void watch() override { asio::co_spawn(s_->ex, watch_loop(s_), asio::detached); }

private:
    std::shared_ptr<HttpState> s_;
};

}  // namespace

// ---- the session and its handles ----

std::unique_ptr<McpSession> McpSession::open_stdio(const ExecCommand& cmd, SandboxKind kind) {
    // Whoever saved the row, the server is a program the assistant starts: the data directory is hidden from it.
    const auto hide = ToolInstaller::hiding_sandbox(kind);
    auto child = std::make_shared<ChildProcess>(ChildProcess::spawn_stdio(cmd, &hide));
    auto core = std::make_shared<Core>();
    core->ex = runtime::io().get_executor();
    auto pipes = std::make_shared<Pipes>(core->ex);
    pipes->in.assign(child->take_stdin());
    // Writes go straight to the descriptor and wait for room on EAGAIN: a child that
    // stops reading must not block the thread that writes.
    pipes->in.non_blocking(true);
    pipes->out.assign(child->take_stdout());
    if (int err = child->take_stderr(); err >= 0) {
        pipes->err.assign(err);
        pipes->err_done = false;
        asio::co_spawn(pipes->strand, err_loop(pipes, child->pid()), asio::detached);
    }
    // Must be in place before read_loop starts: the first line from the server may be a request,
    // and dispatch answers it through the wire.
    core->wire = std::make_unique<StdioWire>(pipes, child);
    asio::co_spawn(pipes->strand, read_loop(core, pipes), asio::detached);
    return std::make_unique<McpSession>(core);
}

// Only checks the input and builds the state; nothing is sent until the handshake. Bad headers or
// another scheme throw before any session exists.
std::unique_ptr<McpSession> McpSession::open_http(std::string url, std::map<std::string, std::string> headers) {
    if (auto bad = invalid_header(headers)) throw Error("headers contains an invalid header name or value: " + *bad);
    if (auto own = routing_header(headers)) throw Error("headers contains a header the program sets itself: " + *own);
    std::string scheme = url.substr(0, url.find("://"));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Without "://" the scheme above is the whole text, so its presence is checked as well. Letter
    // case does not matter: "HTTPS" was lowered to "https".
    if (url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
        throw Error("url must use http or https");
    }
    auto core = std::make_shared<Core>();
    core->ex = runtime::io().get_executor();
    auto state = std::make_shared<HttpState>();
    state->url = std::move(url);
    for (auto& [name, value] : headers) state->headers.append(name, value);
    // Weak, because Core owns the wire and the wire owns this state; a strong reference would
    // close the circle and none would be freed.
    state->core = core;
    state->ex = core->ex;
    core->wire = std::make_unique<HttpWire>(state);
    return std::make_unique<McpSession>(core);
}

McpSession::McpSession(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// The order matters: first the callback is dropped, then pending requests fail and new ones are
// refused, and only then does the wire close. Client handles may keep Core alive after this, and
// they find the session ended.
McpSession::~McpSession() {
    {
        // Our own close is no news to the owner.
        std::lock_guard lock(core_->mu);
        core_->on_end = nullptr;
    }
    core_->end("MCP session is closed");
    core_->wire->close();
}

int McpSession::pid() const { return core_->wire->pid(); }

// Must finish before other requests are made. Any failure throws and leaves the session open, so
// the owner has to drop it.
asio::awaitable<void> McpSession::handshake(const ClientIdentity& identity) {
    json params{{"protocolVersion", identity.protocol_version},
                {"capabilities", json::object()},
                {"clientInfo", {{"name", identity.name}, {"version", identity.version}}}};
    auto result = co_await client().request("initialize", std::move(params));
    if (!result.is_object()) throw Error("initialize result is not an object");
    std::string revision;
    if (auto v = result.find("protocolVersion"); v != result.end() && v->is_string()) revision = v->get<std::string>();
    if (!supported_revision(revision)) throw Error("unsupported protocol version: " + revision);
    {
        std::lock_guard lock(core_->mu);
        core_->init_result = result;
    }
    // Told before the next message goes out, so that the notification below already carries the
    // revision on an HTTP wire.
    core_->wire->negotiated(revision);
    client().notify("notifications/initialized", nullptr);
    // Last, so that the listening request carries the session id and the revision.
    core_->wire->watch();
}

// If the session has already ended, the callback runs at once in the calling thread, so an early
// end is not missed. Either way it runs without the lock and may use the session.
void McpSession::on_end(std::function<void(const std::string&)> tell) {
    bool gone;
    std::string why;
    {
        std::lock_guard lock(core_->mu);
        gone = core_->ended.has_value();
        if (gone) {
            why = *core_->ended;
        } else {
            core_->on_end = std::move(tell);
        }
    }
    if (gone && tell) tell(why);
}

// Sends one request and waits for its answer; an error answer or the session's end is thrown as
// Error. The coroutine works through this handle's Core without a copy of its own, so the handle
// has to live until it finishes.
asio::awaitable<json> McpClient::request(std::string method, json params) const {
    if (!core_) throw Error("MCP session is closed");
    auto& c = *core_;
    // Room for one answer lets it be stored even if it arrives before the wait below begins.
    auto ch = std::make_shared<ReplyChannel>(c.ex, 1);
    std::int64_t id;
    {
        std::lock_guard lock(c.mu);
        if (c.ended) throw Error(*c.ended);
        id = ++c.next_id;
        // Entered before the message is sent, because a fast server may answer before send
        // returns.
        c.pending.emplace(id, ch);
    }
    // A request given up (cancelled) leaves no entry behind.
    struct Forget {
        Core& c;
        std::int64_t id;
        ~Forget() {
            std::lock_guard lock(c.mu);
            c.pending.erase(id);
        }
    } forget{c, id};
    json msg{{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}};
    // Null means no "params" field at all, whereas an empty object is sent as it is.
    if (!params.is_null()) msg["params"] = std::move(params);
    c.wire->send(dump(msg), id);
    Outcome out = co_await ch->async_receive(asio::use_awaitable);
    if (!out.ok) throw Error(out.error);
    co_return std::move(out.value);
}

// A notification has no answer that could carry an error, so on an ended session it is dropped
// silently.
void McpClient::notify(std::string method, json params) const {
    if (!core_) return;
    {
        std::lock_guard lock(core_->mu);
        if (core_->ended) return;
    }
    json msg{{"jsonrpc", "2.0"}, {"method", std::move(method)}};
    if (!params.is_null()) msg["params"] = std::move(params);
    core_->wire->send(dump(msg), std::nullopt);
}

// Follows the pages of a list until one has no text in "nextCursor", sending each cursor back
// unchanged. Pages of 2 and 3 items give 5, in the server's order. If a page fails, the exception
// discards those already read.
asio::awaitable<std::vector<json>> McpClient::list_all(std::string method, std::string key) const {
    std::vector<json> out;
    std::optional<std::string> cursor;
    for (;;) {
        json params = json::object();
        if (cursor) params["cursor"] = *cursor;
        auto page = co_await request(method, std::move(params));
        if (!page.is_object()) throw Error(method + " answer is not an object");
        auto items = page.find(key);
        if (items == page.end() || !items->is_array()) throw Error(method + " answer has no " + key + " list");
        for (auto& item : *items) out.push_back(std::move(item));
        auto next = page.find("nextCursor");
        if (next == page.end() || !next->is_string()) break;
        cursor = next->get<std::string>();
    }
    co_return out;
}

// Null arguments are left out of the request. The result comes back as it is, so a tool failure
// that the server describes inside the result does not throw.
asio::awaitable<json> McpClient::call_tool(std::string name, json arguments) const {
    json params{{"name", std::move(name)}};
    if (!arguments.is_null()) params["arguments"] = std::move(arguments);
    co_return co_await request("tools/call", std::move(params));
}

// Unlike call_tool, only a missing optional leaves the field out; a null inside it is sent as
// null.
asio::awaitable<json> McpClient::get_prompt(std::string name, std::optional<json> arguments) const {
    json params{{"name", std::move(name)}};
    if (arguments) params["arguments"] = std::move(*arguments);
    co_return co_await request("prompts/get", std::move(params));
}

// Turns a failure into a value, for callers that want to go on. An Asio coroutine starts only when
// awaited, so even errors from the request's first checks are caught here.
asio::awaitable<Answered> answered(asio::awaitable<json> request) {
    Answered out;
    try {
        out.result = co_await std::move(request);
    } catch (const std::exception& e) {
        out.error = detailed(e);
    }
    co_return out;
}

// A handle without a session counts as ended.
bool McpClient::ended() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mu);
    return core_->ended.has_value();
}

// Null until the handshake has stored the server's answer; the caller gets a copy made under the
// lock.
json McpClient::initialize_result() const {
    if (!core_) return nullptr;
    std::lock_guard lock(core_->mu);
    return core_->init_result;
}

}  // namespace velmora::mcp
