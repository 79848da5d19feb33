#include "platform/module/serial/client_serial.hpp"

#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/task_hub.hpp"
#include "core/cancel_session.hpp"
#include "core/error.hpp"
#include "core/race.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {
constexpr auto kCloseLimit = std::chrono::milliseconds(250);
}

struct ClientSerial::State {
    TaskGroup tasks;
    AsyncMutex session_mutex;
    std::shared_ptr<serial::SerialSession> session;
    // Set by a close (or the cancel that goes before it): an open still on its
    // way gives its port back at once, and the next open of the port waits
    // for that. Set before the session's lock is taken, read under it.
    std::shared_ptr<std::atomic<bool>> given_up = std::make_shared<std::atomic<bool>>(false);
    std::mutex stop_mutex;
    std::optional<CancelToken> stop;
    std::optional<CancelToken> dispatcher_done;
};

ClientSerial::ClientSerial() : state_(std::make_shared<State>()) {}
ClientSerial::~ClientSerial() = default;

serial::SerialConfig ClientSerial::build_serial_config(const Shared<entity::config_serial::Model>& row) {
    auto r = row.read();
    serial::SerialConfig c;
    c.port_name = r->port_name;
    c.parity = serial::parity_from_str_loose(r->parity);
    c.flow_control = serial::flow_control_from_str_loose(r->flow_control);
    if (r->baud_rate < 0) throw Error("invalid baud rate: " + std::to_string(r->baud_rate));
    if (r->data_bits < 0 || r->data_bits > 255) throw Error("invalid data bits: " + std::to_string(r->data_bits));
    if (r->stop_bits < 0 || r->stop_bits > 255) throw Error("invalid stop bits: " + std::to_string(r->stop_bits));
    c.baud_rate = static_cast<std::uint32_t>(r->baud_rate);
    c.data_bits = static_cast<std::uint8_t>(r->data_bits);
    c.stop_bits = static_cast<std::uint8_t>(r->stop_bits);
    return c;
}

namespace {

asio::awaitable<void> deliver(const SerialEventSink& sink, RespEventSerial ev) {
    try {
        co_await sink(std::move(ev));
    } catch (...) {
    }
}

// Forwards chunks in read order until the stop signal or the end of the line.
asio::awaitable<void> dispatch(SerialEventSink sink, std::shared_ptr<serial::ChunkQueue> queue, CancelToken stop,
                               CancelToken done) {
    struct Done {
        CancelToken token;
        ~Done() { token.cancel(); }
    } mark{done};
    auto arrived = std::make_shared<Notify>();
    queue->set_on_ready([arrived] { arrived->notify_all(); });
    RespEventSerial opened{RespEventSerial::Opened{}};
    co_await deliver(sink, std::move(opened));
    for (;;) {
        auto data_waiter = arrived->subscribe();
        auto stop_waiter = stop.subscribe();
        if (stop.is_cancelled()) break;
        bool ended = false;
        std::optional<std::string> chunk = queue->try_pop(ended);
        if (chunk) {
            RespEventSerial ev{RespEventSerial::Data{std::move(*chunk)}};
            co_await deliver(sink, std::move(ev));
            continue;
        }
        if (ended) break;
        using namespace velmora::race_ops;
        co_await (data_waiter.wait() || stop_waiter.wait());
    }
    queue->set_on_ready(nullptr);
    RespEventSerial closed{RespEventSerial::Closed{}};
    co_await deliver(sink, std::move(closed));
}

}  // namespace

asio::awaitable<void> ClientSerial::open(Shared<entity::config_serial::Model> row, SerialEventSink sink) {
    {
        auto lock = co_await state_->session_mutex.lock();
        if (state_->session) throw Error("serial already opened");
    }
    auto config = build_serial_config(row);
    std::shared_ptr<serial::SerialSession> session;
    std::shared_ptr<serial::ChunkQueue> queue;
    std::optional<std::string> failure;
    try {
        auto opening = [&config, given_up = state_->given_up] { return serial::SerialSession::open(config, given_up); };
        std::tie(session, queue) = co_await runtime::blocking(std::move(opening));
    } catch (const std::exception& e) {
        failure = "Failed to open serial " + config.port_name + ": " + detailed(e);
    }
    if (failure) {
        RespEventSerial failed{RespEventSerial::Failed{*failure}};
        co_await deliver(sink, std::move(failed));
        throw Error(*failure);
    }

    CancelToken stop, done;
    {
        std::lock_guard lock(state_->stop_mutex);
        state_->stop = stop;
        state_->dispatcher_done = done;
    }
    {
        auto lock = co_await state_->session_mutex.lock();
        if (state_->given_up->load()) {
            // Closed while the port opened (its socket went): nobody may keep it.
            session->close();
            throw cancelled();
        }
        if (auto reader = session->take_reader()) state_->tasks.adopt_os(std::move(*reader));
        state_->session = session;
        state_->tasks.spawn(dispatch(std::move(sink), std::move(queue), stop, done));
    }
    spdlog::info("[serial] 串口打开 [{}] 成功.", config.port_name);
}

asio::awaitable<void> ClientSerial::write(std::string bytes) {
    std::shared_ptr<serial::SerialSession> session;
    {
        auto lock = co_await state_->session_mutex.lock();
        session = state_->session;
    }
    if (!session) throw Error("Session not found or already closed");
    // The port write may wait up to its time-out: off the runtime's workers,
    // and outside the lock, so that a close does not wait for it (the
    // session's queue hands over one write at a time).
    co_await runtime::blocking([&] { session->write(bytes); });
}

asio::awaitable<void> ClientSerial::close() {
    std::shared_ptr<serial::SerialSession> session;
    give_up();
    {
        auto lock = co_await state_->session_mutex.lock();
        session = std::move(state_->session);
    }
    if (session) session->close();
    std::optional<CancelToken> stop, done;
    {
        std::lock_guard lock(state_->stop_mutex);
        stop = std::exchange(state_->stop, std::nullopt);
        done = std::exchange(state_->dispatcher_done, std::nullopt);
    }
    if (stop) stop->cancel();
    // The dispatcher reports the close before the group is shut down, so the
    // session's recording always ends.
    if (done) {
        auto waiter = done->subscribe();
        if (!done->is_cancelled()) co_await waiter.wait_for(kCloseLimit);
    }
    co_await state_->tasks.shutdown_within(kCloseLimit);
}

void ClientSerial::give_up() { state_->given_up->store(true); }

}  // namespace velmora
