/*
 * Opens, runs and closes one Telnet terminal session at a time per client object. `open` waits for
 * a slot, connects, probes the server, publishes a session and starts a reader task; the reader
 * decodes bytes with the codec, lets the automatic login look at them, answers negotiation and
 * queues events. A separate dispatcher takes the events from the queue and hands them to the sink,
 * while open steps go to the sink directly. User input and credentials share `send`, which needs
 * the published session. Locks nest in one order, the login's, then the session's, then the
 * codec's, and a session ends through `close`, which must finish before the next `open`.
 */
#include "remote/telnet/client_telnet.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "base/sync.hpp"
#include "base/until_cancelled.hpp"
#include "base/task_hub.hpp"
#include "core/channel_put.hpp"
#include "core/error.hpp"
#include "core/race.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device_type.hpp"
#include "protocol/telnet/telnet_probe.hpp"
#include "protocol/telnet/telnet_subneg.hpp"
#include "remote/telnet/auth/auth_login.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/keepalive/keepalive_nop.hpp"
#include "remote/telnet/telnet_stream.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora {

using namespace telnet;

namespace {

using EventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, RespEventTelnet)>;
// Events waiting between reader and sink. Once 128 are queued, `queue_event` suspends, so a slow
// sink holds back reading from the socket instead of growing memory.
constexpr std::size_t kQueueCapacity = 128;
constexpr std::size_t kReadSize = 64 * 1024;
// Checked before a further chunk is added, so a merged message can pass this size by one chunk.
constexpr std::size_t kCoalesceLimit = 256 * 1024;
constexpr auto kGateWait = std::chrono::seconds(60);
// Used when the configured `max_sessions` is zero or negative.
constexpr std::size_t kDefaultMaxSessions = 5;

// The sink is taken by reference, so the caller must keep it alive until this has finished.
// Callers cannot tell a failed delivery from a successful one.
asio::awaitable<void> deliver(const TelnetEventSink& sink, RespEventTelnet ev) {
    try {
        co_await sink(std::move(ev));
    } catch (const std::exception&) {
        // Sink failures never stop a session.
    }
}

// Goes straight to the sink and not through the event queue, so its order against queued events is
// not fixed.
asio::awaitable<void> emit_open_step(const TelnetEventSink& sink, std::uint16_t type, float progress,
                                     std::optional<json::Value> data = std::nullopt) {
    RespEventTelnet ev{RespEventTelnet::Step{OpenTelnetStep{progress, type, std::move(data)}}};
    co_await deliver(sink, std::move(ev));
}

json::Value text_value(const std::string& s) { return json::Value(nlohmann::json(s)); }

// Optional only for the cancellable wait, whose result must have a default.
asio::awaitable<std::optional<TelnetPermit>> take_slot(std::string host, std::uint16_t port, std::size_t limit,
                                                       TelnetSessionGate::OnQueued on_queued) {
    co_return co_await TelnetSessionGate::global().acquire(std::move(host), port, limit, kGateWait,
                                                           std::move(on_queued));
}

// Arguments by value: a cancelled connect is left to end on its own. Optional
// as the slot's is.
asio::awaitable<std::optional<tcp::socket>> connect_within(std::string host, std::uint16_t port,
                                                           std::chrono::seconds timeout) {
    co_return co_await connect_tcp(std::move(host), port, timeout);
}

// Two 16-bit numbers, high byte first: 80 by 24 gives 00 50 00 18, and 300 columns give 01 2C. The
// string is built from four single characters, so zero bytes stay in it.
std::string naws_payload(std::uint16_t cols, std::uint16_t rows) {
    return {static_cast<char>(cols >> 8), static_cast<char>(cols & 0xff), static_cast<char>(rows >> 8),
            static_cast<char>(rows & 0xff)};
}

}  // namespace

// One successful open.
struct ClientTelnet::Session {
    // Kept for as long as the session object lives.
    std::optional<TelnetPermit> permit;
    std::string key;
    // Guards `codec`, which the reader, `send` and `set_window_size` all use. It is held for the
    // codec call alone, not over network writes.
    std::shared_ptr<AsyncMutex> codec_mutex;
    std::shared_ptr<TelnetCodec> codec;
    std::shared_ptr<TelnetWriter> writer;
    std::shared_ptr<KeepaliveNop> keepalive;
    TaskGroup tasks;
    // Ends the reader without the reader starting a close of its own.
    CancelToken reader_stop;
    std::shared_ptr<EventQueue> queue;
    // Cancelled by the dispatcher when it ends, whichever way; `close` waits for it.
    CancelToken dispatch_done;
};

// Outlives the single session and is reset by the next `open`. `auth_mutex` may be held while
// `session_mutex` is taken, because a login step sends through the session; taking them the other
// way round could deadlock.
struct ClientTelnet::State {
    // Set by `open` and cleared at the end of `close`. A failed open leaves it set, so `close`
    // must run before another attempt.
    std::atomic<bool> opened{false};
    AsyncMutex auth_mutex;
    TelnetAuthMeta auth_meta;
    // Set once the user typed, so later keystrokes skip the login's lock.
    std::atomic<bool> user_typed{false};
    // Set, and signalled, once nothing more will be typed on the user's
    // behalf; input typed before it waits for it.
    std::atomic<bool> login_done{false};
    // Wakes input waiting in `write`, when the login ends and also when the session closes.
    Notify login_signal;
    // How the login ended, set before `login_done`: refused by the device,
    // and when (steady clock ticks); input typed before a refusal is dropped.
    std::atomic<bool> login_refused{false};
    // Compared with the time of each input in `write`; both must come from the steady clock.
    std::atomic<std::chrono::steady_clock::rep> login_ended_at{0};
    // Keeps the notice about dropped input to one per session.
    std::atomic<bool> refusal_told{false};
    // A plain mutex, so it must not be held across a `co_await`.
    std::mutex os_mutex;
    DeviceOsDetector os_detector;
    // The text after the last credential, held until the login is over.
    std::string os_banner;
    AsyncMutex session_mutex;
    // Null until `open` has set up codec and writer, and null again as soon as `close` takes it.
    std::shared_ptr<Session> session;
    std::mutex context_mutex;
    std::shared_ptr<TelnetContext> context;

    // Returns an owning copy, so the context stays valid for the caller even if `close` resets the
    // member meanwhile. The result can be null.
    std::shared_ptr<TelnetContext> current_context() {
        std::lock_guard g(context_mutex);
        return context;
    }
};

// What the reader task works with; also used once inside open for the
// bytes read during the probe window.
struct TelnetReader {
    // Keeps the client alive for as long as the reader task runs.
    std::shared_ptr<ClientTelnet> client;
    std::shared_ptr<AsyncMutex> codec_mutex;
    std::shared_ptr<TelnetCodec> codec;
    std::shared_ptr<TelnetWriter> writer;
    std::shared_ptr<EventQueue> queue;
    std::vector<std::string> terminal_types;
    // Index of the terminal type to name next; it stops at the last one.
    std::size_t cycle = 0;
    std::vector<TelnetEnvironmentValue> environment;
    // Null when the keepalive interval is 0.
    std::shared_ptr<KeepaliveNop> keepalive;

    // Waits while the queue is full. False means that the channel reported an error and the event
    // was not queued.
    asio::awaitable<bool> queue_event(RespEventTelnet ev) {
        auto [err] = co_await queue->async_send(boost::system::error_code{}, std::move(ev),
                                                asio::as_tuple(asio::use_awaitable));
        co_return !err;
    }

    // The detector reads the banner after the login whole, as an SSH login
    // hands it over: read chunk by chunk, the kernel's line ("Linux host
    // 6.1.0 ... Debian") would name another Linux before the distribution's
    // own line arrives. The chunk that drew the last credential (the login
    // prompt and its echo) is not part of it.
    asio::awaitable<void> detect_device_os(const std::string& bytes, bool after_credentials) {
        // Read after `try_login` has handled the same chunk, so it already reflects what that
        // chunk changed. The lock is released before `os_mutex` is taken.
        bool over = false;
        {
            auto guard = co_await client->state_->auth_mutex.lock();
            over = login_over(client->state_->auth_meta);
        }
        std::int16_t code = kOsUnknown;
        {
            auto& st = *client->state_;
            std::lock_guard g(st.os_mutex);
            if (after_credentials || !st.os_banner.empty()) {
                st.os_detector.start();
                constexpr auto kMax = DeviceOsDetector::kMaxBuffer;
                // Adds what still fits: with 10 bytes of room, a 50-byte chunk gives its first 10.
                // The `min` keeps the unsigned subtraction from wrapping, and a full buffer takes
                // nothing.
                st.os_banner.append(bytes, 0, kMax - std::min(st.os_banner.size(), kMax));
                // Held text is judged once, when the login ends or the buffer fills, and then
                // cleared. While `over` stays true, later chunks are judged one by one as they
                // come.
                if (over || st.os_banner.size() >= kMax) {
                    code = st.os_detector.observe(st.os_banner);
                    st.os_banner.clear();
                }
            }
        }
        if (code == kOsUnknown) co_return;
        RespEventTelnet ev{RespEventTelnet::OsType{code}};
        co_await queue_event(std::move(ev));
    }

    // Handles the events of one read in order. False tells the caller to end the session, and the
    // remaining events of that read are dropped.
    asio::awaitable<bool> handle_read_events(TelnetEvents events) {
        for (auto& event : events) {
            if (auto* d = std::get_if<ev::Data>(&event)) {
                // Login and detection both need the bytes, so they run before the move into the
                // output event below. The login also gets to answer a prompt before the terminal
                // shows it.
                const bool after_credentials = co_await try_login(client, d->bytes);
                co_await detect_device_os(d->bytes, after_credentials);
                RespEventTelnet out{RespEventTelnet::Output{std::move(d->bytes)}};
                const bool queued = co_await queue_event(std::move(out));
                if (!queued) co_return false;
            } else if (auto* s = std::get_if<ev::Send>(&event)) {
                auto op = writer->write_all(s->bytes, "Failed to write to telnet stream: ");
                // A protocol reply that cannot be written ends the session, with the reason shown
                // in the terminal. The terminal type and environment replies further down ignore
                // such a failure.
                auto failure = co_await failure_of(std::move(op));
                if (failure) {
                    RespEventTelnet text{RespEventTelnet::Text{*failure}};
                    co_await queue_event(std::move(text));
                    co_return false;
                }
            } else if (auto* r = std::get_if<ev::RemoteEnabled>(&event)) {
                // The keepalive made in `open` is idle until the device enables this option.
                if (r->option == opt::sga && keepalive) keepalive->start_job();
            } else if (auto* t = std::get_if<ev::TerminalType>(&event)) {
                if (t->command != sub::SEND || terminal_types.empty()) continue;
                // With the list xterm, vt100 the first request gets xterm, the second vt100, and
                // each later one vt100 again. A repeated name is how Telnet marks the end of the
                // list.
                const auto& name = terminal_types[std::min(cycle, terminal_types.size() - 1)];
                if (cycle < terminal_types.size() - 1) ++cycle;
                const auto frame = subnegotiation::encode_terminal_type_is(name);
                auto op = writer->write_all(frame, "");
                co_await failure_of(std::move(op));
            } else if (auto* e = std::get_if<ev::Environ>(&event)) {
                if (e->command != sub::SEND || environment.empty()) continue;
                std::vector<std::string> names;
                for (const auto& v : environment) {
                    // Only names go to the log, not values, and a name that is not valid UTF-8 is
                    // left out there. The reply is still built from the whole environment.
                    if (utf8_util::is_valid(v.name)) names.push_back(v.name);
                }
                spdlog::info("[telnet] Telnet 响应 NEW-ENVIRON SEND，发送变量: {}", fmt::join(names, ", "));
                const auto frame = environ::encode_new_environ(sub::IS, environment);
                auto op = writer->write_all(frame, "");
                co_await failure_of(std::move(op));
            } else if (auto* err = std::get_if<ev::Error>(&event)) {
                RespEventTelnet text{RespEventTelnet::Text{err->error.message}};
                const bool queued = co_await queue_event(std::move(text));
                if (!queued) co_return false;
                // A broken decompressor cannot be read on: the session ends.
                if (codec->decompression_failed()) co_return false;
            }
        }
        co_return true;
    }

    // Reads until stopped, until the device ends the connection, or until an event ends the
    // session. A stop comes from `close`, so that way out returns at once; the other ways start a
    // close themselves.
    asio::awaitable<void> run(tcp::socket reader, CancelToken stop) {
        using namespace velmora::race_ops;
        std::string buf(kReadSize, '\0');
        for (;;) {
            auto r = co_await (stop.wait() ||
                               reader.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)));
            // Bytes that arrive together with the stop are dropped.
            if (r.index() == 0 || stop.is_cancelled()) co_return;
            auto [err, n] = std::get<1>(r);
            // A normal end by the device shows no message; any other read error is first shown as
            // text.
            if (err == asio::error::eof || (!err && n == 0)) break;
            if (err) {
                RespEventTelnet text{RespEventTelnet::Text{err.message()}};
                co_await queue_event(std::move(text));
                break;
            }
            TelnetEvents events;
            {
                // The lock must be gone before the events are handled: a login step sends a
                // credential through `send`, which takes this same lock and would wait forever.
                auto guard = co_await codec_mutex->lock();
                codec->receive_into(std::string_view(buf.data(), n), events);
            }
            const bool go_on = co_await handle_read_events(std::move(events));
            if (!go_on) break;
        }
        // The close shuts down this task's group: it runs as its own task.
        TaskGroup::global().spawn([](std::shared_ptr<ClientTelnet> c) -> asio::awaitable<void> {
            auto op = c->close();
            auto failure = co_await failure_of(std::move(op));
            if (failure) spdlog::warn("[telnet] telnet 连接断开后清理失败: {}", *failure);
        }(client));
    }
};

// Whether the chunk came after the last credential went out.
asio::awaitable<bool> try_login(std::shared_ptr<ClientTelnet> client, std::string bytes) {
    auto& st = *client->state_;
    // Held while the credential is being sent, so `write` cannot mark the login as the user's
    // halfway through.
    auto guard = co_await st.auth_mutex.lock();
    // Taken before the step below. The chunk that draws the password therefore returns false, and
    // the next one returns true.
    const bool after_credentials = credentials_sent(st.auth_meta) || st.auth_meta.step == LoginStep::LoggedIn;
    auto context = st.current_context();
    auto action = login_step(st.auth_meta, context.get(), bytes);
    if (action) {
        const auto line = format_credential_line(action->credential);
        // Uses `send` because `write` would wait for this login to end and then for the lock held
        // here.
        auto op = client->send(line);
        auto failure = co_await failure_of(std::move(op));
        if (failure) {
            // The step moves on only after a successful send; a failed one turns the login off for
            // this session.
            st.auth_meta.login_type.kind = AuthLoginType::Kind::Disabled;
        } else {
            credential_sent(st.auth_meta, action->next);
        }
    }
    const bool over = login_over(st.auth_meta) || st.auth_meta.login_type.kind == AuthLoginType::Kind::Disabled;
    if (over && !st.login_done.load()) {
        // Result and time are stored before `login_done`, because `write` reads them as soon as it
        // sees that flag. The check above makes this happen once per session, so later chunks do
        // not move the end time.
        st.login_refused.store(st.auth_meta.refused);
        st.login_ended_at.store(std::chrono::steady_clock::now().time_since_epoch().count());
        st.login_done.store(true);
        st.login_signal.notify_all();
    }
    co_return after_credentials;
}

namespace {

// Hands the queued events to the sink in order until the closed event, which
// `close` (or a failed open) puts behind everything already queued, so no
// output is lost at the end of a session.
asio::awaitable<void> dispatch(std::shared_ptr<EventQueue> queue, TelnetEventSink sink, CancelToken done) {
    // Signals from a destructor, so `close` is released on every way out of this coroutine.
    struct Done {
        CancelToken token;
        ~Done() { token.cancel(); }
    } mark{done};
    auto is_closed = [](const RespEventTelnet& e) { return std::holds_alternative<RespEventTelnet::Closed>(e.kind); };
    for (;;) {
        auto [err, ev] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
        // An error here means that the channel was closed or cancelled, so no closed event will
        // follow.
        if (err) co_return;
        if (is_closed(ev)) {
            co_await deliver(sink, std::move(ev));
            co_return;
        }
        // Output already queued behind this one goes out in the same message:
        // fewer, larger sends keep up with a fast device; order is kept.
        std::optional<RespEventTelnet> next;
        if (auto* out = std::get_if<RespEventTelnet::Output>(&ev.kind)) {
            while (out->bytes.size() < kCoalesceLimit) {
                std::optional<RespEventTelnet> more;
                // Takes an event only if one is ready, without waiting; an empty queue leaves
                // `more` unset and ends the merging.
                queue->try_receive([&more](boost::system::error_code ec, RespEventTelnet e) {
                    if (!ec) more = std::move(e);
                });
                if (!more) break;
                if (auto* o = std::get_if<RespEventTelnet::Output>(&more->kind)) {
                    out->bytes += o->bytes;
                } else {
                    // The first event that is not output ends the merge. It is already out of the
                    // queue, so it is kept here and delivered right after the merged output.
                    next = std::move(more);
                    break;
                }
            }
        }
        co_await deliver(sink, std::move(ev));
        if (!next) continue;
        // The event kept aside may itself be the closed event, which must end the loop just as one
        // received above does.
        const bool last = is_closed(*next);
        co_await deliver(sink, std::move(*next));
        if (last) co_return;
    }
}

}  // namespace

ClientTelnet::ClientTelnet() : state_(std::make_shared<State>()) {}
ClientTelnet::~ClientTelnet() = default;

// `open` calls `shared_from_this`, so the object has to be owned by a `shared_ptr` from the start.
std::shared_ptr<ClientTelnet> ClientTelnet::create() { return std::shared_ptr<ClientTelnet>(new ClientTelnet()); }

bool ClientTelnet::is_opened() const { return state_->opened.load(); }

// Unset gives 3 s, anything below 4 gives 3 s, and anything above 120 gives 120 s: 0 becomes 3, 4
// stays 4, 500 becomes 120.
std::chrono::seconds ClientTelnet::connect_timeout(std::optional<std::uint64_t> configured) {
    if (!configured) return std::chrono::seconds(3);
    auto v = *configured;
    if (v < 4) v = 3;
    if (v > 120) v = 120;
    return std::chrono::seconds(v);
}

asio::awaitable<void> ClientTelnet::open(std::shared_ptr<TelnetContext> context, TelnetEventSink sink) {
    bool expected = false;
    // The exchange is atomic, so of two opens at the same time one gets through and the other
    // throws.
    if (!state_->opened.compare_exchange_strong(expected, true)) throw Error("telnet already opened");
    {
        std::lock_guard g(state_->context_mutex);
        state_->context = context;
    }
    // Login and OS detection state belong to this session only: a reopened
    // client starts them afresh.
    {
        auto guard = co_await state_->auth_mutex.lock();
        state_->auth_meta = TelnetAuthMeta{};
        state_->user_typed.store(false);
        state_->login_refused.store(false);
        state_->login_ended_at.store(0);
        state_->refusal_told.store(false);
        // With no login to perform it counts as done from the start, so the first keystroke does
        // not wait.
        state_->login_done.store(init_auth_login_type(*context).kind == AuthLoginType::Kind::Disabled);
    }
    {
        std::lock_guard g(state_->os_mutex);
        state_->os_detector = DeviceOsDetector{};
        state_->os_banner.clear();
    }
    entity::config_telnet::Model config = context->config.get();

    // The environment offered in NEW-ENVIRON. The stored password is never
    // put there: it goes only to a recognised password prompt.
    auto env_map = entity::config_telnet::get_environment(config).value_or(std::map<std::string, std::string>{});
    std::optional<entity::ConfigTermBase> base_for_env;
    try {
        base_for_env = entity::get_base(config);
    } catch (const std::exception&) {
    }
    // A USER set in the configured environment wins over the stored user name.
    if (base_for_env && base_for_env->username && !base_for_env->username->empty() && !env_map.count("USER")) {
        env_map["USER"] = *base_for_env->username;
    }
    std::vector<TelnetEnvironmentValue> environment;
    for (auto& [k, v] : env_map) environment.push_back({k, v, sub::VAR});

    std::vector<std::string> terminal_types;
    if (auto listed = entity::config_telnet::get_terminal_types(config)) {
        for (auto& t : *listed) {
            if (!t.empty()) terminal_types.push_back(t);
        }
    }
    // The list is never left empty: the configured terminal name is used next, then vt100.
    if (terminal_types.empty()) {
        auto base = entity::get_base(config);
        terminal_types.push_back(base.term.empty() ? "vt100" : base.term);
    }

    // The dispatcher runs from here on; a failed open queues its closed event.
    auto ex = co_await asio::this_coro::executor;
    auto queue = std::make_shared<EventQueue>(ex, kQueueCapacity);
    TaskGroup tasks;
    CancelToken dispatch_done;
    // Not in the session's group: after the closed event is queued it still
    // hands on what is queued before it, which an abort would cut off.
    TaskGroup::global().spawn(dispatch(queue, sink, dispatch_done));
    // Any exception before `armed` is cleared queues the closed event, which ends the dispatcher
    // and tells the sink. A destructor cannot `co_await`, hence `channel_put`.
    struct StopOnFailure {
        std::shared_ptr<EventQueue> queue;
        bool armed = true;
        ~StopOnFailure() {
            if (armed) channel_put(*queue, boost::system::error_code{}, RespEventTelnet{RespEventTelnet::Closed{}});
        }
    } on_failure{queue};

    const auto base = entity::get_base(config);
    const auto keepalive_secs = base.keepalive_interval_seconds;

    std::string host = context->device.read()->host;
    const std::uint16_t port = base.port;
    const std::size_t limit = config.max_sessions > 0 ? static_cast<std::size_t>(config.max_sessions) : kDefaultMaxSessions;
    // A close of this session stops the wait for a slot, and the connect.
    // A terminal that waits says for what, and where it stands.
    TelnetSessionGate::OnQueued on_queued = [sink, key = TelnetSessionGate::key(host, port),
                                             limit](std::size_t place) -> asio::awaitable<void> {
        auto text = fmt::format("waiting for a free session to {}: all {} in use (max_sessions), place {} in the queue",
                                key, limit, place);
        auto data = text_value(text);
        co_await emit_open_step(sink, 105, 0, std::move(data));
    };
    // Captures copies, so the work does not depend on this frame if the wait is given up.
    auto start = [host, port, limit, on_queued] { return take_slot(host, port, limit, on_queued); };
    std::optional<TelnetPermit> slot;
    {
        // The error text is carried out of the handler because `co_await` is not allowed inside a
        // `catch` block. The connect and the probe below do the same.
        std::optional<std::string> failure;
        try {
            slot = co_await await_with_cancel(cancel_.notify(), start);
        } catch (const std::exception& e) {
            // A cancelled open reports no failure step, but the guard above still queues the
            // closed event.
            if (is_cancelled(e)) throw;
            failure = detailed(e);
        }
        // No slot within the wait: the terminal hears why it does not open.
        if (failure) {
            auto data = text_value(*failure);
            co_await emit_open_step(sink, 300, 0, std::move(data));
            throw Error(*failure);
        }
    }
    auto permit = std::move(*slot);

    // Progress rises through 0, 20, 40, 60, 80 and 100 from here to the end of the open. A failure
    // step repeats the progress reached: 20 for the connect, 60 for the probe.
    co_await emit_open_step(sink, 100, 0);
    const auto timeout = connect_timeout(base.connect_timeout_seconds);
    co_await emit_open_step(sink, 101, 20);
    tcp::socket stream(ex);
    {
        std::optional<std::string> failure;
        try {
            auto connect = [host, port, timeout] { return connect_within(host, port, timeout); };
            auto connected = co_await await_with_cancel(cancel_.notify(), connect);
            stream = std::move(*connected);
        } catch (const std::exception& e) {
            // Given up by its own client: the open ends without a failure step.
            if (is_cancelled(e)) throw;
            failure = detailed(e);
        }
        if (failure) {
            auto data = text_value(*failure);
            co_await emit_open_step(sink, 300, 20, std::move(data));
            throw Error(*failure);
        }
    }
    co_await emit_open_step(sink, 102, 40);
    co_await emit_open_step(sink, 103, 60);
    std::optional<probe::ProbeOutcome> probed;
    {
        std::optional<std::string> failure;
        try {
            // A close of this session ends the probe's window at once too.
            CancelToken stop;
            // The registration must live until the probe has ended. If it is false, the cancel
            // came before it could be registered, so the open gives up at once.
            auto bound = cancel_.notify().on_cancel([stop] { stop.cancel(); });
            if (!bound) throw cancelled();
            auto raced = co_await until_cancelled(stop, probe::probe_telnet(stream));
            if (!raced) throw cancelled();
            probed.emplace(std::move(*raced));
        } catch (const std::exception& e) {
            if (is_cancelled(e)) throw;
            failure = "Telnet probe failed: " + detailed(e);
        }
        if (failure) {
            auto data = text_value(*failure);
            co_await emit_open_step(sink, 301, 60, std::move(data));
            throw Error(*failure);
        }
    }
    // A plain-text result does not fail the open; its note goes out with the step and the session
    // is set up the same way.
    if (auto* plain = std::get_if<probe::PlainText>(&probed->result)) {
        auto data = text_value(plain->note);
        co_await emit_open_step(sink, 104, 80, std::move(data));
    } else {
        co_await emit_open_step(sink, 104, 80);
    }

    if (keepalive_secs != 0) {
        // Three times the interval, capped instead of overflowing: 30 gives 90, and a value above
        // a third of the 64-bit maximum gives that maximum.
        const auto every = keepalive_secs > UINT64_MAX / 3 ? UINT64_MAX : keepalive_secs * 3;
        set_tcp_keepalive(stream, every);
    }
    // `stream` is moved from here on, so socket options have to be set before this line.
    auto [reader, write_half] = split_stream(std::move(stream));
    // Carries on with the codec from the probe instead of a new one, so what it has already
    // negotiated is kept.
    auto codec = std::make_shared<TelnetCodec>(std::move(probed->codec));
    auto codec_mutex = std::make_shared<AsyncMutex>();
    auto writer = std::make_shared<TelnetWriter>(std::move(write_half));

    TelnetEvents setup;
    {
        auto guard = co_await codec_mutex->lock();
        if (config.nvt_eol) codec->set_line_ending_translation(true);
        setup = codec->negotiate(cmd::DO, opt::eor);
        // A size with a zero side is not announced during the open.
        if (context->size.cols != 0 && context->size.rows != 0) {
            auto naws = codec->subnegotiation(opt::naws, naws_payload(context->size.cols, context->size.rows));
            setup.insert(setup.end(), naws.begin(), naws.end());
        }
    }
    for (auto& e : setup) {
        // A write failure here throws out of `open`. The codec lock is already released.
        if (auto* s = std::get_if<ev::Send>(&e)) co_await writer->write_all(s->bytes, "Failed to write to telnet stream: ");
    }

    std::shared_ptr<KeepaliveNop> keepalive;
    if (keepalive_secs != 0) keepalive = std::make_shared<KeepaliveNop>(writer, keepalive_secs);

    auto session = std::make_shared<Session>();
    // The key is read before the permit is moved on the next line.
    session->key = permit.key();
    session->permit.emplace(std::move(permit));
    session->codec_mutex = codec_mutex;
    session->codec = codec;
    session->writer = writer;
    session->keepalive = keepalive;
    session->tasks = tasks;
    session->queue = queue;
    session->dispatch_done = dispatch_done;
    {
        // Must come before the probe's bytes are handled: they may hold the login prompt, and the
        // answer is sent through this session.
        auto guard = co_await state_->session_mutex.lock();
        state_->session = session;
    }
    // From here on it is `close` that queues the closed event.
    on_failure.armed = false;

    TelnetReader job{shared_from_this(), codec_mutex, codec, writer, queue, terminal_types, 0, environment, keepalive};
    // Bytes that arrived during the probe are handled before the reader starts, so they stay ahead
    // of later output. The same `TelnetReader` then moves into the task and keeps its place in the
    // terminal type list.
    if (!probed->window.empty()) {
        TelnetEvents events;
        {
            auto guard = co_await codec_mutex->lock();
            codec->receive_into(probed->window, events);
        }
        co_await job.handle_read_events(std::move(events));
    }
    // Everything is passed as parameters, which are kept in the coroutine's own frame; captures
    // would be gone with the temporary lambda.
    tasks.spawn([](TelnetReader job, tcp::socket reader, CancelToken stop) -> asio::awaitable<void> {
        co_await job.run(std::move(reader), stop);
    }(std::move(job), std::move(reader), session->reader_stop));

    co_await emit_open_step(sink, 200, 100);
    RespEventTelnet opened{RespEventTelnet::Opened{}};
    co_await deliver(sink, std::move(opened));
    spdlog::info("[telnet] Telnet 打开 [{}:{}] 成功. 终端类型: {}, 窗口大小: {}x{}", host, port,
                 fmt::join(terminal_types, ","), context->size.cols, context->size.rows);
}

// Input from the user: it first waits for the automatic login, may be dropped after a refusal,
// then takes over the login and is sent. Empty input skips the wait and does not end the login.
asio::awaitable<void> ClientTelnet::write(std::string bytes, std::optional<CancelNotify> stop,
                                          std::optional<std::chrono::steady_clock::time_point> typed_at) {
    if (!bytes.empty() && !state_->user_typed.load() && !state_->login_done.load()) {
        CancelToken stopped;
        std::optional<CancelNotify::Registration> bound;
        if (stop) {
            bound.emplace(stop->on_cancel([stopped] { stopped.cancel(); }));
            // A registration that is false means the stop had already been given.
            if (!*bound) throw cancelled();
        }
        auto& st = *state_;
        const std::vector<CancelToken> stop_on{stopped};
        // `close` clears `opened` and signals, so input waiting here is released then too; the
        // `send` below throws if there is no session.
        const std::function<bool()> over = [&st] { return st.login_done.load() || !st.opened.load(); };
        // If the wait runs out, the input goes on anyway, and the takeover below ends the
        // automatic login.
        co_await wait_until(st.login_signal, over, stop_on, std::chrono::steady_clock::now() + kLoginWait);
        if (stopped.is_cancelled()) throw cancelled();
    }
    // What was typed for the shell never goes to the login prompt a refusal
    // brings back.
    if (typed_at && state_->login_refused.load() &&
        typed_at->time_since_epoch().count() < state_->login_ended_at.load()) {
        if (!state_->refusal_told.exchange(true)) co_await tell(kTypedAheadDropped);
        co_return;
    }
    if (!bytes.empty() && !state_->user_typed.load()) {
        // Taken before the session: a credential already on its way goes out
        // first, none follows.
        auto guard = co_await state_->auth_mutex.lock();
        // Ended under the lock before `user_typed` is set, so a later write that skips this block
        // can rely on no further credential being started.
        end_login(state_->auth_meta);
        state_->user_typed.store(true);
    }
    co_await send(std::move(bytes));
}

// Shared by user input and credentials. The session lock is held until the write has finished, so
// the two do not mix and `close` cannot take the session away in between.
asio::awaitable<void> ClientTelnet::send(std::string bytes) {
    auto guard = co_await state_->session_mutex.lock();
    auto session = state_->session;
    if (!session) throw Error("Session not found or already closed");
    TelnetEvent encoded;
    {
        auto codec_guard = co_await session->codec_mutex->lock();
        encoded = session->codec->send_text(bytes);
    }
    if (auto* err = std::get_if<ev::Error>(&encoded)) throw Error(err->error.message);
    auto* send = std::get_if<ev::Send>(&encoded);
    // The codec may have nothing to send, which is not an error.
    if (!send) co_return;
    co_await session->writer->write_all(send->bytes, "Failed to write to telnet stream: ");
}

// Queues a notice behind the output already waiting; without a session it is silently dropped.
asio::awaitable<void> ClientTelnet::tell(std::string text) {
    std::shared_ptr<EventQueue> queue;
    {
        auto guard = co_await state_->session_mutex.lock();
        // Only the queue pointer is taken under the lock. Waiting for room with the lock held
        // would block `send` and `close` while the sink is slow.
        if (state_->session) queue = state_->session->queue;
    }
    if (!queue) co_return;
    RespEventTelnet ev{RespEventTelnet::Text{std::move(text)}};
    co_await queue->async_send(boost::system::error_code{}, std::move(ev), asio::as_tuple(asio::use_awaitable));
}

// Sends the size as given, zeros included, and does not store it in the context. It takes the
// session lock before the codec's, as `send` does.
asio::awaitable<void> ClientTelnet::set_window_size(WindowSize size) {
    auto guard = co_await state_->session_mutex.lock();
    auto session = state_->session;
    if (!session) throw Error("Session not found or already closed");
    TelnetEvents events;
    {
        auto codec_guard = co_await session->codec_mutex->lock();
        events = session->codec->subnegotiation(opt::naws, naws_payload(size.cols, size.rows));
    }
    for (auto& e : events) {
        if (auto* s = std::get_if<ev::Send>(&e)) {
            co_await session->writer->write_all(s->bytes, "Failed to write telnet window size: ");
        }
    }
}

// May be called more than once, from the user's side and from the reader's end. Without a session,
// as after a failed open, it still clears the context and `opened`.
asio::awaitable<void> ClientTelnet::close() {
    using namespace velmora::race_ops;
    std::shared_ptr<Session> session;
    {
        auto guard = co_await state_->session_mutex.lock();
        // Moving the pointer out under the lock leaves null behind: of two closes at once only one
        // shuts the session down, and new sends fail from here on.
        session = std::move(state_->session);
    }
    if (!session) {
        spdlog::info("[telnet] Telnet关闭.");
    } else {
        if (session->keepalive) co_await session->keepalive->stop();
        // Given before the group is shut down, so the reader can return by itself and does not
        // start a second close.
        session->reader_stop.cancel();
        // The closed event goes behind what is queued; a sink that cannot
        // take them is given 2 s.
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(2));
        RespEventTelnet closed{RespEventTelnet::Closed{}};
        // This wait, the one for the dispatcher and the one for the tasks have 2 s each, so a
        // stuck sink and reader hold them up for about 6 s at most.
        co_await (session->queue->async_send(boost::system::error_code{}, std::move(closed),
                                             asio::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        timer.expires_after(std::chrono::seconds(2));
        // Normally ends when the dispatcher has delivered the closed event, so the sink has heard
        // of the end before the rest is torn down.
        co_await (session->dispatch_done.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        co_await session->tasks.shutdown_within(std::chrono::seconds(2));
        session->writer->shutdown_send();
        spdlog::info("[telnet] Telnet[{}]关闭.", session->key);
        // Lets go of the session and its permit before `opened` turns false and a new open can ask
        // for a permit.
        session.reset();
    }
    {
        std::lock_guard g(state_->context_mutex);
        state_->context.reset();
    }
    // Comes after the context is cleared; set earlier, a new `open` could start and lose its own
    // context to the reset above.
    state_->opened.store(false);
    // Must follow the store, because the waiting input checks `opened` when it wakes.
    state_->login_signal.notify_all();
}

}  // namespace velmora
