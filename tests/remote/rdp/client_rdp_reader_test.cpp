// The session reader against a scripted server on a loopback socket: what
// each server PDU does to the session, and which end it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/task_hub.hpp"
#include "core/temp_dir.hpp"
#include "remote/rdp/channel/drive.hpp"
#include "remote/rdp/client_rdp.hpp"
#include "remote/rdp/session_fixture.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"

namespace velmora::rdp {
namespace client_rdp_reader_test {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using velmora::test::run_async;

constexpr std::uint16_t kIo = 1003, kUser = 1008, kDrdynvc = 1004, kCliprdr = 1005, kRdpdr = 1006, kRdpsnd = 1007;

void put16(Bytes& b, std::uint16_t v) {
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    put16(b, std::uint16_t(v));
    put16(b, std::uint16_t(v >> 16));
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// TPKT, X.224 data and an MCS Send Data Indication on `channel`.
Bytes indication(std::uint16_t channel, const Bytes& data) {
    Bytes mcs{0x68, std::uint8_t((kUser - 1001) >> 8), std::uint8_t(kUser - 1001), std::uint8_t(channel >> 8),
              std::uint8_t(channel), 0x70};
    if (data.size() < 0x80) {
        mcs.push_back(std::uint8_t(data.size()));
    } else {
        mcs.push_back(std::uint8_t(0x80 | (data.size() >> 8)));
        mcs.push_back(std::uint8_t(data.size()));
    }
    mcs = cat(mcs, data);
    std::size_t len = 4 + 3 + mcs.size();
    Bytes out{0x03, 0x00, std::uint8_t(len >> 8), std::uint8_t(len), 0x02, 0xF0, 0x80};
    return cat(out, mcs);
}

Bytes share_control(std::uint16_t type, const Bytes& body) {
    Bytes b;
    put16(b, std::uint16_t(6 + body.size()));
    put16(b, std::uint16_t(type | 0x10));
    put16(b, kUser);
    return cat(b, body);
}

Bytes data_pdu(std::uint8_t type2, const Bytes& body) {
    Bytes b;
    put32(b, 0x1000F);
    b.push_back(0);
    b.push_back(1);
    put16(b, std::uint16_t(body.size()));
    b.push_back(type2);
    b.push_back(0);
    put16(b, 0);
    return indication(kIo, share_control(7, cat(b, body)));
}

Bytes chunk(std::uint32_t total, std::uint32_t flags, const Bytes& data) {
    Bytes b;
    put32(b, total);
    put32(b, flags);
    return cat(b, data);
}

Bytes u32(std::uint32_t v) {
    Bytes b;
    put32(b, v);
    return b;
}

Bytes set_error_info(std::uint32_t code) { return data_pdu(0x2F, u32(code)); }

Task<std::optional<RdpTransport>> connect_plain(std::uint16_t port) {
    co_return co_await RdpTransport::connect("127.0.0.1", port, 5, 0);
}

// A reader on a real socket whose other end the test writes.
class ReaderRig {
public:
    explicit ReaderRig(std::optional<std::string> drive_path = std::nullopt)
        : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), server_(io_) {
        const std::uint16_t port = acceptor_.local_endpoint().port();
        std::thread accept([this] { acceptor_.accept(server_); });
        std::optional<RdpTransport> transport = run_async(connect_plain(port));
        accept.join();
        auto [read_half, write_half] = RdpTransport::split(std::move(*transport));

        auto state = std::make_shared<SharedRdpState>();
        state->state.channels = ChannelTable::create({kDrdynvc, kCliprdr, kRdpdr, kRdpsnd});
        state->state.io_channel_id = kIo;
        state->state.user_channel_id = kUser;
        state->state.desktop_width = 640;
        state->state.desktop_height = 480;
        auto writer = make_session_writer(channel_transport(std::move(write_half)));
        auto [tx, rx] = make_queue<RespEventRdp>(kEventQueueCapacity);
        events_ = std::move(rx);
        ReaderSetup setup;
        auto settings = std::make_shared<RdpSettings>();
        settings->drive_path = std::move(drive_path);
        setup.settings = settings;
        setup.events = tx;
        setup.event_wake = std::make_shared<EventWake>();
        auto wake = setup.event_wake;
        tx.queue().set_hooks({}, [wake] { wake->room.notify_all(); });
        setup.width = 640;
        setup.height = 480;
        setup.frame_stats = std::make_shared<FrameStats>();
        setup.focus_region = std::make_shared<FocusRegion>();
        setup.audio = [] { return std::unique_ptr<rdpsnd::AudioOutput>(); };
        state_ = state;
        auto ctx = ReaderContext::start(state, writer, tasks_, std::move(setup));
        client_ = ClientRdp::create();
        stop_ = std::make_shared<StopSignal>();
        tasks_.spawn(run_reader(std::move(ctx), std::move(read_half), client_, stop_));
    }
    ~ReaderRig() { run_async(tasks_.shutdown_within(2s)); }

    void send(const Bytes& b) { boost::asio::write(server_, boost::asio::buffer(b)); }
    const std::shared_ptr<SharedRdpState>& state() const { return state_; }
    // The data of the client's next MCS Send Data Request, without its
    // channel chunk header.
    Bytes next_channel_message() {
        std::uint8_t head[4];
        boost::asio::read(server_, boost::asio::buffer(head));
        Bytes rest(std::size_t((head[2] << 8) | head[3]) - 4);
        boost::asio::read(server_, boost::asio::buffer(rest));
        std::size_t at = 3 + 1 + 2 + 2 + 1;  // X.224 data, 0x64, initiator, channel, priority
        std::size_t len = rest.at(at);
        if (len & 0x80) len = ((len & 0x7F) << 8) | rest.at(++at);
        ++at;
        return Bytes(rest.begin() + std::ptrdiff_t(at) + 8, rest.begin() + std::ptrdiff_t(at + len));
    }
    void hang_up() { server_.close(); }
    void stop() { stop_->fire(); }

    // The error texts reaching the viewer within `limit`.
    std::vector<std::string> errors(std::chrono::milliseconds limit) {
        std::vector<std::string> out;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto got = events_.receive_for(50ms);
            if (got.closed) break;
            if (got.item)
                if (auto* e = std::get_if<RespEventRdp::Error>(&got.item->kind)) out.push_back(e->text);
        }
        return out;
    }
    // Waits until the reader, the decode and the encode thread are gone.
    bool ended() {
        return velmora::test::eventually([&] {
            return tasks_.task_count() == 0 && test::threads_named("rdp-decode") == 0 && test::threads_named("rdp-encode") == 0;
        });
    }
    std::size_t bytes_readable() {
        boost::asio::socket_base::bytes_readable n(true);
        server_.io_control(n);
        return n.get();
    }

private:
    boost::asio::io_context io_;
    tcp::acceptor acceptor_;
    tcp::socket server_;
    TaskGroup tasks_;
    QueueReceiver<RespEventRdp> events_;
    std::shared_ptr<ClientRdp> client_;
    std::shared_ptr<StopSignal> stop_;
    std::shared_ptr<SharedRdpState> state_;
};

TEST(RdpSessionReader, fatal_server_pdus_end_the_session_with_their_message) {
    struct Case {
        const char* name;
        Bytes frames;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"set error info 1", set_error_info(1), ""},  // text checked below
        {"disconnect provider ultimatum", Bytes{0x03, 0x00, 0x00, 0x09, 0x02, 0xF0, 0x80, 0x21, 0x80},
         "server disconnected MCS connection: reason=3"},
        {"confirm active from the server", indication(kIo, share_control(3, Bytes(8, 0))),
         "unexpected PDU during session: 0x03"},
        {"share type 0x0b", indication(kIo, share_control(0x0B, {})), "unexpected PDU during session: 0x0b"},
        {"data on an unknown channel", indication(1009, chunk(3, 3, {1, 2, 3})),
         "received data on an unnegotiated static channel: id=1009"},
        {"a 7-byte chunk", indication(kCliprdr, Bytes{1, 2, 3, 4, 5, 6, 7}), "need 4 bytes, have 3"},
        {"play sound of 0 Hz", data_pdu(0x22, cat(u32(100), u32(0))), "PLAY_SOUND invalid frequency: 0 Hz"},
        {"a tpkt length of 2", Bytes{0x03, 0x00, 0x00, 0x02}, "tpkt length too small: 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::test::LogCapture log;
        ReaderRig rig;
        rig.send(c.frames);
        auto errors = rig.errors(1500ms);
        ASSERT_EQ(errors.size(), 1u);
        if (c.error.empty())
            EXPECT_TRUE(errors[0].ends_with(" (errorInfo=0x00000001)")) << errors[0];
        else
            EXPECT_EQ(errors[0], c.error);
        EXPECT_EQ(log.count("[rdp] Rdp 会话读取中断: " + errors[0]), 1u);
        // The reader closed the session: with none open, close says so.
        EXPECT_TRUE(velmora::test::eventually([&] { return log.count("[rdp] Rdp关闭.") == 1; }));
        EXPECT_TRUE(rig.ended());
    }
}

TEST(RdpSessionReader, a_closed_connection_is_reported_as_a_read_failure) {
    ReaderRig rig;
    rig.hang_up();
    auto errors = rig.errors(1500ms);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("failed to read data: ")) << errors[0];
    EXPECT_TRUE(rig.ended());
}

TEST(RdpSessionReader, harmless_and_bad_channel_data_leave_the_session_running) {
    velmora::test::LogCapture log;
    ReaderRig rig;
    Bytes flow{0x00, 0x80, 0x41, 0, 0, 0, 0, 0};
    rig.send(set_error_info(0));
    rig.send(indication(kIo, flow));
    rig.send(indication(kIo, share_control(6, Bytes(6, 0))));  // Deactivate All
    rig.send(data_pdu(0x1F, Bytes(4, 0)));                       // Synchronize: ignored
    // Garbage on the clipboard channel, a message past the 64 MiB cap, and
    // a suspend chunk.
    rig.send(indication(kCliprdr, chunk(4, 3, {0xFF, 0xFF, 0xFF, 0xFF})));
    rig.send(indication(kCliprdr, chunk((64u << 20) + 1, 1, {1, 2, 3})));
    rig.send(indication(kRdpdr, chunk(3, 0x23, {1, 2, 3})));
    EXPECT_TRUE(rig.errors(700ms).empty());
    auto warned = [&](const std::string& prefix) {
        auto lines = log.lines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_TRUE(warned("[rdp] rdp 通道 cliprdr 处理失败: "));
    EXPECT_TRUE(warned("[rdp] rdp 通道 cliprdr 处理失败: invalid sequence of protocol bytes: virtual channel message too long"));
    // Still reading: the next fatal PDU is the one reported.
    rig.send(set_error_info(1));
    auto errors = rig.errors(1500ms);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].ends_with("(errorInfo=0x00000001)"));
    EXPECT_TRUE(rig.ended());
}

TEST(RdpSessionReader, the_stop_signal_ends_the_reader_quietly) {
    velmora::test::LogCapture log;
    ReaderRig rig;
    rig.stop();
    EXPECT_TRUE(rig.ended());
    EXPECT_TRUE(rig.errors(300ms).empty());
    EXPECT_EQ(log.count("[rdp] Rdp关闭."), 0u);
}

TEST(RdpSessionReader, a_monitor_ready_on_cliprdr_is_answered_on_the_same_channel) {
    ReaderRig rig;
    Bytes ready{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};  // CB_MONITOR_READY, no body
    rig.send(indication(kCliprdr, chunk(8, 3, ready)));
    EXPECT_TRUE(velmora::test::eventually([&] { return rig.bytes_readable() > 0; }, 2s));
    EXPECT_TRUE(rig.errors(200ms).empty());
}

Bytes file_contents_request(std::uint32_t stream, std::uint32_t index, bool size, std::uint64_t position,
                            std::uint32_t count) {
    Bytes body;
    put32(body, stream);
    put32(body, index);
    put32(body, size ? 1 : 2);
    put32(body, std::uint32_t(position));
    put32(body, std::uint32_t(position >> 32));
    put32(body, count);
    Bytes pdu;
    put16(pdu, 8);  // CB_FILECONTENTS_REQUEST
    put16(pdu, 0);
    put32(pdu, std::uint32_t(body.size()));
    pdu = cat(pdu, body);
    return indication(kCliprdr, chunk(std::uint32_t(pdu.size()), 3, pdu));
}

TEST(RdpSessionReader, the_server_reads_offered_local_files_through_file_contents) {
    velmora::test::TempDir dir;
    auto ten = dir.path() / "ten.bin";
    std::ofstream(ten, std::ios::binary) << "0123456789";
    auto gone = dir.path() / "gone.bin";
    std::ofstream(gone, std::ios::binary) << "x";
    velmora::test::LogCapture log;
    ReaderRig rig;
    {
        std::lock_guard g(rig.state()->mutex);
        auto& files = rig.state()->state.clipboard.local_files;
        files.push_back(cliprdr::FileEntry{ten.string(), "ten.bin", 10, 0, false});
        files.push_back(cliprdr::FileEntry{gone.string(), "gone.bin", 1, 0, false});
    }
    std::filesystem::remove(gone);
    // msgType 9, flags (1 ok, 2 failed), then the stream id and the bytes.
    auto response = [](std::uint16_t flags, std::uint32_t stream, const Bytes& data) {
        Bytes r;
        put16(r, 9);
        put16(r, flags);
        put32(r, std::uint32_t(4 + data.size()));
        put32(r, stream);
        return cat(r, data);
    };
    struct Case {
        const char* name;
        Bytes request;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"size", file_contents_request(7, 0, true, 0, 8), response(1, 7, cat(u32(10), u32(0)))},
        {"range past the end", file_contents_request(8, 0, false, 8, 100), response(1, 8, Bytes{'8', '9'})},
        {"index past the list", file_contents_request(9, 3, false, 0, 4), response(2, 9, {})},
        {"a deleted file", file_contents_request(10, 1, false, 0, 4), response(2, 10, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.send(c.request);
        EXPECT_EQ(rig.next_channel_message(), c.expected);
    }
    auto lines = log.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("[rdp] rdp 剪贴板文件读取失败: "); }),
              1);
    EXPECT_TRUE(rig.errors(200ms).empty());
}

// rdpdr Device I/O Request to the drive (device 1): component "rD", packet "IR".
Bytes device_io_request(std::uint32_t file_id, std::uint32_t completion_id, std::uint32_t major, const Bytes& data) {
    Bytes pdu;
    put16(pdu, 0x4472);
    put16(pdu, 0x4952);
    put32(pdu, 1);
    put32(pdu, file_id);
    put32(pdu, completion_id);
    put32(pdu, major);
    put32(pdu, 0);
    pdu = cat(pdu, data);
    return indication(kRdpdr, chunk(std::uint32_t(pdu.size()), 3, pdu));
}

TEST(RdpSessionReader, the_shared_folder_is_served_on_the_device_channel) {
    velmora::test::TempDir dir;
    std::ofstream(dir.path() / "a.txt", std::ios::binary) << "0123456789";
    ReaderRig rig(dir.path().string());

    // Create: read access, FILE_OPEN, the name in UTF-16 with its terminator.
    Bytes create;
    put32(create, 0x80000000);
    create.resize(create.size() + 16);  // allocation size, attributes, share access
    put32(create, 1);
    put32(create, 0);
    Bytes name = drive::encode_utf16("a.txt");
    name.insert(name.end(), 2, 0);
    put32(create, std::uint32_t(name.size()));
    rig.send(device_io_request(0, 41, 0, cat(create, name)));
    // Completion: header, device 1, completion id, status, then the file id.
    Bytes opened = rig.next_channel_message();
    ASSERT_GE(opened.size(), 20u);
    EXPECT_EQ(Bytes(opened.begin(), opened.begin() + 16), cat(cat(Bytes{0x72, 0x44, 0x43, 0x49}, u32(1)), cat(u32(41), u32(0))));
    const std::uint32_t file_id = std::uint32_t(opened[16] | opened[17] << 8 | opened[18] << 16 | opened[19] << 24);

    // Read 4 bytes at offset 3: the length and the bytes come back in the completion.
    Bytes read = cat(u32(4), cat(u32(3), u32(0)));
    read.resize(read.size() + 20);
    rig.send(device_io_request(file_id, 42, 3, read));
    const Bytes expected = cat(cat(Bytes{0x72, 0x44, 0x43, 0x49}, u32(1)), cat(cat(u32(42), u32(0)), cat(u32(4), Bytes{'3', '4', '5', '6'})));
    EXPECT_EQ(rig.next_channel_message(), expected);

    // A request for another device is refused there and then.
    Bytes other = device_io_request(0, 43, 3, read);
    other[other.size() - read.size() - 20] = 2;
    rig.send(other);
    EXPECT_EQ(rig.next_channel_message(),
              cat(cat(Bytes{0x72, 0x44, 0x43, 0x49}, u32(2)), cat(u32(43), u32(0xC0000001))));
    EXPECT_TRUE(rig.errors(200ms).empty());
}

}  // namespace
}  // namespace velmora::rdp
