#include "collect/collector/impl/collector_tls_cert.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/dao/dao_device.hpp"
#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "collect/collector/impl/collector_tcp.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"
#include "core/race.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

namespace {

// The signature schemes offered; any certificate is read, weak ones included.
constexpr const char* kSigalgs =
    "RSA+SHA1:ECDSA+SHA1:RSA+SHA256:ECDSA+SHA256:RSA+SHA384:ECDSA+SHA384:RSA+SHA512:ECDSA+SHA512:"
    "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

// A DNS name as a TLS server name: letters, digits, "-" and "_" in dot
// separated labels of 1..63 bytes, 253 bytes at most, one trailing dot.
bool dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

}  // namespace

asio::awaitable<void> CollectorTlsCert::start() {
    agent_->register_collector(std::make_shared<CollectorTlsCert>(*this));
    co_return;
}

IndicatorArgTemplate CollectorTlsCert::get_arg_template() const {
    return {"tls-port", 2, "job.indicator.arg.tlsCert.port", 7};
}

Collector::Task<double> CollectorTlsCert::cert_days_left(std::string host, std::uint16_t port) {
    using namespace velmora::race_ops;
    boost::system::error_code not_address;
    auto address = asio::ip::make_address(host, not_address);
    if (not_address && !dns_name(host)) throw Error("invalid DNS name");

    ssl::context tls(ssl::context::tls_client);
    SSL_CTX* raw = tls.native_handle();
    SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
    SSL_CTX_set_security_level(raw, 0);
    SSL_CTX_set1_sigalgs_list(raw, kSigalgs);
    tls.set_verify_mode(ssl::verify_none);

    auto ex = co_await asio::this_coro::executor;
    ssl::stream<tcp::socket> stream(ex, tls);
    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    boost::system::error_code timer_ec;
    {
        asio::steady_timer timer(ex, kConnectLimit);
        auto attempt = [&]() -> asio::awaitable<void> {
            if (!not_address) {
                co_await own_listener::async_connect(stream.next_layer(), std::array{tcp::endpoint(address, port)},
                                                     asio::redirect_error(asio::use_awaitable, ec));
                co_return;
            }
            auto endpoints = co_await resolver.async_resolve(host, std::to_string(port),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            co_await own_listener::async_connect(stream.next_layer(), endpoints,
                                                 asio::redirect_error(asio::use_awaitable, ec));
        };
        auto raced = co_await (attempt() || timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        if (raced.index() == 1) throw Error(fmt::format("connection timed out ({}s)", kConnectLimit.count()));
        if (ec) throw Error(ec.message());
    }
    // The server name goes out for a DNS name only.
    if (not_address) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
    {
        asio::steady_timer timer(ex, kHandshakeLimit);
        auto raced = co_await (stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec)) ||
                               timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_ec)));
        if (raced.index() == 1) throw Error(fmt::format("TLS handshake timed out ({}s)", kHandshakeLimit.count()));
        if (ec) throw Error(ec.message());
    }
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.native_handle());
    if (!chain) throw Error("server returned no certificate");
    if (sk_X509_num(chain) == 0) throw Error("server certificate chain is empty");
    // The leaf, read back from its DER bytes.
    unsigned char* der = nullptr;
    int len = i2d_X509(sk_X509_value(chain, 0), &der);
    if (len <= 0) throw Error("failed to parse certificate: not encodable as DER");
    const unsigned char* p = der;
    std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, len), &X509_free);
    OPENSSL_free(der);
    if (!leaf) throw Error("failed to parse certificate: invalid DER");
    int days = 0;
    int secs = 0;
    // From now (read after the handshake) to the end of validity.
    if (!ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(leaf.get()))) {
        throw Error("failed to parse certificate: invalid notAfter time");
    }
    boost::system::error_code ignored;
    stream.next_layer().close(ignored);
    co_return (static_cast<double>(days) * 86400.0 + static_cast<double>(secs)) / 86400.0;
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorTlsCert::collection(const CollectContext& ctx) const {
    auto host = co_await CollectorTcp(devices_, agent_).resolve_host(ctx);
    auto arg = ctx.arg();
    std::uint16_t port = (arg ? CollectorTcp::parse_port(arg->value) : std::nullopt).value_or(kDefaultPort);
    JobIndicatorValue sample;
    try {
        auto days = co_await cert_days_left(host, port);
        auto text = fmt::format("{:.1f}", days);
        if (text == "-0.0") text = "0.0";  // a few seconds past the end is still the last day's "0.0"
        sample = ctx.new_value(std::move(text), true, std::nullopt);
    } catch (const std::exception& e) {
        sample = ctx.new_value(std::nullopt, false, fmt::format("TLS certificate probe failed: {}", e.what()));
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[collect] job_id={} host={} port={} success={} value={}", ctx.job_id(), host, port,
                      sample.success, sample.value ? fmt::format("Some(\"{}\")", *sample.value) : "None");
    }
    std::vector<JobIndicatorValue> out;
    out.push_back(std::move(sample));
    co_return out;
}

VELMORA_COMPONENT(CollectorTlsCert, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorTlsCert>(app.require<DeviceDao>(), app.require<AgentCollector>());
});

}  // namespace velmora
