#include "remote/forward/socks5.hpp"

#include <spdlog/spdlog.h>

#include <array>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "remote/forward/forward_pump.hpp"
#include "remote/ssh/ssh_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmora {

namespace socks5 {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kConnect = 1;
constexpr std::uint8_t kRepCommandNotSupported = 0x07;
constexpr std::uint8_t kRepAddressNotSupported = 0x08;

// Exactly `n` bytes; an early end of the stream is an error.
asio::awaitable<std::vector<std::uint8_t>> read_exactly(tcp::socket& s, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    if (n > 0) co_await asio::async_read(s, asio::buffer(out), asio::use_awaitable);
    co_return out;
}

}  // namespace

asio::awaitable<Destination> handshake(tcp::socket& s) {
    auto ver = co_await read_exactly(s, 1);
    if (ver[0] != kVersion) throw Error("socks5 unsupported version: " + std::to_string(ver[0]));
    auto nmethods = co_await read_exactly(s, 1);
    co_await read_exactly(s, nmethods[0]);  // any offer gets "no authentication"
    static constexpr std::array<std::uint8_t, 2> method{kVersion, 0x00};
    co_await asio::async_write(s, asio::buffer(method), asio::use_awaitable);

    auto head = co_await read_exactly(s, 4);  // VER CMD RSV ATYP
    if (head[0] != kVersion) throw Error("socks5 request unsupported version: " + std::to_string(head[0]));
    if (head[1] != kConnect) {
        co_await send_reply(s, kRepCommandNotSupported);
        throw Error("socks5 unsupported command: " + std::to_string(head[1]));
    }
    Destination dst;
    switch (head[3]) {
        case 0x01: {
            auto a = co_await read_exactly(s, 4);
            asio::ip::address_v4::bytes_type b{a[0], a[1], a[2], a[3]};
            dst.host = asio::ip::address_v4(b).to_string();
            break;
        }
        case 0x03: {
            auto len = co_await read_exactly(s, 1);
            auto name = co_await read_exactly(s, len[0]);
            std::string text(name.begin(), name.end());
            if (!utf8_util::is_valid(text)) throw Error("socks5 invalid domain");
            dst.host = std::move(text);
            break;
        }
        case 0x04: {
            auto a = co_await read_exactly(s, 16);
            asio::ip::address_v6::bytes_type b{};
            std::copy(a.begin(), a.end(), b.begin());
            dst.host = asio::ip::address_v6(b).to_string();
            break;
        }
        default:
            co_await send_reply(s, kRepAddressNotSupported);
            throw Error("socks5 unsupported address type: " + std::to_string(head[3]));
    }
    auto port = co_await read_exactly(s, 2);
    dst.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
    co_return dst;
}

asio::awaitable<void> send_reply(tcp::socket& s, std::uint8_t rep) {
    const std::array<std::uint8_t, 10> reply{kVersion, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    co_await asio::async_write(s, asio::buffer(reply), asio::use_awaitable);
}

}  // namespace socks5

namespace {

// A failure's text for a log line, or none.
template <class T>
asio::awaitable<std::optional<std::string>> failed(asio::awaitable<T> op, T* out = nullptr) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
        } else {
            auto v = co_await std::move(op);
            if (out) *out = std::move(v);
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        co_return e.code().message();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> handle_dynamic_conn(tcp::socket stream, tcp::endpoint peer, std::shared_ptr<SshConnection> conn) {
    socks5::Destination dst;
    if (auto err = co_await failed(socks5::handshake(stream), &dst)) {
        spdlog::warn("[ssh] forward socks5 握手失败: {}", *err);
        co_return;
    }
    std::shared_ptr<SshChannel> channel;
    auto open = conn->open_direct_tcpip(dst.host, dst.port, peer.address().to_string(), peer.port());
    if (auto err = co_await failed(std::move(open), &channel)) {
        spdlog::warn("[ssh] forward 动态打开 direct-tcpip 失败: {}", *err);
        auto reply = socks5::send_reply(stream, 0x01);
        co_await failed(std::move(reply));
        co_return;
    }
    if (auto err = co_await failed(socks5::send_reply(stream, 0x00))) {
        spdlog::warn("[ssh] forward socks5 成功应答失败: {}", *err);
        co_return;
    }
    co_await forward_pump::pump(std::move(stream), std::move(channel));
}

}  // namespace velmora
