#include "protocol/telnet/telnet_codec.hpp"

#include <zlib.h>

#include <cstring>

#include <fmt/format.h>

#include "protocol/telnet/telnet_subneg.hpp"

namespace velmora::telnet {

namespace {

// The options this codec agrees to: our side on DO, the peer's side on WILL.
struct Support {
    std::uint8_t option;
    bool local;   // local wish WILL
    bool remote;  // remote wish DO
};
constexpr Support kSupport[] = {
    {opt::binary, true, true}, {opt::echo, false, true}, {opt::sga, false, true},
    {opt::terminal_type, true, false}, {opt::naws, true, false}, {opt::eor, false, true},
};

bool accepts(std::uint8_t option, bool local) {
    for (const auto& s : kSupport) {
        if (s.option == option) return local ? s.local : s.remote;
    }
    return false;
}

ev::Send send3(std::uint8_t command, std::uint8_t option) {
    std::string b{static_cast<char>(cmd::IAC), static_cast<char>(command), static_cast<char>(option)};
    return ev::Send{std::move(b)};
}

void append_doubled(std::string& out, std::string_view bytes) {
    std::size_t from = 0;
    for (;;) {
        auto at = bytes.find('\xff', from);
        if (at == std::string_view::npos) {
            out.append(bytes.substr(from));
            return;
        }
        out.append(bytes.substr(from, at + 1 - from));
        out.push_back('\xff');
        from = at + 1;
    }
}

}  // namespace

// ---- negotiator -----------------------------------------------------------

void TelnetNegotiator::refresh_binary() {
    local_binary_ = states_[opt::binary].local == QState::Yes;
    remote_binary_ = states_[opt::binary].remote == QState::Yes;
}

void TelnetNegotiator::negotiate_open(std::uint8_t option, std::uint8_t command, bool local, TelnetEvents& out) {
    auto& s = local ? states_[option].local : states_[option].remote;
    switch (s) {
        case QState::No:
            s = QState::WantYes;
            out.emplace_back(send3(command, option));
            break;
        case QState::WantNo: s = QState::WantNoOpposite; break;
        case QState::WantYesOpposite: s = QState::WantYes; break;
        default: break;
    }
}

void TelnetNegotiator::negotiate_close(std::uint8_t option, std::uint8_t command, bool local, TelnetEvents& out) {
    auto& s = local ? states_[option].local : states_[option].remote;
    switch (s) {
        case QState::Yes:
            s = QState::WantNo;
            out.emplace_back(send3(command, option));
            break;
        case QState::WantNoOpposite: s = QState::WantNo; break;
        case QState::WantYes: s = QState::WantYesOpposite; break;
        default: break;
    }
}

TelnetEvents TelnetNegotiator::negotiate(std::uint8_t command, std::uint8_t option) {
    TelnetEvents out;
    switch (command) {
        case cmd::WILL: negotiate_open(option, command, true, out); break;
        case cmd::DO: negotiate_open(option, command, false, out); break;
        case cmd::WONT: negotiate_close(option, command, true, out); break;
        case cmd::DONT: negotiate_close(option, command, false, out); break;
        default: return out;
    }
    if (option == opt::binary) refresh_binary();
    return out;
}

void TelnetNegotiator::receive(std::uint8_t command, std::uint8_t option, TelnetEvents& out) {
    // WILL / WONT speak of the peer's side, DO / DONT of ours.
    const bool local = command == cmd::DO || command == cmd::DONT;
    const bool enable = command == cmd::WILL || command == cmd::DO;
    auto& s = local ? states_[option].local : states_[option].remote;
    const std::uint8_t yes = local ? cmd::WILL : cmd::DO;   // our agreement
    const std::uint8_t no = local ? cmd::WONT : cmd::DONT;  // our refusal
    auto enabled = [&]() -> TelnetEvent {
        return local ? TelnetEvent(ev::LocalEnabled{option}) : TelnetEvent(ev::RemoteEnabled{option});
    };
    auto disabled = [&]() -> TelnetEvent {
        return local ? TelnetEvent(ev::LocalDisabled{option}) : TelnetEvent(ev::RemoteDisabled{option});
    };
    auto warn = [&] {
        return ev::Warning{TelnetError{local ? "WONT answered by DO" : "DONT answered by WILL", TelnetError::Malformed}};
    };
    if (enable) {
        switch (s) {
            case QState::No:
                if (accepts(option, local)) {
                    s = QState::Yes;
                    out.emplace_back(send3(yes, option));
                    out.push_back(enabled());
                } else {
                    out.emplace_back(send3(no, option));
                }
                break;
            case QState::Yes: break;
            case QState::WantNo:
                s = QState::No;
                out.emplace_back(warn());
                out.push_back(disabled());
                break;
            case QState::WantNoOpposite:
                s = QState::Yes;
                out.emplace_back(warn());
                break;
            case QState::WantYes:
                s = QState::Yes;
                out.push_back(enabled());
                break;
            case QState::WantYesOpposite:
                s = QState::WantNo;
                out.emplace_back(send3(no, option));
                out.push_back(enabled());
                break;
        }
    } else {
        switch (s) {
            case QState::No: break;
            case QState::Yes:
                s = QState::No;
                out.emplace_back(send3(no, option));
                out.push_back(disabled());
                break;
            case QState::WantNo:
                s = QState::No;
                out.push_back(disabled());
                break;
            case QState::WantNoOpposite:
                s = QState::WantYes;
                out.emplace_back(send3(yes, option));
                out.push_back(disabled());
                break;
            case QState::WantYes:
            case QState::WantYesOpposite: s = QState::No; break;
        }
    }
    if (option == opt::binary) refresh_binary();
}

// ---- compressor -----------------------------------------------------------

struct TelnetCompressor::Stream {
    z_stream z{};
    Stream() { ::inflateInit(&z); }
    ~Stream() { ::inflateEnd(&z); }
};

TelnetCompressor::TelnetCompressor() = default;
TelnetCompressor::~TelnetCompressor() = default;
TelnetCompressor::TelnetCompressor(TelnetCompressor&&) noexcept = default;
TelnetCompressor& TelnetCompressor::operator=(TelnetCompressor&&) noexcept = default;

void TelnetCompressor::start() { stream_ = std::make_unique<Stream>(); }

std::variant<TelnetCompressor::Inflated, TelnetError> TelnetCompressor::inflate(std::string_view in) {
    Inflated out;
    if (!stream_) {
        out.bytes.assign(in);
        out.consumed = in.size();
        return out;
    }
    // Works in 1 KiB steps, so a small chunk never allocates a large area.
    constexpr std::size_t kStep = 1024;
    auto& z = stream_->z;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        unsigned char area[kStep];
        z.next_out = area;
        z.avail_out = kStep;
        const auto in_before = z.avail_in;
        int rc = ::inflate(&z, Z_SYNC_FLUSH);
        const std::size_t produced = kStep - z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            std::string why = z.msg ? z.msg : fmt::format("zlib error {}", rc);
            return TelnetError{fmt::format("inflate() failed: {}", why), TelnetError::Compression};
        }
        out.bytes.append(reinterpret_cast<const char*>(area), produced);
        if (rc == Z_STREAM_END) {
            out.consumed = in.size() - z.avail_in;
            stream_.reset();
            out.ended = true;
            return out;
        }
        if ((produced < kStep && z.avail_in == 0) || (produced == 0 && z.avail_in == in_before)) {
            out.consumed = in.size() - z.avail_in;
            return out;
        }
    }
}

// ---- codec ----------------------------------------------------------------

TelnetCodec::TelnetCodec() { sb_buffer_.reserve(64); }
TelnetCodec::TelnetCodec(TelnetCodec&&) noexcept = default;
TelnetCodec& TelnetCodec::operator=(TelnetCodec&&) noexcept = default;
TelnetCodec::~TelnetCodec() = default;

void TelnetCodec::flush(TelnetEvents& out) {
    if (pending_.empty()) return;
    out.emplace_back(ev::Data{std::move(pending_)});
    pending_.clear();
}

TelnetEvents TelnetCodec::receive(std::string_view bytes) {
    TelnetEvents out;
    receive_into(bytes, out);
    return out;
}

void TelnetCodec::receive_into(std::string_view bytes, TelnetEvents& out) {
    auto p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size(), i = 0;
    while (i < n) {
        if (skip_) {
            skip_ = false;
            ++i;
            continue;
        }
        if (compressor_.active()) {
            auto r = compressor_.inflate(bytes.substr(i));
            if (auto* err = std::get_if<TelnetError>(&r)) {
                inflate_failed_ = true;
                flush(out);
                out.emplace_back(ev::Error{std::move(*err)});
            } else {
                auto& inflated = std::get<TelnetCompressor::Inflated>(r);
                auto q = reinterpret_cast<const unsigned char*>(inflated.bytes.data());
                std::size_t done = 0;
                while (done < inflated.bytes.size()) done += run(q + done, inflated.bytes.size() - done, out, false);
                if (inflated.ended) {
                    // Bytes after the end of the compressed stream are plain again.
                    out.emplace_back(ev::Compression{false});
                    i += inflated.consumed;
                    continue;
                }
            }
            break;
        }
        i += run(p + i, n - i, out, true);
    }
    flush(out);
}

std::size_t TelnetCodec::run(const unsigned char* p, std::size_t n, TelnetEvents& out, bool stop_on_compression) {
    std::size_t i = 0;
    while (i < n) {
        if (skip_) {
            skip_ = false;
            ++i;
            continue;
        }
        if (state_ == State::Data) {
            // Plain data runs up to the next IAC (or, outside binary, CR) in one copy.
            const unsigned char* start = p + i;
            const std::size_t left = n - i;
            std::size_t k;
            if (!negotiator_.remote_binary()) {
                k = 0;
                while (k < left && start[k] != cmd::IAC && start[k] != '\r') ++k;
            } else {
                auto hit = static_cast<const unsigned char*>(std::memchr(start, cmd::IAC, left));
                k = hit ? static_cast<std::size_t>(hit - start) : left;
            }
            pending_.append(reinterpret_cast<const char*>(start), k);
            i += k;
            if (i == n) break;
        }
        const bool was_compressing = compressor_.active();
        process_byte(p[i++], out);
        if (stop_on_compression && !was_compressing && compressor_.active()) return i;
    }
    return i;
}

void TelnetCodec::process_byte(std::uint8_t b, TelnetEvents& out) {
    switch (state_) {
        case State::Data:
            if (b == cmd::IAC) {
                flush(out);
                state_ = State::Iac;
            } else if (b == '\r' && !negotiator_.remote_binary()) {
                // CR NUL is a bare CR on every connection (the NVT rule); the
                // line-ending setting only shapes what is sent.
                flush(out);
                state_ = State::Cr;
            } else {
                pending_.push_back(static_cast<char>(b));
            }
            break;
        case State::Cr:
            if (b == 0) {
                pending_.push_back('\r');
            } else if (b == cmd::IAC) {
                // CR then IAC: the CR, then a command; the IAC is never data.
                pending_.push_back('\r');
                flush(out);
                state_ = State::Iac;
                break;
            } else if (b == '\r') {
                // The first CR stood alone; the second may still be CR NUL.
                pending_.push_back('\r');
                break;
            } else {
                pending_.push_back('\r');
                pending_.push_back(static_cast<char>(b));
            }
            state_ = State::Data;
            break;
        case State::Iac: process_iac(b, out); break;
        case State::Will:
        case State::Wont:
        case State::Do:
        case State::Dont: {
            const std::uint8_t c = state_ == State::Will  ? cmd::WILL
                                   : state_ == State::Wont ? cmd::WONT
                                   : state_ == State::Do   ? cmd::DO
                                                           : cmd::DONT;
            state_ = State::Data;
            negotiator_.receive(c, b, out);
            break;
        }
        case State::SbOption:
            sb_option_ = b;
            sb_buffer_.clear();
            state_ = State::Sb;
            break;
        case State::Sb:
            if (b == cmd::IAC) {
                state_ = State::SbIac;
            } else if (b == cmd::WILL && sb_option_ == opt::compress) {
                // MCCP1's start sequence IAC SB 85 WILL SE: dropped, never honoured.
                sb_buffer_.clear();
                skip_ = true;
                state_ = State::Data;
            } else {
                push_subnegotiation_byte(b, out);
            }
            break;
        case State::SbIac:
            if (b == cmd::SE) {
                finish_subnegotiation(out);
            } else if (b == cmd::IAC) {
                state_ = State::Sb;
                push_subnegotiation_byte(cmd::IAC, out);
            } else {
                out.emplace_back(ev::Warning{TelnetError{
                    fmt::format("unexpected byte after IAC inside SB: {}", b), TelnetError::Malformed}});
                finish_subnegotiation(out);
                process_iac(b, out);
            }
            break;
    }
}

void TelnetCodec::process_iac(std::uint8_t b, TelnetEvents& out) {
    state_ = State::Data;
    switch (b) {
        case cmd::IAC: pending_.push_back('\xff'); break;
        case cmd::EOR: out.emplace_back(ev::EndOfRecord{}); break;
        case cmd::SB: state_ = State::SbOption; break;
        case cmd::WILL: state_ = State::Will; break;
        case cmd::WONT: state_ = State::Wont; break;
        case cmd::DO: state_ = State::Do; break;
        case cmd::DONT: state_ = State::Dont; break;
        default: out.emplace_back(ev::Command{b}); break;
    }
}

void TelnetCodec::push_subnegotiation_byte(std::uint8_t b, TelnetEvents& out) {
    if (sb_buffer_.size() < kSubnegotiationLimit) {
        sb_buffer_.push_back(static_cast<char>(b));
        return;
    }
    // A peer cannot make the codec hold more than the limit: the rest of this
    // subnegotiation is read as plain data.
    out.emplace_back(
        ev::Warning{TelnetError{"subnegotiation buffer size limit reached", TelnetError::SubnegotiationLimit}});
    sb_buffer_.clear();
    state_ = State::Data;
}

void TelnetCodec::finish_subnegotiation(TelnetEvents& out) {
    out.emplace_back(ev::Subnegotiation{sb_option_, sb_buffer_});
    auto add = [&out](auto parsed) {
        std::visit(
            [&out](auto&& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, TelnetError>) {
                    out.emplace_back(ev::Warning{std::move(v)});
                } else {
                    out.emplace_back(std::move(v));
                }
            },
            std::move(parsed));
    };
    switch (sb_option_) {
        case opt::terminal_type: add(subnegotiation::parse_terminal_type(sb_buffer_)); break;
        case opt::environ:
        case opt::new_environ: add(environ::parse_environ(sb_option_, sb_buffer_)); break;
        case opt::mssp: add(mssp::parse_mssp(sb_buffer_)); break;
        case opt::zmp: add(zmp::parse_zmp(sb_buffer_)); break;
        case opt::compress2:
            if (compressor_.active()) {
                out.emplace_back(ev::Error{TelnetError{"cannot initialize compression twice", TelnetError::Compression}});
            } else {
                compressor_.start();
                out.emplace_back(ev::Compression{true});
            }
            break;
        default: break;
    }
    sb_buffer_.clear();
    state_ = State::Data;
}

TelnetEvent TelnetCodec::send_text(std::string_view bytes) const {
    std::string out;
    out.reserve(bytes.size() + 8);
    if (negotiator_.line_ending_translation && !negotiator_.local_binary()) {
        for (char c : bytes) {
            if (c == '\r') {
                out.push_back('\r');
                out.push_back('\0');
            } else if (c == '\n') {
                out.push_back('\r');
                out.push_back('\n');
            } else {
                out.push_back(c);
                if (c == '\xff') out.push_back('\xff');
            }
        }
    } else {
        append_doubled(out, bytes);
    }
    return ev::Send{std::move(out)};
}

std::string frame_subnegotiation(std::uint8_t option, std::string_view payload) {
    std::string out{static_cast<char>(cmd::IAC), static_cast<char>(cmd::SB), static_cast<char>(option)};
    append_doubled(out, payload);
    out.push_back(static_cast<char>(cmd::IAC));
    out.push_back(static_cast<char>(cmd::SE));
    return out;
}

TelnetEvents TelnetCodec::subnegotiation(std::uint8_t option, std::string_view payload) const {
    TelnetEvents out;
    out.emplace_back(ev::Send{frame_subnegotiation(option, payload)});
    return out;
}

}  // namespace velmora::telnet
