// The Telnet codec: byte sequences and the events they decode to, the Q-method
// answers, subnegotiation payloads and inbound compression.
#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

#include "protocol/telnet/telnet_codec.hpp"
#include "protocol/telnet/telnet_probe.hpp"
#include "protocol/telnet/telnet_subneg.hpp"

namespace velmora::telnet {
namespace telnet_codec_test {

using namespace ev;

std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}
constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

TelnetError malformed(std::string m) { return {std::move(m), TelnetError::Malformed}; }

// Merges neighbouring Data events, so a split stream compares with the whole one.
TelnetEvents merged(const TelnetEvents& in) {
    TelnetEvents out;
    for (const auto& e : in) {
        if (auto* d = std::get_if<Data>(&e); d && !out.empty()) {
            if (auto* last = std::get_if<Data>(&out.back())) {
                last->bytes += d->bytes;
                continue;
            }
        }
        out.push_back(e);
    }
    return out;
}

struct Case {
    const char* name;
    std::string in;
    TelnetEvents out;
    bool eol = false;
};

TEST(TelnetCodec, decodes_byte_sequences_into_events) {
    const std::string big_sb(TelnetCodec::kSubnegotiationLimit, 'x');
    const Case cases[] = {
        {"plain data is one event", "hello", {Data{"hello"}}},
        {"IAC IAC in data is one 255", B({'a', IAC, IAC, 'b'}), {Data{"a"}, Data{B({255, 'b'})}}},
        {"IAC EOR", B({'a', IAC, 239, 'b'}), {Data{"a"}, EndOfRecord{}, Data{"b"}}},
        {"other commands and a stray SE", B({IAC, 241, IAC, 249, IAC, SE}), {Command{241}, Command{249}, Command{240}}},
        {"CR NUL is CR without translation", B({'a', '\r', 0, 'b'}), {Data{"a"}, Data{"\rb"}}},
        {"CR NUL is CR with translation", B({'a', '\r', 0, 'b'}), {Data{"a"}, Data{"\rb"}}, true},
        {"CR LF stays CR LF (translation shapes only sending)", "a\r\nb", {Data{"a"}, Data{"\r\nb"}}, true},
        {"CR x stays CR x", "a\rx", {Data{"a"}, Data{"\rx"}}, true},
        {"CR CR NUL is two CRs", B({'a', '\r', '\r', 0, 'b'}), {Data{"a"}, Data{"\r\rb"}}},
        // A CR closing the chunk waits for the byte that tells what it is.
        {"NUL, CR NUL and lone CRs everywhere", B({0, '\r', 0, '\r', 'x', 0, '\r', '\r', 0, 0, '\r'}),
         {Data{B({0})}, Data{"\r"}, Data{B({'\r', 'x', 0})}, Data{B({'\r', '\r', 0})}}},
        {"CR then IAC is CR and a command (no data IAC)", B({'a', '\r', IAC, 241}), {Data{"a"}, Data{"\r"}, Command{241}},
         true},
        {"WILL ECHO unasked is accepted", B({IAC, WILL, 1}), {Send{B({IAC, DO, 1})}, RemoteEnabled{1}}},
        {"WILL TERMINAL-TYPE unasked is refused", B({IAC, WILL, 24}), {Send{B({IAC, DONT, 24})}}},
        {"DO 99 is refused", B({IAC, DO, 99}), {Send{B({IAC, WONT, 99})}}},
        {"DO NAWS unasked is accepted", B({IAC, DO, 31}), {Send{B({IAC, WILL, 31})}, LocalEnabled{31}}},
        {"WONT and DONT of a disabled option say nothing", B({IAC, WONT, 1, IAC, DONT, 31}), {}},
        {"TTYPE SEND", B({IAC, SB, 24, 1, IAC, SE}), {Subnegotiation{24, B({1})}, TerminalType{1, std::nullopt}}},
        {"TTYPE IS with a name", B({IAC, SB, 24, 0, 'v', 't', IAC, SE}),
         {Subnegotiation{24, B({0, 'v', 't'})}, TerminalType{0, "vt"}}},
        {"empty TTYPE warns", B({IAC, SB, 24, IAC, SE}),
         {Subnegotiation{24, ""}, Warning{malformed("TTYPE subnegotiation is empty")}}},
        {"TTYPE with a bad command", B({IAC, SB, 24, 7, IAC, SE}),
         {Subnegotiation{24, B({7})}, Warning{malformed("TTYPE subnegotiation has invalid command: 7")}}},
        {"IAC IAC inside SB", B({IAC, SB, 99, 1, IAC, IAC, 2, IAC, SE}), {Subnegotiation{99, B({1, 255, 2})}}},
        {"unexpected byte after IAC in SB", B({IAC, SB, 99, 5, IAC, 241, 'z'}),
         {Warning{malformed("unexpected byte after IAC inside SB: 241")}, Subnegotiation{99, B({5})}, Command{241},
          Data{"z"}}},
        {"MCCP1 start is dropped", B({IAC, SB, 85, WILL, SE, 'o', 'k'}), {Data{"ok"}}},
        {"limit-sized SB passes", B({IAC, SB, 99}) + big_sb + B({IAC, SE}), {Subnegotiation{99, big_sb}}},
        {"the byte over the limit turns the rest into data", B({IAC, SB, 99}) + big_sb + "yz" + B({IAC, SE}),
         {Warning{TelnetError{"subnegotiation buffer size limit reached", TelnetError::SubnegotiationLimit}},
          Data{"z"}, Command{240}}},
        {"NEW-ENVIRON IS", B({IAC, SB, 39, 0, 0, 'U', 'S', 'E', 'R', 1, 'b', 'o', 'b', 3, 'X', IAC, SE}),
         {Subnegotiation{39, B({0, 0, 'U', 'S', 'E', 'R', 1, 'b', 'o', 'b', 3, 'X'})},
          Environ{0, {{"USER", "bob", 0}, {"X", "", 3}}}}},
        {"ENVIRON SEND with no names", B({IAC, SB, 36, 1, IAC, SE}), {Subnegotiation{36, B({1})}, Environ{1, {}}}},
        {"MSSP", B({IAC, SB, 70, 1, 'P', 2, '3', 2, '4', IAC, SE}),
         {Subnegotiation{70, B({1, 'P', 2, '3', 2, '4'})}, Mssp{{{"P", "3"}, {"P", "4"}}}}},
        {"ZMP", B({IAC, SB, 93, 'a', 0, 0, 'b', 0, IAC, SE}),
         {Subnegotiation{93, B({'a', 0, 0, 'b', 0})}, Zmp{{"a", "", "b"}}}},
        {"incomplete ZMP", B({IAC, SB, 93, 'a', 0, 'b', IAC, SE}),
         {Subnegotiation{93, B({'a', 0, 'b'})}, Warning{malformed("incomplete ZMP frame")}}},
    };
    for (const auto& c : cases) {
        TelnetCodec codec;
        codec.set_line_ending_translation(c.eol);
        EXPECT_EQ(codec.receive(c.in), c.out) << c.name;

        // Any chunk boundary gives the same events, Data split aside.
        for (std::size_t cut = 1; cut < c.in.size() && c.in.size() < 64; ++cut) {
            TelnetCodec split;
            split.set_line_ending_translation(c.eol);
            auto events = split.receive(std::string_view(c.in).substr(0, cut));
            auto rest = split.receive(std::string_view(c.in).substr(cut));
            events.insert(events.end(), rest.begin(), rest.end());
            EXPECT_EQ(merged(events), merged(c.out)) << c.name << " cut at " << cut;
        }
    }
}

// Every row of the answer table: the state reached by asking, the byte received,
// the events and the state after.
TEST(TelnetCodec, answers_follow_the_q_method) {
    struct Row {
        const char* name;
        std::vector<std::pair<int, int>> ask;  // negotiate calls before
        std::vector<std::pair<int, int>> peer; // bytes received before (command, option)
        std::pair<int, int> received;
        TelnetEvents out;
        QState remote, local;
    };
    const auto warn_will = Warning{malformed("DONT answered by WILL")};
    const auto warn_do = Warning{malformed("WONT answered by DO")};
    const Row rows[] = {
        // ECHO: remote side accepted.
        {"WILL in WantYes", {{DO, 1}}, {}, {WILL, 1}, {RemoteEnabled{1}}, QState::Yes, QState::No},
        {"WILL in Yes says nothing", {}, {{WILL, 1}}, {WILL, 1}, {}, QState::Yes, QState::No},
        {"WILL in WantNo", {{DONT, 1}}, {{WILL, 1}}, {WILL, 1}, {warn_will, RemoteDisabled{1}}, QState::No, QState::No},
        {"WILL in WantNoOpposite", {{DONT, 1}, {DO, 1}}, {{WILL, 1}}, {WILL, 1}, {warn_will}, QState::Yes, QState::No},
        {"WILL in WantYesOpposite", {{DO, 1}, {DONT, 1}}, {}, {WILL, 1}, {Send{B({IAC, DONT, 1})}, RemoteEnabled{1}},
         QState::WantNo, QState::No},
        {"WONT in Yes", {}, {{WILL, 1}}, {WONT, 1}, {Send{B({IAC, DONT, 1})}, RemoteDisabled{1}}, QState::No, QState::No},
        {"WONT in WantNo", {{DONT, 1}}, {{WILL, 1}}, {WONT, 1}, {RemoteDisabled{1}}, QState::No, QState::No},
        {"WONT in WantNoOpposite", {{DONT, 1}, {DO, 1}}, {{WILL, 1}}, {WONT, 1}, {Send{B({IAC, DO, 1})}, RemoteDisabled{1}},
         QState::WantYes, QState::No},
        {"WONT in WantYes", {{DO, 1}}, {}, {WONT, 1}, {}, QState::No, QState::No},
        {"WONT in WantYesOpposite", {{DO, 1}, {DONT, 1}}, {}, {WONT, 1}, {}, QState::No, QState::No},
        // NAWS: local side accepted.
        {"DO in WantYes", {{WILL, 31}}, {}, {DO, 31}, {LocalEnabled{31}}, QState::No, QState::Yes},
        {"DO in WantNo", {{WONT, 31}}, {{DO, 31}}, {DO, 31}, {warn_do, LocalDisabled{31}}, QState::No, QState::No},
        {"DO in WantNoOpposite", {{WONT, 31}, {WILL, 31}}, {{DO, 31}}, {DO, 31}, {warn_do}, QState::No, QState::Yes},
        {"DO in WantYesOpposite", {{WILL, 31}, {WONT, 31}}, {}, {DO, 31}, {Send{B({IAC, WONT, 31})}, LocalEnabled{31}},
         QState::No, QState::WantNo},
        {"DONT in Yes", {}, {{DO, 31}}, {DONT, 31}, {Send{B({IAC, WONT, 31})}, LocalDisabled{31}}, QState::No, QState::No},
        {"DONT in WantNo", {{WONT, 31}}, {{DO, 31}}, {DONT, 31}, {LocalDisabled{31}}, QState::No, QState::No},
        {"DONT in WantNoOpposite", {{WONT, 31}, {WILL, 31}}, {{DO, 31}}, {DONT, 31},
         {Send{B({IAC, WILL, 31})}, LocalDisabled{31}}, QState::No, QState::WantYes},
        {"DONT in WantYes", {{WILL, 31}}, {}, {DONT, 31}, {}, QState::No, QState::No},
    };
    for (const auto& r : rows) {
        TelnetCodec codec;
        for (auto [c, o] : r.peer) codec.receive(B({IAC, c, o}));
        for (auto [c, o] : r.ask) codec.negotiate(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(o));
        EXPECT_EQ(codec.receive(B({IAC, r.received.first, r.received.second})), r.out) << r.name;
        auto st = codec.negotiator().state(static_cast<std::uint8_t>(r.received.second));
        EXPECT_EQ(st.remote, r.remote) << r.name;
        EXPECT_EQ(st.local, r.local) << r.name;
    }
}

TEST(TelnetCodec, asking_sends_only_when_the_state_needs_it) {
    TelnetCodec codec;
    EXPECT_EQ(codec.negotiate(WILL, 31), (TelnetEvents{Send{B({IAC, WILL, 31})}}));
    EXPECT_TRUE(codec.negotiate(WILL, 31).empty());  // WantYes
    EXPECT_EQ(codec.receive(B({IAC, DO, 31})), (TelnetEvents{LocalEnabled{31}}));
    EXPECT_TRUE(codec.negotiate(WILL, 31).empty());  // Yes
    EXPECT_EQ(codec.negotiate(WONT, 31), (TelnetEvents{Send{B({IAC, WONT, 31})}}));
    EXPECT_TRUE(codec.negotiate(42, 31).empty());
}

TEST(TelnetCodec, binary_switches_line_ending_translation_off) {
    TelnetCodec codec;
    codec.set_line_ending_translation(true);
    EXPECT_EQ(codec.send_text("x\r\n"), TelnetEvent(Send{B({'x', '\r', 0, '\r', '\n'})}));
    EXPECT_EQ(codec.send_text(B({255})), TelnetEvent(Send{B({255, 255})}));
    EXPECT_EQ(codec.send_text(""), TelnetEvent(Send{""}));

    codec.receive(B({IAC, WILL, 0, IAC, DO, 0}));
    ASSERT_TRUE(codec.negotiator().remote_binary());
    ASSERT_TRUE(codec.negotiator().local_binary());
    EXPECT_EQ(codec.receive(B({'a', '\r', 0, 'b'})), (TelnetEvents{Data{B({'a', '\r', 0, 'b'})}}));
    EXPECT_EQ(codec.send_text("x\r\n"), TelnetEvent(Send{"x\r\n"}));
}

TEST(TelnetCodec, subnegotiation_frames_double_255) {
    TelnetCodec codec;
    EXPECT_EQ(codec.subnegotiation(31, B({1, 255, 3, 232})),
              (TelnetEvents{Send{B({IAC, SB, 31, 1, 255, 255, 3, 232, IAC, SE})}}));
    EXPECT_EQ(subnegotiation::encode_terminal_type_is("vt100"),
              B({IAC, SB, 24, 0, 'v', 't', '1', '0', '0', IAC, SE}));
    EXPECT_EQ(environ::encode_new_environ(0, {}), B({IAC, SB, 39, 0, IAC, SE}));
}

TEST(TelnetCodec, environ_payloads_round_trip_and_refuse_bad_shapes) {
    std::vector<TelnetEnvironmentValue> vars = {{B({'a', 1, 'b'}), B({'v', 2}), 0}, {"X", "", 3}};
    auto payload = environ::encode_environ_payload(0, vars);
    EXPECT_EQ(payload, B({0, 0, 'a', 2, 1, 'b', 1, 'v', 2, 2, 3, 'X'}));
    // A value that ends in an escaped ESC: the payload's last byte is 2.
    auto r = environ::parse_environ(39, environ::encode_environ_payload(0, {vars[0]}));
    EXPECT_EQ(std::get<TelnetError>(r).message, "telopt 39 subneg ends with ESC");
    vars[0].value = "v";
    auto ok = environ::parse_environ(39, environ::encode_environ_payload(0, vars));
    EXPECT_EQ(std::get<Environ>(ok).values, vars);

    const std::pair<std::string, std::string> bad[] = {
        {"", "telopt 39 environ subnegotiation is empty"},
        {B({3}), "telopt 39 subneg has invalid command"},
        {B({0, 'x'}), "telopt 39 subneg missing variable type"},
    };
    for (auto& [in, msg] : bad) EXPECT_EQ(std::get<TelnetError>(environ::parse_environ(39, in)).message, msg);
    EXPECT_EQ(std::get<TelnetError>(mssp::parse_mssp("")).message, "MSSP subnegotiation is empty");
    EXPECT_EQ(std::get<TelnetError>(mssp::parse_mssp(B({2, 'x'}))).message, "MSSP subnegotiation has invalid data");
}

std::string deflate_zlib(const std::string& in) {
    uLongf size = compressBound(in.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()), in.size());
    out.resize(size);
    return out;
}

TEST(TelnetCodec, compressed_stream_after_compress2_is_decoded_in_the_same_chunk) {
    TelnetCodec codec;
    const std::string body = "hello " + B({IAC, WILL, 1}) + "world";
    auto events = codec.receive(B({'a', IAC, SB, 86, IAC, SE}) + deflate_zlib(body) + "plain");
    EXPECT_EQ(events, (TelnetEvents{Data{"a"}, Subnegotiation{86, ""}, Compression{true}, Data{"hello "},
                                    Send{B({IAC, DO, 1})}, RemoteEnabled{1}, Compression{false}, Data{"worldplain"}}));
    EXPECT_FALSE(codec.decompressing());
}

TEST(TelnetCodec, compression_errors) {
    TelnetCodec twice;
    auto events = twice.receive(B({IAC, SB, 86, IAC, SE}));
    ASSERT_TRUE(twice.decompressing());
    // The second start arrives inside the compressed stream.
    auto inner = deflate_zlib(B({IAC, SB, 86, IAC, SE, 'x'}));
    inner.resize(inner.size() - 4);  // no stream end yet
    events = twice.receive(inner);
    EXPECT_EQ(events, (TelnetEvents{Subnegotiation{86, ""},
                                    Error{TelnetError{"cannot initialize compression twice", TelnetError::Compression}},
                                    Data{"x"}}));
    EXPECT_FALSE(twice.decompression_failed());

    TelnetCodec broken;
    broken.receive(B({IAC, SB, 86, IAC, SE}));
    events = broken.receive("this is not zlib");
    ASSERT_EQ(events.size(), 1u);
    auto& err = std::get<Error>(events[0]).error;
    EXPECT_EQ(err.kind, TelnetError::Compression);
    EXPECT_EQ(err.message.rfind("inflate() failed: ", 0), 0u) << err.message;
    EXPECT_TRUE(broken.decompression_failed());
}

TEST(TelnetProbe, classifies_first_answers) {
    using namespace probe;
    EXPECT_TRUE(std::holds_alternative<IsTelnet>(classify_probe_response(B({'x', IAC, WILL, 1}))));
    EXPECT_TRUE(std::holds_alternative<IsTelnet>(classify_probe_response(B({IAC, DONT, 31}))));
    EXPECT_TRUE(std::holds_alternative<IsTelnet>(classify_probe_response(B({IAC, WONT, 0}))));
    // A request of its own is no answer, and not text either.
    EXPECT_TRUE(std::holds_alternative<NotTelnet>(classify_probe_response(B({IAC, DO, 1}))));
    for (const char* other : {"SSH-2.0-OpenSSH_9.2\r\n", "  ssh-2.0-x", "HTTP/1.1 400", "220 ftp ready", "FTP",
                              "smtp ready"}) {
        auto r = classify_probe_response(other);
        ASSERT_TRUE(std::holds_alternative<NotTelnet>(r)) << other;
        EXPECT_EQ(std::get<NotTelnet>(r).message, "remote endpoint is not a telnet service");
    }
    EXPECT_EQ(std::get<PlainText>(classify_probe_response("")).note,
              "probe: no output from peer yet, continuing as NVT");
    EXPECT_EQ(std::get<PlainText>(classify_probe_response("login: ")).note,
              "probe: no negotiation response seen, continuing as NVT text");
    EXPECT_TRUE(std::holds_alternative<PlainText>(classify_probe_response("220")));
}

}  // namespace
}  // namespace velmora::telnet
