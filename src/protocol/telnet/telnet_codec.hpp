// The Telnet byte codec of one connection: decoding of the received stream
// into events, option negotiation by the Q method (RFC 1143) over a fixed
// table of supported options, subnegotiations and inbound MCCP2 decompression.
// It does no input or output: callers feed received bytes and write what the
// `Send` events carry. One codec per connection, never shared.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::telnet {

namespace cmd {
inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t NOP = 241;
inline constexpr std::uint8_t SE = 240;
inline constexpr std::uint8_t EOR = 239;
}  // namespace cmd

namespace opt {
inline constexpr std::uint8_t binary = 0;
inline constexpr std::uint8_t echo = 1;
inline constexpr std::uint8_t sga = 3;
inline constexpr std::uint8_t terminal_type = 24;
inline constexpr std::uint8_t eor = 25;
inline constexpr std::uint8_t naws = 31;
inline constexpr std::uint8_t environ = 36;
inline constexpr std::uint8_t new_environ = 39;
inline constexpr std::uint8_t mssp = 70;
inline constexpr std::uint8_t compress = 85;   // MCCP version 1, never honoured
inline constexpr std::uint8_t compress2 = 86;  // MCCP2
inline constexpr std::uint8_t zmp = 93;
}  // namespace opt

// Codes inside TERMINAL-TYPE, ENVIRON / NEW-ENVIRON and MSSP subnegotiations.
namespace sub {
inline constexpr std::uint8_t IS = 0;
inline constexpr std::uint8_t SEND = 1;
inline constexpr std::uint8_t INFO = 2;
inline constexpr std::uint8_t VAR = 0;
inline constexpr std::uint8_t VALUE = 1;
inline constexpr std::uint8_t ESC = 2;
inline constexpr std::uint8_t USERVAR = 3;
inline constexpr std::uint8_t MSSP_VAR = 1;
inline constexpr std::uint8_t MSSP_VAL = 2;
}  // namespace sub

struct TelnetError {
    enum Kind : std::uint8_t { SubnegotiationLimit = 3, Malformed = 4, Compression = 5 };
    std::string message;
    std::uint8_t kind = Malformed;
    bool operator==(const TelnetError&) const = default;
};

struct TelnetEnvironmentValue {
    std::string name;
    std::string value;  // absent and empty are the same
    std::uint8_t kind = sub::VAR;
    bool operator==(const TelnetEnvironmentValue&) const = default;
};

struct TelnetMsspValue {
    std::string name;
    std::string value;
    bool operator==(const TelnetMsspValue&) const = default;
};

// One decoded happening; the variant's index is the event's tag.
namespace ev {
struct Data { std::string bytes; bool operator==(const Data&) const = default; };
struct Send { std::string bytes; bool operator==(const Send&) const = default; };
struct EndOfRecord { bool operator==(const EndOfRecord&) const = default; };
struct Command { std::uint8_t code; bool operator==(const Command&) const = default; };
struct RemoteEnabled { std::uint8_t option; bool operator==(const RemoteEnabled&) const = default; };
struct RemoteDisabled { std::uint8_t option; bool operator==(const RemoteDisabled&) const = default; };
struct LocalEnabled { std::uint8_t option; bool operator==(const LocalEnabled&) const = default; };
struct LocalDisabled { std::uint8_t option; bool operator==(const LocalDisabled&) const = default; };
struct Subnegotiation {
    std::uint8_t option;
    std::string payload;
    bool operator==(const Subnegotiation&) const = default;
};
struct Compression { bool started; bool operator==(const Compression&) const = default; };
struct Zmp { std::vector<std::string> parts; bool operator==(const Zmp&) const = default; };
struct TerminalType {
    std::uint8_t command;
    std::optional<std::string> name;  // with IS only
    bool operator==(const TerminalType&) const = default;
};
struct Environ {
    std::uint8_t command;
    std::vector<TelnetEnvironmentValue> values;
    bool operator==(const Environ&) const = default;
};
struct Mssp { std::vector<TelnetMsspValue> values; bool operator==(const Mssp&) const = default; };
struct Warning { TelnetError error; bool operator==(const Warning&) const = default; };
struct Error { TelnetError error; bool operator==(const Error&) const = default; };
}  // namespace ev

using TelnetEvent = std::variant<ev::Data, ev::Send, ev::EndOfRecord, ev::Command, ev::RemoteEnabled,
                                 ev::RemoteDisabled, ev::LocalEnabled, ev::LocalDisabled, ev::Subnegotiation,
                                 ev::Compression, ev::Zmp, ev::TerminalType, ev::Environ, ev::Mssp, ev::Warning,
                                 ev::Error>;
using TelnetEvents = std::vector<TelnetEvent>;

// RFC 1143 states of one side of an option.
enum class QState : std::uint8_t { No = 0, Yes = 1, WantNo = 2, WantYes = 3, WantNoOpposite = 4, WantYesOpposite = 5 };

class TelnetNegotiator {
public:
    struct OptionState {
        QState local = QState::No;
        QState remote = QState::No;
    };

    // Asks for a change: WILL / WONT act on our side, DO / DONT on the peer's.
    TelnetEvents negotiate(std::uint8_t command, std::uint8_t option);
    // Answers a received WILL, WONT, DO or DONT.
    void receive(std::uint8_t command, std::uint8_t option, TelnetEvents& out);

    OptionState state(std::uint8_t option) const { return states_[option]; }
    bool local_binary() const { return local_binary_; }
    bool remote_binary() const { return remote_binary_; }
    // Outbound only: CR goes as CR NUL and LF as CR LF. Received CR NUL is a
    // CR whatever this says.
    bool line_ending_translation = false;

private:
    void negotiate_open(std::uint8_t option, std::uint8_t command, bool local, TelnetEvents& out);
    void negotiate_close(std::uint8_t option, std::uint8_t command, bool local, TelnetEvents& out);
    void refresh_binary();

    std::array<OptionState, 256> states_{};
    bool local_binary_ = false;
    bool remote_binary_ = false;
};

// Inbound MCCP2: a zlib-format stream; outbound is never compressed.
class TelnetCompressor {
public:
    TelnetCompressor();
    ~TelnetCompressor();
    TelnetCompressor(TelnetCompressor&&) noexcept;
    TelnetCompressor& operator=(TelnetCompressor&&) noexcept;

    bool active() const { return stream_ != nullptr; }
    void start();
    struct Inflated {
        std::string bytes;
        bool ended = false;
        std::size_t consumed = 0;  // input bytes used; the rest follows the stream's end
    };
    // Throws nothing: a failure comes back as the error.
    std::variant<Inflated, TelnetError> inflate(std::string_view in);
    std::string deflate(std::string_view in) const { return std::string(in); }

private:
    struct Stream;
    std::unique_ptr<Stream> stream_;
};

class TelnetCodec {
public:
    static constexpr std::size_t kSubnegotiationLimit = 16384;

    TelnetCodec();
    TelnetCodec(TelnetCodec&&) noexcept;
    TelnetCodec& operator=(TelnetCodec&&) noexcept;
    ~TelnetCodec();

    // Decodes one received chunk; state carries over between calls.
    TelnetEvents receive(std::string_view bytes);
    // Appends the events of one chunk to `out` (the hot path of `receive`).
    void receive_into(std::string_view bytes, TelnetEvents& out);
    // One `Send` with the bytes to write (255 doubled, NVT line endings).
    TelnetEvent send_text(std::string_view bytes) const;
    TelnetEvents negotiate(std::uint8_t command, std::uint8_t option) { return negotiator_.negotiate(command, option); }
    // One `Send`: IAC SB option payload(255 doubled) IAC SE.
    TelnetEvents subnegotiation(std::uint8_t option, std::string_view payload) const;

    void set_line_ending_translation(bool on) { negotiator_.line_ending_translation = on; }
    bool line_ending_translation() const { return negotiator_.line_ending_translation; }
    const TelnetNegotiator& negotiator() const { return negotiator_; }
    bool decompressing() const { return compressor_.active(); }
    // An inflate failure happened: the inbound stream can no longer be trusted.
    bool decompression_failed() const { return inflate_failed_; }

private:
    enum class State : std::uint8_t { Data, Cr, Iac, Will, Wont, Do, Dont, SbOption, Sb, SbIac };

    std::size_t run(const unsigned char* p, std::size_t n, TelnetEvents& out, bool stop_on_compression);
    void process_byte(std::uint8_t b, TelnetEvents& out);
    void process_iac(std::uint8_t b, TelnetEvents& out);
    void push_subnegotiation_byte(std::uint8_t b, TelnetEvents& out);
    void finish_subnegotiation(TelnetEvents& out);
    void flush(TelnetEvents& out);

    std::string sb_buffer_;
    std::string pending_;
    TelnetNegotiator negotiator_;
    TelnetCompressor compressor_;
    bool skip_ = false;
    bool inflate_failed_ = false;
    State state_ = State::Data;
    std::uint8_t sb_option_ = 0;
};

// Whole IAC SB option payload IAC SE frame with 255 doubled in the payload.
std::string frame_subnegotiation(std::uint8_t option, std::string_view payload);

}  // namespace velmora::telnet
