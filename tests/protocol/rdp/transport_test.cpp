/*
 * Drives the transport over real loopback connections, mostly against a scripted peer. A test
 * hands the peer a list of scripts and each new connection gets the next one, so connections have
 * to be opened in list order. Coroutines connect, read or write, and a blocking helper runs them
 * to the end and lets their errors reach the checks. The cases go from framing and bounded reads
 * through the TLS upgrade and split halves to connects that fail.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "core/temp_dir.hpp"
#include "support/async.hpp"
#include "support/process_peer.hpp"
#include "support/script_peer.hpp"

namespace velmora::rdp {
namespace transport_test {

using test::bytes;

using velmora::test::ScriptPeer;

template <class T>
T run(boost::asio::awaitable<T> t) {
    return velmora::test::run_async(std::move(t));
}

// Opens a fresh connection per call, which also moves the peer on to its next script.
Task<TransportFrame> frame_from(std::uint16_t port) {
    auto t = co_await RdpTransport::connect("127.0.0.1", port, 5, 0);
    co_return co_await t.read_frame();
}

TEST(RdpTransport, frames_from_the_wire) {
    struct Case {
        std::string script;
        bool tpkt;
        std::size_t payload;
        std::uint8_t flags = 0;
    };
    // A first byte of 0x03 selects TPKT; otherwise its top two bits are the flags, and the length
    // takes one byte, or two when its high bit is set. Lengths include the header: c1 05 gives
    // flags 3 and 5 - 2 = 3 payload bytes, 80 80 03 gives flags 2 and 3 - 3 = 0.
    const std::vector<Case> good = {
        {"hex:03000004", true, 0},
        {"hex:03ff0006abcd", true, 2},     // reserved byte not checked
        {"hex:0002", false, 0},
        {"hex:c105010203", false, 3, 3},
        {"hex:808003", false, 0, 2},
        {"hex:0080030000", false, 0},       // first byte 0x00, two-byte length
        {"hex:40ffff,repeat:00:32764", false, 32764, 1},  // 0xFF 0xFF: 32767 bytes
    };
    struct Bad {
        std::string script;
        std::string msg;
    };
    // The smallest legal length is the header's own size: 4 for TPKT, 2 for the short fast-path
    // form and 3 for the long one, so 00 80 02 fails. The fourth script announces 16 bytes but
    // closes after 8.
    const std::vector<Bad> bad = {
        {"hex:03000003", "tpkt length too small: 3"},
        {"hex:0001", "fastpath length too small: 1"},
        {"hex:008002", "fastpath length too small: 2"},
        {"hex:0300001001020304,close", "failed to read data: early eof"},
        {"close", "failed to read data: early eof"},
    };
    std::vector<std::string> scripts;
    for (const auto& c : good) scripts.push_back(c.script);
    for (const auto& b : bad) scripts.push_back(b.script);
    ScriptPeer peer(scripts);
    ASSERT_NE(peer.port(), 0) << "python3 scripted peer did not start";
    for (const auto& c : good) {
        SCOPED_TRACE(c.script);
        TransportFrame f;
        try {
            f = run(frame_from(peer.port()));
        } catch (const RdpProtocolError& e) {
            ADD_FAILURE() << e.what();
            // The failed case has used up its connection, so the remaining scripts still line up
            // with their cases.
            continue;
        }
        if (c.tpkt) {
            ASSERT_TRUE(std::holds_alternative<X224Frame>(f)) << c.script;
            EXPECT_EQ(std::get<X224Frame>(f).payload.size(), c.payload) << c.script;
        } else {
            ASSERT_TRUE(std::holds_alternative<FastPathFrame>(f)) << c.script;
            EXPECT_EQ(std::get<FastPathFrame>(f).payload.size(), c.payload) << c.script;
            EXPECT_EQ(std::get<FastPathFrame>(f).flags, c.flags) << c.script;
        }
    }
    for (const auto& b : bad) EXPECT_RDP_ERROR(run(frame_from(peer.port())), RdpError::Protocol, b.msg);
}

TEST(RdpTransport, der_terminated_and_connection_phase_reads) {
    // Four scripts for DER, three for terminated messages and one for x224, used up in that order
    // by the calls below.
    ScriptPeer peer({
        "hex:3084ffffffff,hold",
        "hex:3080",
        "hex:3085",
        "hex:3084000000030102ff",
        "hex:00",
        "repeat:41:65536,hex:00",
        "repeat:41:65537,hex:00",
        "hex:0002",
    });
    ASSERT_NE(peer.port(), 0) << "python3 scripted peer did not start";
    // The lambda is kept in a named variable because its coroutine reads the captures through the
    // closure object, which has to outlive it.
    auto der = [&]() -> Task<Bytes> {
        auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
        co_return co_await t.read_der();
    };
    auto terminated = [&]() -> Task<Bytes> {
        auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
        co_return co_await t.read_terminated();
    };
    // 4 GiB announced: refused from the header, nothing allocated for it.
    EXPECT_RDP_ERROR(run(der()), RdpError::Encoding, "der element too large: 4294967295");
    // 0x80 and 0x85 announce 0 and 5 length octets, while 0x84 with four is accepted. The accepted
    // element comes back whole, header included: 6 + 3 = 9 bytes.
    EXPECT_RDP_ERROR(run(der()), RdpError::Encoding, "der length octet count invalid: 0");
    EXPECT_RDP_ERROR(run(der()), RdpError::Encoding, "der length octet count invalid: 5");
    EXPECT_EQ(run(der()), bytes({0x30, 0x84, 0, 0, 0, 3, 1, 2, 0xFF}));
    EXPECT_TRUE(run(terminated()).empty());
    // The limit of 65536 does not count the terminator, which is also left out of the result.
    EXPECT_EQ(run(terminated()).size(), 65536u);
    EXPECT_RDP_ERROR(run(terminated()), RdpError::Protocol, "NUL-terminated message too long: 65537");
    auto x224 = [&]() -> Task<Bytes> {
        auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
        co_return co_await t.read_x224();
    };
    // The same two bytes are a valid fast-path frame for read_frame; read_x224 refuses that kind.
    EXPECT_RDP_ERROR(run(x224()), RdpError::Protocol, "received fastpath frame during connection phase");
}

// The -nodes option leaves the key without a passphrase, so it can be loaded unattended. Output is
// discarded and the exit status alone tells success.
bool self_signed(const std::string& cert, const std::string& key) {
    const std::string req = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                            " -out " + cert + " >/dev/null 2>&1";
    return std::system(req.c_str()) == 0;
}

TEST(RdpTransport, tls_server_name_only_for_host_names) {
    velmora::test::TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    ASSERT_TRUE(self_signed(cert, key)) << "openssl req";
    std::string step = "tls-sni:" + cert + ":" + key;
    // One step per connection, and sni connects twice.
    ScriptPeer peer({step, step});
    ASSERT_NE(peer.port(), 0) << "python3 scripted peer did not start";
    auto sni = [&](std::string name) -> Task<std::string> {
        auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
        auto up = co_await t.upgrade_tls(name, true, std::nullopt);
        // EXPECT and not ASSERT: a fatal assertion expands to a plain return, which a coroutine
        // may not contain.
        EXPECT_TRUE(std::holds_alternative<TlsUpgraded>(up));
        Bytes got = co_await t.read_terminated();
        co_return std::string(got.begin(), got.end());
    };
    EXPECT_EQ(velmora::test::run_async(sni("127.0.0.1")), "");
    EXPECT_EQ(velmora::test::run_async(sni("localhost")), "localhost");
}

// After the split the reader runs on the read half's executor and the writer
// on a strand of its own, as a session's do (its writers take turns under a
// lock, never side by side): every record must reach the server and come
// back whole.
TEST(RdpTransport, tls_halves_read_and_write_from_different_strands) {
    velmora::test::TempDir dir;
    const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
    ASSERT_TRUE(self_signed(cert, key)) << "openssl req";
    ScriptPeer peer({"tls:" + cert + ":" + key + ",echo"});
    ASSERT_NE(peer.port(), 0) << "python3 scripted peer did not start";
    auto connect = [&]() -> Task<std::optional<std::pair<RdpReadHalf, RdpWriteHalf>>> {
        auto t = co_await RdpTransport::connect("127.0.0.1", peer.port(), 5, 0);
        auto up = co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
        EXPECT_TRUE(std::holds_alternative<TlsUpgraded>(up));
        co_return RdpTransport::split(std::move(t));
    };
    // A plain auto moves the halves out of the temporary optional, which is gone after this
    // statement.
    auto [reader, writer] = *run(connect());

    constexpr int kRecords = 20000;
    constexpr std::size_t kRecord = 48;
    // Six digits and a colon, then filler up to 48 bytes: record 27 is "000027:" and 41 times 'b'.
    // A lost, doubled or swapped record therefore shows up by its number.
    auto record = [](int i) {
        std::string r = fmt::format("{:06}:", i);
        r.resize(kRecord, char('a' + i % 26));
        return r;
    };
    auto read_all = [&]() -> Task<std::string> {
        std::string got(std::size_t(kRecords) * kRecord, '\0');
        co_await reader.read_exact(std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()));
        co_return got;
    };
    auto write_all = [&]() -> Task<void> {
        for (int i = 0; i < kRecords; ++i) {
            // r lives in the coroutine frame until send has finished, so the view into it stays
            // valid.
            std::string r = record(i);
            co_await writer.send(ByteView(reinterpret_cast<const std::uint8_t*>(r.data()), r.size()));
        }
    };
    namespace asio = boost::asio;
    // Reading starts before writing. The echo amounts to 960000 bytes, and with nobody draining it
    // the socket buffers could fill up and stall the writer.
    auto got = asio::co_spawn(reader.executor(), read_all(), asio::use_future);
    auto wrote = asio::co_spawn(asio::make_strand(runtime::io()), write_all(), asio::use_future);
    ASSERT_NO_THROW(wrote.get());
    std::string echoed;
    ASSERT_NO_THROW(echoed = got.get());
    for (int i = 0; i < kRecords; ++i)
        ASSERT_EQ(echoed.substr(std::size_t(i) * kRecord, kRecord), record(i)) << "record " << i;
}

TEST(RdpTransport, connect_failures) {
    // Nothing listens on a port that was just freed.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Port 0 in the bind let the kernel choose, so the number has to be asked for. The socket is
    // bound but not listening yet: connects are refused while the port stays taken.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::uint16_t port = ntohs(a.sin_port);
    auto attempt = [](std::uint16_t p, std::uint64_t secs) -> Task<int> {
        co_await RdpTransport::connect("127.0.0.1", p, secs, 30);
        co_return 0;
    };
    EXPECT_RDP_ERROR(run(attempt(port, 5)), RdpError::Protocol,
                     fmt::format("failed to connect to [127.0.0.1:{}]: Connection refused", port));

    // A listener whose accept queue is full drops further SYNs: the deadline decides.
    ASSERT_EQ(::listen(fd, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        // Non-blocking, since a connect that finds the queue full would otherwise hang the test
        // here.
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(c);
    }
    ::usleep(100000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_RDP_ERROR(run(attempt(port, 1)), RdpError::Protocol,
                     fmt::format("connection to [127.0.0.1:{}] timed out", port));
    // Shows that the one-second deadline was waited out; 900 ms leaves some room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    for (int c : fillers) ::close(c);
    ::close(fd);
}

}  // namespace
}  // namespace velmora::rdp
