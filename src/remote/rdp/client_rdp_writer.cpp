// The channel write path of a session's reader side.
#include <boost/asio/use_awaitable.hpp>

#include "base/sync.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "remote/rdp/client_rdp_reader.hpp"

namespace velmora::rdp {

std::shared_ptr<SessionWriter> make_session_writer(std::unique_ptr<ChannelTransport> transport) {
    auto w = std::make_shared<SessionWriter>();
    w->transport = std::move(transport);
    return w;
}

namespace {

// The write half already reports "failed to send data: {}" itself.
class WriteHalfTransport : public ChannelTransport {
public:
    explicit WriteHalfTransport(RdpWriteHalf half) : half_(std::move(half)) {}
    Task<std::size_t> write_some(ByteView bytes) override {
        co_await half_.send(bytes);
        co_return bytes.size();
    }
    Task<void> flush() override { co_return; }
    Task<void> shutdown() override { co_await half_.shutdown(); }

private:
    RdpWriteHalf half_;
};

}  // namespace

Task<bool> ChannelTransport::write_all(ByteView rest) {
    while (!rest.empty()) {
        std::size_t n = co_await write_some(rest);
        if (n == 0) co_return false;
        rest = rest.subspan(std::min(n, rest.size()));
    }
    co_return true;
}

std::unique_ptr<ChannelTransport> channel_transport(RdpWriteHalf half) {
    return std::make_unique<WriteHalfTransport>(std::move(half));
}

Task<void> write_and_shut_down(SessionWriter& writer, std::function<std::optional<Bytes>()> build) {
    auto guard = co_await writer.mutex.lock();
    ChannelTransport& t = *writer.transport;
    try {
        std::optional<Bytes> frame = build ? build() : std::nullopt;
        const ByteView bytes = frame ? ByteView(*frame) : ByteView();
        co_await t.write_all(bytes);
        co_await t.flush();
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
    try {
        co_await t.shutdown();
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
    }
}

ReaderContext::ReaderContext(std::shared_ptr<SharedRdpState> state, std::shared_ptr<SessionWriter> writer,
                             QueueSender<DecodeJob> decode_tx)
    : state_(std::move(state)), writer_(std::move(writer)), decode_tx_(std::move(decode_tx)),
      decode_room_(std::make_shared<Notify>()) {
    if (decode_tx_) {
        std::weak_ptr<Notify> room = decode_room_;
        decode_tx_.queue().set_hooks({}, [room] {
            if (auto r = room.lock()) r->notify_all();
        });
    }
}

Task<void> ReaderContext::write_locked(ByteView data, std::uint16_t channel_id) {
    Bytes wrapped;
    std::uint16_t user = 0;
    {
        std::lock_guard g(state_->mutex);
        RdpState& s = state_->state;
        wrapped = s.security ? s.security->wrap(0, data) : Bytes(data.begin(), data.end());
        user = s.user_channel_id;
    }
    Bytes pdu = build_send_data_request(user, channel_id, wrapped);
    ChannelTransport& t = *writer_->transport;
    std::optional<std::string> failure;
    try {
        if (!co_await t.write_all(pdu)) fail(RdpError::Protocol, "failed to send data: {}", "write zero");
    } catch (const RdpProtocolError&) {
        throw;
    } catch (const boost::system::system_error& e) {
        failure = e.code().message();
    }
    if (failure) fail(RdpError::Protocol, "failed to send data: {}", *failure);
    try {
        co_await t.flush();
    } catch (const RdpProtocolError&) {
        throw;
    } catch (const boost::system::system_error& e) {
        failure = e.code().message();
    }
    if (failure) fail(RdpError::Protocol, "failed to flush data: {}", *failure);
}

Task<void> ReaderContext::write_to_channel(ByteView data, std::uint16_t channel_id) {
    auto guard = co_await writer_->mutex.lock();
    co_await write_locked(data, channel_id);
}

Task<void> ReaderContext::write_channel(ByteView data) {
    std::uint16_t io = 0;
    {
        std::lock_guard g(state_->mutex);
        io = state_->state.io_channel_id;
    }
    co_await write_to_channel(data, io);
}

Task<void> ReaderContext::write_static(std::uint16_t channel_id, ByteView data) {
    std::vector<Bytes> chunks;
    {
        std::lock_guard g(state_->mutex);
        RdpState& s = state_->state;
        s.channels.chunk_size = s.vc_chunk_size;
        chunks = s.channels.split(channel_id, data);
    }
    if (chunks.empty()) co_return;
    // One hold for every chunk: the server joins chunks per channel, so two
    // messages on one channel must not interleave.
    auto guard = co_await writer_->mutex.lock();
    for (const Bytes& chunk : chunks) co_await write_locked(chunk, channel_id);
}

Task<void> ReaderContext::write_dynamic(std::string_view name, ByteView data) {
    Bytes pdu;
    std::uint16_t drdynvc = 0;
    {
        std::lock_guard g(state_->mutex);
        RdpState& s = state_->state;
        auto id = s.dynamic_channels.channel_id(name);
        if (!id) fail(RdpError::Protocol, "dynamic channel {} is not established", name);
        auto mcs_id = s.channels.channel_id("drdynvc");
        if (!mcs_id) fail(RdpError::Protocol, "drdynvc was not negotiated for dynamic channels");
        drdynvc = *mcs_id;
        pdu = drdynvc::build_data(*id, data);
    }
    co_await write_static(drdynvc, pdu);
}

Task<void> ReaderContext::submit_decode(DecodeJob job) {
    if (!decode_tx_) fail(RdpError::Protocol, "rdp decode channel closed");
    for (;;) {
        auto room = decode_room_->subscribe();
        switch (decode_tx_.offer(job)) {
        case Offer::Queued: co_return;
        case Offer::Closed: fail(RdpError::Protocol, "rdp decode channel closed");
        case Offer::Full: break;
        }
        co_await room.wait();
    }
}

}  // namespace velmora::rdp
