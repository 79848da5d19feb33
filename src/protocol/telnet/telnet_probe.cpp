#include "protocol/telnet/telnet_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/io/read_before.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace asio = boost::asio;

namespace velmora::telnet::probe {

namespace {

bool is_answer(std::uint8_t command, std::uint8_t option) {
    switch (option) {
        case opt::binary: return command >= cmd::WILL && command <= cmd::DONT;
        case opt::echo:
        case opt::sga: return command == cmd::WILL || command == cmd::WONT;
        case opt::terminal_type:
        case opt::naws: return command == cmd::DO || command == cmd::DONT;
        default: return false;
    }
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

bool holds_negotiation_answer(std::string_view b) {
    for (std::size_t i = 0; i + 2 < b.size(); ++i) {
        if (static_cast<std::uint8_t>(b[i]) != cmd::IAC) continue;
        if (is_answer(static_cast<std::uint8_t>(b[i + 1]), static_cast<std::uint8_t>(b[i + 2]))) return true;
    }
    return false;
}

TelnetProbeResult classify_probe_response(std::string_view bytes) {
    if (holds_negotiation_answer(bytes)) return IsTelnet{};
    if (!utf8_util::is_valid(bytes)) return NotTelnet{std::string(kNotTelnet)};
    // Leading white space only: a greeting "220 " keeps its blank.
    auto trimmed = utf8_util::trim(bytes);
    auto text = trimmed.empty() ? trimmed : bytes.substr(static_cast<std::size_t>(trimmed.data() - bytes.data()));
    for (std::string_view other : {"SSH-", "HTTP/", "FTP", "220 ", "SMTP"}) {
        if (starts_with_ci(text, other)) return NotTelnet{std::string(kNotTelnet)};
    }
    if (bytes.empty()) return PlainText{"probe: no output from peer yet, continuing as NVT"};
    return PlainText{"probe: no negotiation response seen, continuing as NVT text"};
}

boost::asio::awaitable<ProbeOutcome> probe_telnet(asio::ip::tcp::socket& stream, std::chrono::milliseconds window) {
    ProbeOutcome out{TelnetCodec{}, {}, IsTelnet{}};

    std::string requests;
    for (auto [c, o] : {std::pair{cmd::WILL, opt::naws}, {cmd::WILL, opt::terminal_type}, {cmd::DO, opt::echo},
                        {cmd::DO, opt::sga}}) {
        for (auto& e : out.codec.negotiate(c, o)) {
            if (auto* s = std::get_if<ev::Send>(&e)) requests += s->bytes;
        }
    }
    auto [werr, wn] = co_await asio::async_write(stream, asio::buffer(requests), asio::as_tuple(asio::use_awaitable));
    if (werr) throw Error("send telnet probe negotiation", Error(werr.message()));

    const auto end = std::chrono::steady_clock::now() + window;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    char buf[1024];
    for (;;) {
        if (std::chrono::steady_clock::now() >= end) break;
        timer.expires_at(end);
        // Bytes the probe reads go on to the session: none may be dropped
        // as the window ends.
        const auto r = co_await io::read_some_before(stream, timer, asio::buffer(buf));
        if (r.expired) break;
        if (r.error == asio::error::eof) throw Error("remote endpoint closed before telnet negotiation");
        if (r.error) throw Error("read telnet probe response", Error(r.error.message()));
        out.window.append(buf, r.bytes);
        if (out.window.size() >= 3 && holds_negotiation_answer(out.window)) break;
    }
    out.result = classify_probe_response(out.window);
    if (auto* no = std::get_if<NotTelnet>(&out.result)) throw Error(no->message);
    co_return std::move(out);
}

}  // namespace velmora::telnet::probe
