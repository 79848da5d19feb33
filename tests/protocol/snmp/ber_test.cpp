// The BER subset, OID texts and value display of the SNMP library.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "protocol/snmp/ber.hpp"
#include "protocol/snmp/client.hpp"
#include "protocol/snmp/error.hpp"
#include "protocol/snmp/pdu.hpp"

namespace velmora::snmp {
namespace ber_test {

using Bytes = std::vector<std::uint8_t>;

std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

// Steps by three characters, two digits and one separator, so bytes must be parted by exactly one
// character. A lone last digit is dropped: "02 0" gives just 02.
Bytes unhex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 3)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

template <class F>
std::string snmp_error(F&& fn) {
    // Only SnmpError is turned into text. Another exception type passes through and fails the
    // test, so "no error" means that `fn` returned normally.
    try {
        fn();
    } catch (const SnmpError& e) {
        return e.what();
    }
    return "no error";
}

TEST(SnmpOid, parses_and_refuses_texts) {
    struct Case {
        const char* text;
        const char* parsed;  // nullptr: refused
    };
    // Surrounding spaces (U+3000 too), leading dots and a plus sign before an arc are accepted. At
    // least two arcs are needed, the first at most 2, and the second below 40 unless the first is
    // 2: 0.39 and 2.100 pass, 1.40 does not. An arc must fit in 32 bits.
    const Case cases[] = {
        {" .1.3.6.1 ", "1.3.6.1"}, {"2.100", "2.100"}, {"1.3.+6", "1.3.6"},
        {"0.39.4294967295", "0.39.4294967295"}, {"\u3000..1.3\u3000", "1.3"},
        {"1", nullptr}, {"3.1", nullptr}, {"1.40", nullptr}, {"1..3", nullptr}, {"1.3.", nullptr},
        {"-1.3", nullptr}, {"1.3.-6", nullptr}, {"1.+", nullptr}, {"1.3.4294967296", nullptr},
        {"1.3.6a", nullptr}, {"", nullptr}, {" . ", nullptr},
    };
    for (const auto& c : cases) {
        if (c.parsed) {
            EXPECT_EQ(Oid::from_str(c.text).to_string(), c.parsed) << c.text;
        } else {
            EXPECT_EQ(snmp_error([&] { Oid::from_str(c.text); }), std::string("invalid OID format: ") + c.text);
        }
    }
}

TEST(SnmpOid, orders_like_a_walk_and_tests_prefixes) {
    auto o = [](const char* t) { return Oid::from_str(t); };
    EXPECT_LT(o("1.3.6.1.2"), o("1.3.6.1.10"));  // numeric, not textual
    EXPECT_LT(o("1.3.6"), o("1.3.6.0"));         // a prefix is smaller
    EXPECT_LT(o("1.3.6.4294967295"), o("1.3.7"));
    EXPECT_TRUE(o("1.3.6.1.2").starts_with(o("1.3.6")));
    EXPECT_FALSE(o("1.3.6").starts_with(o("1.3.6.1")));
    // Prefixes are compared by arcs: the text "1.3.61" begins with "1.3.6", but 61 is not 6.
    EXPECT_FALSE(o("1.3.61").starts_with(o("1.3.6")));
    EXPECT_EQ(Oid{}.to_string(), "");
}

TEST(SnmpBer, writes_integers_lengths_and_oids) {
    // Integers take the fewest two's complement octets that keep the sign. 128 needs a leading 00,
    // since 80 alone would read as -128, and -129 needs FF 7F.
    auto integer = [](std::int64_t v) { BerWriter w; w.write_integer(v); return hex(w.bytes()); };
    EXPECT_EQ(integer(0), "02 01 00");
    EXPECT_EQ(integer(127), "02 01 7F");
    EXPECT_EQ(integer(128), "02 02 00 80");
    EXPECT_EQ(integer(-1), "02 01 FF");
    EXPECT_EQ(integer(-129), "02 02 FF 7F");
    EXPECT_EQ(integer(INT64_MIN), "02 08 80 00 00 00 00 00 00 00");

    // Unsigned values follow the same sign rule, so a set top bit costs one more octet: 255
    // becomes 00 FF and the largest 32-bit value takes five octets.
    auto unsig = [](std::uint64_t v) { BerWriter w; w.write_unsigned(0x41, v); return hex(w.bytes()); };
    EXPECT_EQ(unsig(0), "41 01 00");
    EXPECT_EQ(unsig(255), "41 02 00 FF");
    EXPECT_EQ(unsig(4294967295u), "41 05 00 FF FF FF FF");

    auto length_prefix = [](std::size_t n) {
        BerWriter w;
        Bytes content(n);
        w.write_tlv(0x04, content);
        // Cuts the `n` content octets off the end, which leaves the tag and the length. Up to 127
        // the length is one octet; above that, the first octet is 80 plus the number of length
        // octets, so 4660 (0x1234) gives 82 12 34.
        return hex(Bytes(w.bytes().begin(), w.bytes().begin() + static_cast<long>(w.bytes().size() - n)));
    };
    EXPECT_EQ(length_prefix(127), "04 7F");
    EXPECT_EQ(length_prefix(200), "04 81 C8");
    EXPECT_EQ(length_prefix(4660), "04 82 12 34");

    // The first two arcs share one number, 40 * first + second, and numbers are written in groups
    // of 7 bits with the top bit set on all but the last. 1.3 gives 43 (2B); 2.100 gives 180 = 1 *
    // 128 + 52, hence 81 34.
    auto oid = [](Oid o) { BerWriter w; w.write_oid(o); return hex(w.bytes()); };
    EXPECT_EQ(oid(Oid::from_str("1.3.6.1.2.1.1.1.0")), "06 08 2B 06 01 02 01 01 01 00");
    EXPECT_EQ(oid(Oid::from_str("1.3.128")), "06 03 2B 81 00");
    EXPECT_EQ(oid(Oid::from_str("2.100.3")), "06 03 81 34 03");
    // An Oid without arcs is written like 1.3, since the reader refuses empty OID content.
    EXPECT_EQ(oid(Oid{}), "06 01 2B");
}

TEST(SnmpBer, reads_what_it_writes_and_the_lenient_forms) {
    auto read_int = [](const char* h) { auto b = unhex(h); return BerReader(b).read_integer(); };
    EXPECT_EQ(read_int("02 00"), 0);
    EXPECT_EQ(read_int("02 02 FF 7F"), -129);
    // Longer than 8 octets: the low-order 64 bits.
    EXPECT_EQ(read_int("02 09 01 00 00 00 00 00 00 00 05"), 5);

    auto value = [](const char* h) {
        auto b = unhex(h);
        Tlv t = BerReader(b).read_tlv();
        return read_value(t.tag, t.content);
    };
    EXPECT_EQ(value("41 05 00 FF FF FF FF").unsigned_value, 4294967295u);
    EXPECT_EQ(value("41 05 01 00 00 00 02").unsigned_value, 2u);  // low 32 bits of a Counter32
    EXPECT_EQ(value("46 09 00 FF FF FF FF FF FF FF FF").unsigned_value, UINT64_MAX);
    EXPECT_EQ(value("06 03 2B 81 00").oid.to_string(), "1.3.128");
    EXPECT_EQ(value("06 02 2B 81").oid.to_string(), "1.3");  // unfinished last arc dropped
    // 0x50 is 80 = 2 * 40 + 0. From 80 upwards the first arc is 2 and the remainder is the second.
    EXPECT_EQ(value("06 01 50").oid.to_string(), "2.0");

    struct Display {
        const char* bytes;
        const char* text;
    };
    // Octet strings show as text when printable, otherwise as hex with a space after each octet,
    // the last one included. Tag 44 shows as hex even for a printable octet, so 41 gives "41 " and
    // not "A".
    const Display shown[] = {
        {"02 01 85", "-123"}, {"04 02 0A FF", "0A FF "}, {"04 00", ""}, {"04 03 61 62 63", "abc"},
        {"44 01 41", "41 "},  {"05 00", "NULL"},       {"40 04 7F 00 00 01", "127.0.0.1"},
        {"43 02 01 00", "256"}, {"80 00", "noSuchObject"}, {"81 00", "noSuchInstance"}, {"82 00", "endOfMibView"},
    };
    for (const auto& s : shown) EXPECT_EQ(value(s.bytes).to_string(), s.text) << s.bytes;
}

// A Response message around one binding whose content bytes are given.
Bytes message_with_binding(const Bytes& vb) {
    // The message is built from the inside out, because each length needs its finished content.
    // Each length is cast to one octet in the short form, so every layer must stay below 128
    // octets.
    Bytes binding = {0x30, static_cast<std::uint8_t>(vb.size())};
    binding.insert(binding.end(), vb.begin(), vb.end());
    Bytes list = {0x30, static_cast<std::uint8_t>(binding.size())};
    list.insert(list.end(), binding.begin(), binding.end());
    // Request id 7, error status 0 and error index 0; the binding list follows.
    Bytes pdu = {0x02, 0x01, 0x07, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00};
    pdu.insert(pdu.end(), list.begin(), list.end());
    Bytes msg = {0x02, 0x01, 0x01, 0x04, 0x01, 'p', 0xA2, static_cast<std::uint8_t>(pdu.size())};
    msg.insert(msg.end(), pdu.begin(), pdu.end());
    Bytes out = {0x30, static_cast<std::uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
}

Bytes message_with_value(Bytes value) {
    Bytes vb = {0x06, 0x03, 0x2B, 0x06, 0x01};
    vb.insert(vb.end(), value.begin(), value.end());
    return message_with_binding(vb);
}

TEST(SnmpBer, refuses_malformed_messages_with_their_reason) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* error;
    };
    // A length octet of 80 or more holds the count of further length octets in its low 7 bits: 80
    // says 0 and 85 says 5, both refused. In the cases made by the helpers the outer lengths match
    // their content, so the error comes from the inner part alone.
    const Case cases[] = {
        {"empty datagram", {}, "insufficient data: reading tag"},
        {"tag alone", {0x30}, "insufficient data: reading length"},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}, "unsupported length octet count: 0"},
        {"five length octets", {0x30, 0x85, 0, 0, 0, 0, 1, 0}, "unsupported length octet count: 5"},
        {"long form cut short", {0x30, 0x82, 0x01}, "insufficient data: reading long-form length"},
        {"length past the end", {0x30, 0x10, 0x02, 0x01, 0x01}, "insufficient data: declared length 16 exceeds remaining bytes"},
        {"inner length past its parent", message_with_value({0x04, 0x10, 'a', 'b'}),
         "insufficient data: declared length 16 exceeds remaining bytes"},
        {"unknown value tag", message_with_value({0x47, 0x01, 0x00}), "unknown value tag: 0x47"},
        {"five-byte IpAddress", message_with_value({0x40, 0x05, 127, 0, 0, 1, 0}), "invalid IpAddress length: 5"},
        {"empty OID", message_with_binding({0x06, 0x00, 0x05, 0x00}), "OID content is empty"},
        {"binding without a value", message_with_binding({0x06, 0x01, 0x2B}), "insufficient data: reading tag"},
        {"not a sequence", {0x31, 0x00}, "expected tag 0x30, got 0x31"},
        {"trap PDU", {0x30, 0x07, 0x02, 0x01, 0x01, 0x04, 0x00, 0xA4, 0x00}, "unknown PDU tag: 0xA4"},
        {"SetRequest PDU", {0x30, 0x07, 0x02, 0x01, 0x01, 0x04, 0x00, 0xA3, 0x00}, "unknown PDU tag: 0xA3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(snmp_error([&] { decode_message(c.bytes); }), std::string("BER decode failed: ") + c.error) << c.name;
    }
    // The same wrapper around a NULL value decodes, which shows that the refusals above are not
    // caused by the helpers.
    EXPECT_EQ(decode_message(message_with_value({0x05, 0x00})).pdu.request_id, 7);
}

TEST(SnmpBer, message_round_trip_keeps_every_kind) {
    Pdu pdu;
    pdu.pdu_type = PduType::Response;
    // The smallest 32-bit integer, written as a difference because 2147483648 itself does not fit
    // in an int.
    pdu.request_id = -2147483647 - 1;
    pdu.error_status = 0;
    pdu.error_index = 25;
    auto o = Oid::from_str("1.3.6.1.4.1.8072.2.255.1.0");
    // The 300-octet string pushes its own length and those of the layers around it into the long
    // form. The address is given with an explicit size, since its zero octets would otherwise end
    // the string early.
    pdu.varbinds = {
        {o, SnmpValue::of_integer(-5)},
        {o, SnmpValue::of_bytes(SnmpKind::OctetString, std::string(300, 'x'))},
        {o, SnmpValue::of(SnmpKind::Null)},
        {o, SnmpValue::of_oid(Oid::from_str("1.3.6.1.6.3.1"))},
        {o, SnmpValue::of_bytes(SnmpKind::IpAddress, std::string("\x0a\x00\x00\xff", 4))},
        {o, SnmpValue::of_unsigned(SnmpKind::Counter32, 4294967295u)},
        {o, SnmpValue::of_unsigned(SnmpKind::Gauge32, 7)},
        {o, SnmpValue::of_unsigned(SnmpKind::TimeTicks, 12345)},
        {o, SnmpValue::of_bytes(SnmpKind::Opaque, "\x9f\x78")},
        {o, SnmpValue::of_unsigned(SnmpKind::Counter64, UINT64_MAX)},
        {o, SnmpValue::of(SnmpKind::NoSuchObject)},
        {o, SnmpValue::of(SnmpKind::NoSuchInstance)},
        {o, SnmpValue::of(SnmpKind::EndOfMibView)},
    };
    auto bytes = encode_message(1, "c\xffz", pdu);
    bytes.push_back(0x00);  // trailing octets are ignored
    Message m = decode_message(bytes);
    EXPECT_EQ(m.version, 1);
    // The octet FF is not valid UTF-8, so the community comes back with U+FFFD in its place.
    // Values keep their raw octets, as the comparison of the bindings shows.
    EXPECT_EQ(m.community, "c\uFFFDz");
    EXPECT_EQ(m.pdu.pdu_type, PduType::Response);
    EXPECT_EQ(m.pdu.request_id, pdu.request_id);
    EXPECT_EQ(m.pdu.error_index, 25);
    EXPECT_EQ(m.pdu.varbinds, pdu.varbinds);
}

TEST(SnmpErrors, texts_of_versions_and_statuses) {
    EXPECT_EQ(snmp_error([] { SnmpVersion::from_number(3); }),
              "operation not supported by protocol version: unsupported SNMP version: 3");
    EXPECT_EQ(snmp_error([] { SnmpVersion::from_number(0); }),
              "operation not supported by protocol version: unsupported SNMP version: 0");
    // from_number takes the everyday number, while the version field of a message is one lower: V1
    // travels as 0 and V2c as 1.
    EXPECT_EQ(SnmpVersion::from_number(1), SnmpVersion::V1);
    EXPECT_EQ(SnmpVersion::from_number(2), SnmpVersion::V2c);

    auto status = [](std::int32_t s, std::int32_t i) {
        Pdu p;
        p.error_status = s;
        p.error_index = i;
        return snmp_error([&] { SnmpClient::ensure_no_error(p); });
    };
    // With status 0 the index does not matter, even when it is set.
    EXPECT_EQ(status(0, 3), "no error");
    EXPECT_EQ(status(2, 1), "SNMP error: noSuchName(status=2, index=1)");
    EXPECT_EQ(status(1, 0), "SNMP error: tooBig(status=1, index=0)");
    EXPECT_EQ(status(18, 2), "SNMP error: inconsistentName(status=18, index=2)");
    // A status without a name, negative ones included, is still an error and keeps its number in
    // the text.
    EXPECT_EQ(status(25, 0), "SNMP error: unknown(status=25, index=0)");
    EXPECT_EQ(status(-1, 0), "SNMP error: unknown(status=-1, index=0)");
}

}  // namespace
}  // namespace velmora::snmp
