#include "remote/telnet/shell/client_telnet_shell.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/io/read_before.hpp"
#include "base/sync.hpp"
#include "core/error.hpp"
#include "core/shell_text.hpp"
#include "core/utf8_util.hpp"
#include "protocol/telnet/telnet_probe.hpp"
#include "protocol/telnet/telnet_subneg.hpp"
#include "remote/telnet/client_telnet.hpp"
#include "remote/telnet/gate/telnet_session_gate.hpp"
#include "remote/telnet/prompt/prompt_pattern.hpp"
#include "remote/telnet/prompt/prompt_text.hpp"
#include "remote/telnet/telnet_stream.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace velmora {

using namespace telnet;
namespace pt = telnet::prompt_text;

namespace {

constexpr auto kReadSlice = std::chrono::milliseconds(50);
constexpr auto kLoginTimeout = std::chrono::seconds(60);
constexpr auto kPagingDeadline = std::chrono::seconds(60);
constexpr std::uint32_t kQuietCycles = 6;
constexpr std::uint32_t kWakeUps = 6;
constexpr std::uint32_t kCredentialSends = 5;
constexpr std::int64_t kSilenceWhole = 14;  // more than this many whole seconds
constexpr int kSilenceShown = 15;

// Text between double quotes with backslash escapes for quotes, backslashes
// and control characters.
std::string quote_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
}

bool silent_too_long(Clock::time_point last) {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last).count() > kSilenceWhole;
}

}  // namespace

struct ClientTelnetShell::Session {
    TelnetPermit permit;
    std::string buffer;
    TelnetCodec codec;
    std::string prompt;
    std::string terminal_type;
    tcp::socket socket;
    TelnetPromptPattern patterns;
    std::chrono::seconds cmd_verify_timeout;
    bool cmd_verify;

    // ---- channel I/O ----

    asio::awaitable<void> write_bytes(std::string_view bytes, std::string_view context) {
        auto [err, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                                                   asio::as_tuple(asio::use_awaitable));
        if (!err && n < bytes.size()) err = asio::error::make_error_code(asio::error::eof);
        if (err) throw Error(fmt::format("{}{}", context, err.message()));
    }

    asio::awaitable<void> write_text(std::string_view text) {
        auto encoded = codec.send_text(text);
        if (auto* e = std::get_if<ev::Error>(&encoded)) throw Error(e->error.message);
        co_await write_bytes(std::get<ev::Send>(encoded).bytes, "failed to write telnet data: ");
    }

    asio::awaitable<std::string> consume_events(std::string bytes) {
        if (bytes.empty()) co_return std::string();
        auto events = codec.receive(bytes);
        std::string chunk;
        for (auto& event : events) {
            if (auto* d = std::get_if<ev::Data>(&event)) {
                chunk += shell_text::decode_shell_bytes(d->bytes);
            } else if (auto* s = std::get_if<ev::Send>(&event)) {
                co_await write_bytes(s->bytes, "failed to write telnet negotiation response: ");
            } else if (auto* t = std::get_if<ev::TerminalType>(&event)) {
                if (t->command == sub::SEND) {
                    const auto frame = subnegotiation::encode_terminal_type_is(terminal_type);
                    co_await write_bytes(frame, "failed to write telnet terminal type: ");
                }
            } else if (auto* e = std::get_if<ev::Environ>(&event)) {
                if (e->command == sub::SEND) {
                    const auto frame = environ::encode_new_environ(sub::IS, {});
                    co_await write_bytes(frame, "failed to write telnet environment variables: ");
                }
            } else if (auto* err = std::get_if<ev::Error>(&event)) {
                throw Error("telnet protocol error: " + err->error.message);
            }
        }
        // CR LF is one line end here: a shell's bare CR right after it (bash
        // sends one after each command) then moves nothing, as on a screen.
        if (!buffer.empty() && buffer.back() == '\r' && !chunk.empty() && chunk.front() == '\n') buffer.pop_back();
        std::string folded;
        folded.reserve(chunk.size());
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') continue;
            folded.push_back(chunk[i]);
        }
        buffer += folded;
        co_return folded;
    }

    asio::awaitable<std::string> read_channel() {
        char buf[8192];
        asio::steady_timer timer(co_await asio::this_coro::executor, kReadSlice);
        const auto r = co_await io::read_some_before(socket, timer, asio::buffer(buf));
        if (r.expired || (!r.error && r.bytes == 0)) co_return std::string();
        if (r.error == asio::error::eof) throw Error("telnet connection closed by peer");
        if (r.error) throw Error("failed to read telnet data: " + r.error.message());
        std::string got(buf, r.bytes);
        auto text = co_await consume_events(std::move(got));
        co_return text;
    }

    // ---- login ----

    asio::awaitable<void> negotiate() {
        TelnetEvents events = codec.negotiate(cmd::DO, opt::eor);
        auto naws = codec.subnegotiation(opt::naws, std::string{0x01, '\xff', 0x03, '\xe8'});
        events.insert(events.end(), naws.begin(), naws.end());
        for (auto& e : events) {
            if (auto* s = std::get_if<ev::Send>(&e)) co_await write_bytes(s->bytes, "failed to write telnet negotiation: ");
        }
    }

    asio::awaitable<void> send_credential(const std::string& credential) {
        const auto line = pt::normalize_command(credential);
        co_await write_text(line);
        buffer.clear();
    }

    asio::awaitable<void> login(std::optional<std::string> user, std::optional<std::string> password) {
        const auto deadline = Clock::now() + kLoginTimeout;
        std::uint32_t users_sent = 0, passwords_sent = 0, quiet = 0, wakeups = 0;
        for (;;) {
            if (Clock::now() >= deadline) throw Error("telnet login timed out, device prompt not matched");
            auto piece = co_await read_channel();
            quiet = piece.empty() ? quiet + 1 : 0;
            auto tail = tail_view(buffer);
            const bool user_prompt = patterns.is_username_prompt(tail);
            // The password goes out once: asked for again, the login was refused.
            if (passwords_sent > 0 && (user_prompt || patterns.is_password_prompt(tail))) {
                throw Error("telnet login failed: the device asked for credentials again after the password was sent");
            }
            if (auto u = pick_credential(user, users_sent, user_prompt)) {
                co_await send_credential(*u);
                ++users_sent;
                continue;
            }
            if (auto p = pick_credential(password, passwords_sent, patterns.is_password_prompt(tail))) {
                co_await send_credential(*p);
                ++passwords_sent;
                continue;
            }
            if (patterns.is_device_prompt(tail)) {
                if (users_sent + passwords_sent > 0 || quiet >= kQuietCycles) co_return;
                continue;
            }
            if (quiet < kQuietCycles) continue;
            if (wakeups < kWakeUps) {
                co_await write_text("\r");
                ++wakeups;
                quiet = 0;
                continue;
            }
            throw Error("telnet login failed: device neither asked for credentials nor showed a recognizable prompt");
        }
    }

    // ---- command execution ----

    asio::awaitable<void> find_prompt(Clock::time_point deadline) {
        buffer.clear();
        co_await write_text("\r");
        auto last = Clock::now();
        for (;;) {
            if (Clock::now() >= deadline) {
                throw Error("timed out confirming device prompt; adjust the prompt regex in the device Telnet config");
            }
            auto piece = co_await read_channel();
            if (!piece.empty()) {
                last = Clock::now();
                auto tail = tail_view(buffer);
                if (patterns.is_device_prompt(tail)) {
                    prompt = pt::extract_prompt_line(tail).value_or("");
                    co_return;
                }
            } else if (silent_too_long(last)) {
                throw Error(fmt::format(
                    "device silent for {}s without echoing a prompt; adjust the prompt regex in the device Telnet config",
                    kSilenceShown));
            }
        }
    }

    asio::awaitable<bool> continue_paging() {
        const auto start = window_start(buffer);
        auto m = patterns.find_more_prompt(std::string_view(buffer).substr(start));
        if (!m) co_return false;
        const auto cut_start = start + m->first;
        auto cut_end = start + m->second;
        while (cut_end < buffer.size() && (buffer[cut_end] == '\b' || buffer[cut_end] == '\r' || buffer[cut_end] == ' ')) {
            ++cut_end;
        }
        buffer.erase(cut_start, cut_end - cut_start);
        co_await write_text(patterns.more_response);
        co_return true;
    }

    asio::awaitable<void> read_until_command_echo(const std::string& line, Clock::time_point echo_deadline,
                                                  const OutputChunkCallback& on_chunk) {
        auto expected = std::string(utf8_util::trim(line));
        if (expected.empty()) co_return;
        auto last = Clock::now();
        for (;;) {
            auto view = pt::strip_backspaces(tail_view(buffer));
            if (view.find(expected) != std::string::npos) co_return;
            if (Clock::now() >= echo_deadline) {
                throw Error(fmt::format("command {} echo verification timed out, command echo not seen (disable "
                                        "cmd_verify or increase its timeout in the device Telnet config)",
                                        quote_text(line)));
            }
            auto piece = co_await read_channel();
            if (!piece.empty()) {
                last = Clock::now();
                if (on_chunk) {
                    std::string copy = piece;
                    co_await (*on_chunk)(std::move(copy));
                }
            } else if (silent_too_long(last)) {
                throw Error(fmt::format("command {} silent for {}s without command echo, channel out of sync",
                                        quote_text(line), kSilenceShown));
            }
            co_await continue_paging();
        }
    }

    asio::awaitable<std::string> read_until_prompt(const std::string& line, Clock::time_point deadline,
                                                   const OutputChunkCallback& on_chunk) {
        auto last = Clock::now();
        for (;;) {
            if (Clock::now() >= deadline) {
                throw Error(fmt::format("command {} exceeded total execution timeout, prompt {} not matched",
                                        quote_text(line), prompt));
            }
            auto piece = co_await read_channel();
            if (!piece.empty()) {
                last = Clock::now();
                if (on_chunk) {
                    std::string copy = piece;
                    co_await (*on_chunk)(std::move(copy));
                }
                if (spdlog::should_log(spdlog::level::debug)) {
                    auto tail = tail_view(buffer);
                    spdlog::debug("[telnet] 收到数据 matched={} expect={} tail={} delta={}",
                                  patterns.is_command_end(prompt, tail), prompt, quote_text(tail), quote_text(piece));
                }
            } else if (silent_too_long(last)) {
                throw Error(fmt::format("command {} silent for {}s without prompt {}, treated as hung", quote_text(line),
                                        kSilenceShown, prompt));
            }
            const bool paged = co_await continue_paging();
            if (paged) continue;
            auto tail = tail_view(buffer);
            if (patterns.is_command_end(prompt, tail)) co_return pt::extract_prompt_line(tail).value_or("");
        }
    }

    asio::awaitable<std::string> exec_line(const std::string& line, Clock::time_point deadline,
                                           const OutputChunkCallback& on_chunk) {
        co_await find_prompt(deadline);
        buffer.clear();
        const auto command = pt::normalize_command(line);
        co_await write_text(command);
        if (cmd_verify) co_await read_until_command_echo(line, std::min(deadline, Clock::now() + cmd_verify_timeout), on_chunk);
        auto final_prompt = co_await read_until_prompt(line, deadline, on_chunk);
        auto text = pt::render_backspaces(pt::normalize_linefeeds(pt::strip_ansi_escape_codes(buffer)));
        text = pt::strip_command_echo(line, text);
        text = pt::strip_trailing_prompt(final_prompt, text);
        text = pt::trim_line_ends(text);
        co_return std::string(pt::trim_end(text));
    }
};

ClientTelnetShell::ClientTelnetShell(std::string session_id)
    : session_id_(std::move(session_id)), mutex_(std::make_shared<AsyncMutex>()) {}
ClientTelnetShell::~ClientTelnetShell() = default;

bool ClientTelnetShell::is_open() const { return session_ != nullptr; }

std::string ClientTelnetShell::resolve_terminal_type(const TelnetTarget& target) {
    auto config = target.config.read();
    try {
        if (auto listed = entity::config_telnet::get_terminal_types(*config)) {
            for (auto& t : *listed) {
                if (!t.empty()) return t;
            }
        }
    } catch (const std::exception&) {
    }
    try {
        auto base = entity::get_base(*config);
        if (!base.term.empty()) return base.term;
    } catch (const std::exception&) {
    }
    return "vt100";
}

std::optional<std::string> ClientTelnetShell::resolve_disable_paging(const TelnetTarget& target, std::uint16_t os_code) {
    auto configured = target.config.read()->disable_paging_command;
    if (configured) {
        auto t = utf8_util::trim(*configured);
        if (t.empty()) return std::nullopt;
        return std::string(t);
    }
    switch (os_code) {
        case 601:
        case 604:
        case 605: return "terminal length 0";
        case 602: return "screen-length 0 temporary";
        case 603: return "screen-length disable";
        default: return std::nullopt;
    }
}

std::uint16_t ClientTelnetShell::known_os_code(std::int16_t os) {
    const bool known = (os >= 101 && os <= 109) || os == 199 || os == 201 || os == 301 || os == 401 || os == 501 ||
                       os == 502 || (os >= 601 && os <= 605) || os == 699;
    return known ? static_cast<std::uint16_t>(os) : 0;
}

std::optional<std::string> ClientTelnetShell::pick_credential(const std::optional<std::string>& credential,
                                                              std::uint32_t sent, bool prompt_on_screen) {
    if (!prompt_on_screen || sent >= kCredentialSends || !credential) return std::nullopt;
    auto t = utf8_util::trim(*credential);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::size_t ClientTelnetShell::window_start(std::string_view text) {
    if (text.size() <= kWindow) return 0;
    auto at = text.size() - kWindow;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    return at;
}

std::string ClientTelnetShell::tail_view(std::string_view text) {
    return pt::normalize_linefeeds(pt::strip_ansi_escape_codes(text.substr(window_start(text))));
}

asio::awaitable<void> ClientTelnetShell::open(const TelnetTarget& target, std::chrono::steady_clock::duration gate_wait) {
    const std::string host = target.device.read()->host;
    entity::ConfigTermBase base;
    std::int16_t max_sessions = 0;
    {
        auto config = target.config.read();
        base = entity::get_base(*config);
        max_sessions = config->max_sessions;
    }
    const std::size_t limit = max_sessions < 1 ? 5 : static_cast<std::size_t>(max_sessions);
    auto permit = co_await TelnetSessionGate::global().acquire(host, base.port, limit, gate_wait);
    co_await open_with_permit(target, std::move(permit));
}

asio::awaitable<void> ClientTelnetShell::open_with_permit(const TelnetTarget& target, TelnetPermit permit) {
    std::optional<std::string> paging;
    {
        auto guard = co_await mutex_->lock();
        if (session_) throw Error("telnet shell already opened");
        const std::string host = target.device.read()->host;
        const std::int16_t os_type = target.device.read()->os_type;
        const auto base = entity::get_base(*target.config.read());

        auto stream = co_await connect_tcp(host, base.port, ClientTelnet::connect_timeout(base.connect_timeout_seconds));
        std::optional<probe::ProbeOutcome> probed;
        {
            std::optional<std::string> failure;
            try {
                auto outcome = co_await probe::probe_telnet(stream);
                probed.emplace(std::move(outcome));
            } catch (const std::exception& e) {
                failure = "Telnet probe failed: " + detailed(e);
            }
            if (failure) throw Error(*failure);
        }

        bool nvt_eol = false, cmd_verify = true;
        std::int16_t verify_secs = 10;
        {
            auto config = target.config.read();
            nvt_eol = config->nvt_eol;
            cmd_verify = config->cmd_verify.value_or(true);
            verify_secs = entity::config_telnet::resolve_cmd_verify_timeout_seconds(*config);
        }
        auto patterns = TelnetPromptPattern::from_config(*target.config.read());
        auto session = std::unique_ptr<Session>(new Session{std::move(permit), {}, std::move(probed->codec), {},
                                                            resolve_terminal_type(target), std::move(stream),
                                                            std::move(patterns), std::chrono::seconds(verify_secs),
                                                            cmd_verify});
        if (nvt_eol) session->codec.set_line_ending_translation(true);
        co_await session->negotiate();
        co_await session->consume_events(std::move(probed->window));
        co_await session->login(base.username, base.password);

        spdlog::debug("[telnet] Telnet Shell 打开 [{}:{}] 成功. session={}", host, base.port, session_id_);
        paging = resolve_disable_paging(target, known_os_code(os_type));
        session_ = std::move(session);
    }
    if (!paging) co_return;
    // Taken afresh: a close queued meanwhile runs first.
    auto guard = co_await mutex_->lock();
    if (!session_) co_return;
    auto run = [](Session& s, std::string command) -> asio::awaitable<void> {
        co_await s.exec_line(command, Clock::now() + kPagingDeadline, nullptr);
    };
    auto op = run(*session_, *paging);
    auto failure = co_await failure_of(std::move(op));
    if (failure) spdlog::warn("[telnet] 关闭分页失败 session={} command={} error={}", session_id_, *paging, *failure);
}

asio::awaitable<std::string> ClientTelnetShell::exec(std::string command, Clock::duration timeout,
                                                     OutputChunkCallback on_chunk) {
    auto guard = co_await mutex_->lock();
    if (!session_) throw Error("telnet shell not opened");
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from <= command.size()) {
        auto lf = command.find('\n', from);
        auto piece = std::string_view(command).substr(from, lf == std::string::npos ? std::string::npos : lf - from);
        auto line = pt::trim_end(piece);
        if (!line.empty()) lines.emplace_back(line);
        if (lf == std::string::npos) break;
        from = lf + 1;
    }
    if (lines.empty()) throw Error("command is empty");
    // A time-out too large for the clock is held at a day.
    const auto limit = std::min<Clock::duration>(timeout, std::chrono::hours(24));
    const auto deadline = Clock::now() + limit;
    std::string outputs;
    bool any = false;
    for (const auto& line : lines) {
        spdlog::debug("[telnet] 行开始 cmd={} prompt={}", quote_text(line), session_->prompt);
        auto out = co_await session_->exec_line(line, deadline, on_chunk);
        spdlog::debug("[telnet] 行结束 cmd={} prompt={}", quote_text(line), session_->prompt);
        if (out.empty()) continue;
        if (any) outputs.push_back('\n');
        outputs += out;
        any = true;
    }
    co_return outputs;
}

asio::awaitable<void> ClientTelnetShell::close() {
    std::unique_ptr<Session> session;
    {
        auto guard = co_await mutex_->lock();
        session = std::move(session_);
    }
    if (!session) co_return;
    boost::system::error_code ec;
    session->socket.shutdown(tcp::socket::shutdown_send, ec);
    spdlog::debug("[telnet] Telnet Shell 关闭 [{}]. session={}", session->permit.key(), session_id_);
}

}  // namespace velmora
