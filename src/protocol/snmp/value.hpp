// Object identifiers and the values of variable bindings.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::snmp {

struct Oid {
    std::vector<std::uint32_t> arcs;

    // Dotted decimal with an optional leading "."; InvalidOid carries `text` unchanged.
    static Oid from_str(std::string_view text);
    bool starts_with(const Oid& prefix) const noexcept;
    // Arcs joined by "."; no arcs give "".
    std::string to_string() const;

    // Lexicographic over the arcs; a prefix sorts before what extends it.
    friend bool operator==(const Oid&, const Oid&) = default;
    friend std::strong_ordering operator<=>(const Oid&, const Oid&) = default;
};

// Numbered in wire-table order; the number is part of the value's contract.
enum class SnmpKind : std::uint8_t {
    Integer = 0,
    OctetString = 1,
    Null = 2,
    ObjectIdentifier = 3,
    IpAddress = 4,
    Counter32 = 5,
    Gauge32 = 6,
    TimeTicks = 7,
    Opaque = 8,
    Counter64 = 9,
    NoSuchObject = 10,
    NoSuchInstance = 11,
    EndOfMibView = 12,
};

struct SnmpValue {
    SnmpKind kind = SnmpKind::Null;
    std::int64_t integer = 0;          // Integer
    std::uint64_t unsigned_value = 0;  // Counter32, Gauge32, TimeTicks, Counter64
    std::string bytes;                 // OctetString, Opaque, IpAddress (4 octets)
    Oid oid;                           // ObjectIdentifier

    static SnmpValue of_integer(std::int64_t v);
    static SnmpValue of_unsigned(SnmpKind kind, std::uint64_t v);
    static SnmpValue of_bytes(SnmpKind kind, std::string b);
    static SnmpValue of_oid(Oid o);
    static SnmpValue of(SnmpKind kind);

    // Display form: decimal numbers, UTF-8 text or "0A FF " hex, dotted OIDs
    // and addresses, "NULL" and the exception names.
    std::string to_string() const;

    friend bool operator==(const SnmpValue&, const SnmpValue&) = default;
};

struct VarBind {
    Oid oid;
    SnmpValue value;
    friend bool operator==(const VarBind&, const VarBind&) = default;
};

}  // namespace velmora::snmp
