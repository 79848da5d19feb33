// Open and close of an RDP session, the dispatch of its events to the viewer
// and the upload of the local clipboard.
#include "remote/rdp/client_rdp.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/until_cancelled.hpp"
#include "core/error.hpp"
#include "core/race.hpp"
#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "remote/rdp/auth/credssp_authenticator.hpp"

namespace velmora::rdp {

namespace asio = boost::asio;
using namespace velmora::race_ops;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kCloseLimit = std::chrono::seconds(2);

class NoLocalClipboard : public LocalClipboard {
public:
    std::optional<clipboard_bridge::ClipboardSnapshot> latest() override { return std::nullopt; }
    std::shared_ptr<void> subscribe(Listener) override { return nullptr; }
    void mark_self_write() override {}
    clipboard_bridge::ClipboardAccess* access() override { return nullptr; }
};

Task<void> forward_step(OnEventRdp on_event, OpenRdpStep step) {
    RespEventRdp ev{RespEventRdp::OpenStep{std::move(step)}};
    try {
        co_await on_event(std::move(ev));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

// The decode and encode threads and their state take a few milliseconds to
// set up: built on the blocking pool by the reader, not on the way to `Opened`.
Task<void> start_reader(std::shared_ptr<SharedRdpState> state, std::shared_ptr<SessionWriter> writer, TaskGroup tasks,
                        ReaderSetup setup, RdpReadHalf read_half, std::shared_ptr<ClientRdp> client,
                        std::shared_ptr<StopSignal> stop) {
    std::unique_ptr<ReaderContext> context;
    std::function<void()> build = [&] { context = ReaderContext::start(state, writer, tasks, std::move(setup)); };
    co_await runtime::blocking(std::move(build));
    co_await run_reader(std::move(context), std::move(read_half), std::move(client), std::move(stop));
}

Task<void> upload_clipboard(std::shared_ptr<ClientRdp> client, clipboard_bridge::LocalClipboard content) {
    std::optional<std::string> failure;
    try {
        co_await client->set_clipboard(std::move(content));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) spdlog::warn("[rdp] rdp 剪贴板同步到远端失败: {}", *failure);
}

}  // namespace

std::shared_ptr<LocalClipboard> no_local_clipboard() { return std::make_shared<NoLocalClipboard>(); }

ClientRdp::ClientRdp(Services services) : services_(std::move(services)) {
    if (!services_.clipboard) services_.clipboard = no_local_clipboard();
    if (!services_.nla) services_.nla = std::make_shared<auth::CredsspAuthenticator>();
}

std::shared_ptr<ClientRdp> ClientRdp::create(Services services) {
    return std::shared_ptr<ClientRdp>(new ClientRdp(std::move(services)));
}

Task<void> ClientRdp::deliver(const OnEventRdp& on_event, RespEventRdp event) {
    if (!on_event) co_return;
    try {
        co_await on_event(std::move(event));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

Task<std::shared_ptr<RdpSession>> ClientRdp::current_session() {
    auto guard = co_await session_mutex_.lock();
    co_return session_;
}

std::optional<EventSender> ClientRdp::event_sender() const {
    std::lock_guard g(event_tx_mutex_);
    return event_tx_;
}

clipboard_bridge::LocalClipboard ClientRdp::local_content() const {
    auto snapshot = services_.clipboard->latest();
    if (!snapshot) return {};
    return clipboard_bridge::from_snapshot(*snapshot);
}

void ClientRdp::on_local_change(std::optional<clipboard_bridge::ClipboardSnapshot> snapshot) {
    if (!snapshot) return;
    auto self = weak_from_this().lock();
    if (!self) return;
    // Not tracked: each change uploads on its own.
    asio::co_spawn(runtime::io(), upload_clipboard(std::move(self), clipboard_bridge::from_snapshot(*snapshot)),
                   asio::detached);
}

Task<void> ClientRdp::open(std::shared_ptr<const RdpContext> context, OnEventRdp on_event) {
    redirects_in_row_.store(0);
    co_await open_session(std::nullopt, std::nullopt, std::move(context), std::move(on_event));
}

Task<RdpConnection> ClientRdp::connect(RdpSessionFactory& factory, RdpSettings& settings, const RdpContext& context) {
    for (;;) {
        std::optional<std::string> refused;
        try {
            // A cancel of the open ends the connect and the handshake at once.
            auto raced = co_await until_cancelled(cancel_, factory.handshake(settings));
            if (!raced) throw Error("RDP open cancelled");
            co_return std::move(*raced);
        } catch (const RdpProtocolError& e) {
            if (e.kind != RdpError::Authentication) throw;
            refused = e.message;
        }
        // A new attempt from the TCP connect on, with the password saved meanwhile.
        co_await factory.prompt_password_retry(*refused);
        settings.password = config_password(context.config).value_or(std::string());
    }
}

Task<void> ClientRdp::open_session(std::optional<Redirection> redirection, std::optional<AutoReconnectCookie> cookie,
                                   std::shared_ptr<const RdpContext> context, OnEventRdp on_event) {
    bool idle = false;
    if (!opened_.compare_exchange_strong(idle, true)) throw Error("rdp already opened");
    {
        auto guard = co_await target_mutex_.lock();
        target_ = context;
    }
    auto gate = std::make_shared<AuthGate>(pending_answers_, cancel_, services_.known_hosts);
    OpenStepSink sink = [on_event](OpenRdpStep step) { return forward_step(on_event, std::move(step)); };
    RdpSessionFactory factory(sink, gate, services_.nla);

    // Credentials, then the settings: nothing runs yet that a failure must stop.
    std::exception_ptr failure;
    std::optional<RdpProtocolError> refused;
    bool building = false;
    std::shared_ptr<RdpSettings> settings;
    try {
        if (!redirection) {
            while (!config_username(context->config)) co_await factory.prompt_input(step::kAskUsername);
            while (!config_password(context->config)) co_await factory.prompt_input(step::kAskPassword);
        }
        building = true;
        settings = std::make_shared<RdpSettings>(RdpSettings::build(*context));
        if (redirection) settings->apply_redirection(*redirection, cookie);
    } catch (const RdpProtocolError& e) {
        // Settings the connection cannot use (a desktop size out of range)
        // fail the first stage, as a refused open does.
        if (building) refused = e;
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (refused) (void)co_await factory.fail(*refused, step::kFailConnect, 5.0f);
    if (failure) {
        opened_.store(false);
        {
            auto guard = co_await target_mutex_.lock();
            target_.reset();
        }
        std::rethrow_exception(failure);
    }

    auto [events_tx, events_rx] = make_queue<RespEventRdp>(kEventQueueCapacity);
    auto wake = std::make_shared<EventWake>();
    events_tx.queue().set_hooks([wake] { wake->items.notify_all(); }, [wake] { wake->room.notify_all(); });
    frame_stats_->bars.store(0);
    {
        std::lock_guard g(event_tx_mutex_);
        event_tx_ = events_tx;
    }
    auto stop_dispatch = std::make_shared<StopSignal>();
    auto stop_reader = std::make_shared<StopSignal>();
    auto dispatch_done = std::make_shared<StopSignal>();
    auto dispatch_sender = std::make_unique<StopSender>(stop_dispatch);
    auto reader_sender = std::make_unique<StopSender>(stop_reader);
    TaskGroup tasks;
    tasks.spawn(spawn_dispatch(on_event, stop_dispatch, std::move(events_rx), wake, dispatch_done));

    std::optional<RdpConnection> conn;
    std::shared_ptr<SharedRdpState> state;
    try {
        conn.emplace(co_await connect(factory, *settings, *context));
        // The server's clipboard channel is not up yet: what set_local
        // announces here is not sent.
        clipboard_bridge::LocalClipboard local = local_content();
        state = std::make_shared<SharedRdpState>();
        state->state = RdpState::from_connection(*conn, local.text);
        state->state.layouts.sent = DesktopLayout{settings->desktop_width, settings->desktop_height, settings->dpi};
        if (settings->grow_to)
            state->state.layouts.wanted = DesktopLayout{settings->grow_to->first, settings->grow_to->second, settings->dpi};
        (void)cliprdr::set_local(state->state.clipboard, std::move(local.text), std::move(local.files),
                                 std::move(local.html), std::move(local.image));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        {
            std::lock_guard g(event_tx_mutex_);
            event_tx_.reset();
        }
        opened_.store(false);
        {
            auto guard = co_await target_mutex_.lock();
            target_.reset();
        }
        // Aborted before its stop fires, so it reports nothing.
        tasks.abort();
        dispatch_sender->disarm();
        reader_sender->disarm();
        std::rethrow_exception(failure);
    }

    auto [read_half, write_half] = RdpTransport::split(std::move(*conn->transport));
    auto writer = make_session_writer(channel_transport(std::move(write_half)));
    auto session = std::make_shared<RdpSession>();
    session->tasks = tasks;
    session->target = context;
    session->settings = settings;
    session->state = state;
    session->on_event = on_event;
    session->writer = writer;
    session->stop_dispatch = std::move(dispatch_sender);
    session->stop_reader = std::move(reader_sender);
    session->dispatch_done = dispatch_done;
    {
        auto guard = co_await session_mutex_.lock();
        session_ = session;
    }
    auto self = weak_from_this().lock();
    if (!self) throw Error("ClientRdp dropped");
    {
        auto subscription = services_.clipboard->subscribe([self](std::optional<clipboard_bridge::ClipboardSnapshot> s) {
            self->on_local_change(std::move(s));
        });
        std::lock_guard g(session->slots);
        session->clipboard_subscription = std::move(subscription);
    }
    const std::uint16_t width = conn->desktop_width, height = conn->desktop_height;
    ReaderSetup setup;
    setup.settings = settings;
    setup.events = events_tx;
    setup.event_wake = wake;
    setup.width = width;
    setup.height = height;
    setup.bulk = std::move(conn->bulk);
    setup.fastpath_limit = conn->fastpath_reassembly_limit;
    setup.clipboard = services_.clipboard;
    setup.frame_stats = frame_stats_;
    setup.focus_region = focus_region_;
    setup.audio = services_.audio;
    setup.make_encoder = services_.make_encoder;
    events_tx.reset();
    tasks.spawn(start_reader(state, writer, tasks, std::move(setup), std::move(read_half), self, stop_reader));
    conn.reset();

    RespEventRdp size_event = desktop_size_event(width, height);
    co_await deliver(on_event, std::move(size_event));
    co_await factory.emit_open_step(200, 100.0f);
    RespEventRdp opened_event{RespEventRdp::Opened{}};
    co_await deliver(on_event, std::move(opened_event));

    std::optional<std::string> sync_failure;
    try {
        co_await set_clipboard(local_content());
    } catch (const std::exception& e) {
        sync_failure = e.what();
    }
    if (sync_failure) spdlog::warn("[rdp] rdp 同步本机剪贴板失败: {}", *sync_failure);
    spdlog::info("[rdp] Rdp 打开 [{}:{}] 成功. 桌面: {}x{}, 色深: {}", settings->host, settings->port, width, height,
                 settings->color_depth);
}

Task<void> ClientRdp::spawn_dispatch(OnEventRdp on_event, std::shared_ptr<StopSignal> stop,
                                     QueueReceiver<RespEventRdp> events, std::shared_ptr<EventWake> wake,
                                     std::shared_ptr<StopSignal> done) {
    // Close waits on this, also when the task is aborted.
    struct Done {
        std::shared_ptr<StopSignal> signal;
        ~Done() { signal->fire(); }
    } finished{done};
    std::minstd_rand rng(std::random_device{}());
    for (;;) {
        auto stop_wait = stop->notify.subscribe();
        auto item_wait = wake->items.subscribe();
        bool stopped = false, closed = false;
        std::optional<RespEventRdp> event;
        // Either source may come first when both are ready.
        const bool stop_first = (rng() & 1) != 0;
        for (int i = 0; i < 2 && !stopped && !event && !closed; ++i) {
            if ((i == 0) == stop_first) {
                stopped = stop->fired.load();
            } else {
                auto got = events.queue().try_receive();
                event = std::move(got.item);
                closed = got.closed;
            }
        }
        // The session's last senders may be gone by the time close fires the
        // stop: the viewer still hears `Closed`.
        if (closed && !stopped) stopped = stop->fired.load();
        if (stopped) {
            // A queued error is the session's reason to end: it goes out
            // before `Closed`; frames and the rest are dropped.
            for (;;) {
                auto got = events.queue().try_receive();
                if (!got.item) break;
                if (!std::holds_alternative<RespEventRdp::Error>(got.item->kind)) continue;
                RespEventRdp error_event = std::move(*got.item);
                co_await deliver(on_event, std::move(error_event));
            }
            events.close();
            RespEventRdp closed_event{RespEventRdp::Closed{}};
            co_await deliver(on_event, std::move(closed_event));
            co_return;
        }
        if (event) {
            co_await deliver(on_event, std::move(*event));
            continue;
        }
        if (closed) co_return;
        co_await (stop_wait.wait() || item_wait.wait());
    }
}

Task<void> ClientRdp::write_channel(RdpSession& session, std::string_view label, std::uint16_t channel_id,
                                    ByteView pdu) {
    auto guard = co_await session.writer->mutex.lock();
    // Wrapped with the writer held: under standard security the wire order
    // must be the encryption order.
    Bytes wrapped;
    std::uint16_t user = 0;
    {
        std::lock_guard g(session.state->mutex);
        RdpState& s = session.state->state;
        wrapped = s.security ? s.security->wrap(0, pdu) : Bytes(pdu.begin(), pdu.end());
        user = s.user_channel_id;
    }
    Bytes frame = build_send_data_request(user, channel_id, wrapped);
    ChannelTransport& t = *session.writer->transport;
    std::optional<std::string> failure;
    try {
        if (!co_await t.write_all(frame)) failure = "write zero";
    } catch (const RdpProtocolError& e) {
        failure = e.message;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failure = e.code().message();
    }
    if (failure) throw Error(fmt::format("Failed to write rdp {}: {}", label, *failure));
    try {
        co_await t.flush();
    } catch (const RdpProtocolError& e) {
        failure = e.message;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        failure = e.code().message();
    }
    if (failure) throw Error(fmt::format("Failed to flush rdp stream: {}", *failure));
}

Task<void> ClientRdp::set_clipboard(clipboard_bridge::LocalClipboard content) {
    auto guard = co_await session_mutex_.lock();
    if (!session_) co_return;
    std::shared_ptr<RdpSession> session = session_;
    std::vector<Bytes> chunks;
    std::uint16_t channel = 0;
    {
        std::lock_guard g(session->state->mutex);
        RdpState& s = session->state->state;
        auto id = s.channels.channel_id("cliprdr");
        if (!id) co_return;
        auto pdu = cliprdr::set_local(s.clipboard, std::move(content.text), std::move(content.files),
                                      std::move(content.html), std::move(content.image));
        if (!pdu) co_return;
        s.channels.chunk_size = s.vc_chunk_size;
        chunks = s.channels.split(*id, *pdu);
        channel = *id;
    }
    for (const Bytes& chunk : chunks) co_await write_channel(*session, "clipboard", channel, chunk);
}

Task<void> ClientRdp::close() {
    {
        std::lock_guard g(event_tx_mutex_);
        event_tx_.reset();
    }
    std::shared_ptr<RdpSession> session;
    {
        auto guard = co_await session_mutex_.lock();
        session = std::move(session_);
        session_.reset();
    }
    if (session) {
        std::uint32_t share = 0;
        std::uint16_t user = 0, io = 0, width = 0, height = 0;
        {
            std::lock_guard g(session->state->mutex);
            const RdpState& s = session->state->state;
            share = s.share_id;
            user = s.user_channel_id;
            io = s.io_channel_id;
            width = s.desktop_width;
            height = s.desktop_height;
        }
        std::unique_ptr<StopSender> dispatch, reader;
        std::shared_ptr<void> subscription;
        {
            std::lock_guard g(session->slots);
            dispatch = std::move(session->stop_dispatch);
            reader = std::move(session->stop_reader);
            subscription = std::move(session->clipboard_subscription);
        }
        const bool dispatching = dispatch != nullptr;
        dispatch.reset();
        reader.reset();
        subscription.reset();

        // The viewer hears `Closed` from the dispatch task before it is stopped.
        const auto deadline = Clock::now() + kCloseLimit;
        if (dispatching && session->dispatch_done) {
            auto done = session->dispatch_done->notify.subscribe();
            if (!session->dispatch_done->fired.load()) (void)co_await done.wait_for(kCloseLimit);
        }
        auto left = std::max<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(100));
        co_await session->tasks.shutdown_within(left);

        auto state = session->state;
        std::function<std::optional<Bytes>()> shutdown_frame = [state, share, user, io]() -> std::optional<Bytes> {
            try {
                Bytes pdu = activation::build_shutdown_request(share, user);
                std::lock_guard g(state->mutex);
                RdpState& s = state->state;
                Bytes wrapped = s.security ? s.security->wrap(0, pdu) : std::move(pdu);
                return build_send_data_request(user, io, wrapped);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        asio::steady_timer limit(co_await asio::this_coro::executor, kCloseLimit);
        auto write = write_and_shut_down(*session->writer, std::move(shutdown_frame));
        auto wait = limit.async_wait(asio::use_awaitable);
        try {
            (void)co_await (std::move(write) || std::move(wait));
        } catch (const std::exception&) {
        }
        spdlog::info("[rdp] Rdp[{}x{}]关闭.", width, height);
        session.reset();
    } else {
        spdlog::info("[rdp] Rdp关闭.");
    }
    {
        auto guard = co_await target_mutex_.lock();
        target_.reset();
    }
    opened_.store(false);
}

}  // namespace velmora::rdp
