#include "protocol/snmp/value.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/utf8_util.hpp"
#include "protocol/snmp/error.hpp"

namespace velmora::snmp {

namespace {

// One arc: decimal with an optional "+", at most 4294967295.
bool parse_arc(std::string_view part, std::uint32_t& out) {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return false;
    std::uint64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    out = static_cast<std::uint32_t>(v);
    return true;
}

std::string hex_form(std::string_view b) {
    std::string out;
    out.reserve(b.size() * 3);
    for (unsigned char c : b) fmt::format_to(std::back_inserter(out), "{:02X} ", c);
    return out;
}

}  // namespace

Oid Oid::from_str(std::string_view text) {
    auto fail = [&] { return SnmpError(SnmpErrorKind::InvalidOid, std::string(text)); };
    std::string_view rest = utf8_util::trim(text);
    while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
    if (rest.empty()) throw fail();
    Oid oid;
    for (;;) {
        auto dot = rest.find('.');
        std::uint32_t arc = 0;
        if (!parse_arc(rest.substr(0, dot), arc)) throw fail();
        oid.arcs.push_back(arc);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (oid.arcs.size() < 2 || oid.arcs[0] > 2) throw fail();
    if (oid.arcs[0] < 2 && oid.arcs[1] >= 40) throw fail();
    return oid;
}

bool Oid::starts_with(const Oid& prefix) const noexcept {
    if (prefix.arcs.size() > arcs.size()) return false;
    for (std::size_t i = 0; i < prefix.arcs.size(); ++i)
        if (arcs[i] != prefix.arcs[i]) return false;
    return true;
}

std::string Oid::to_string() const { return fmt::format("{}", fmt::join(arcs, ".")); }

SnmpValue SnmpValue::of_integer(std::int64_t v) {
    SnmpValue x;
    x.kind = SnmpKind::Integer;
    x.integer = v;
    return x;
}

SnmpValue SnmpValue::of_unsigned(SnmpKind kind, std::uint64_t v) {
    SnmpValue x;
    x.kind = kind;
    x.unsigned_value = v;
    return x;
}

SnmpValue SnmpValue::of_bytes(SnmpKind kind, std::string b) {
    SnmpValue x;
    x.kind = kind;
    x.bytes = std::move(b);
    return x;
}

SnmpValue SnmpValue::of_oid(Oid o) {
    SnmpValue x;
    x.kind = SnmpKind::ObjectIdentifier;
    x.oid = std::move(o);
    return x;
}

SnmpValue SnmpValue::of(SnmpKind kind) {
    SnmpValue x;
    x.kind = kind;
    return x;
}

std::string SnmpValue::to_string() const {
    switch (kind) {
    case SnmpKind::Integer: return std::to_string(integer);
    case SnmpKind::OctetString: return utf8_util::is_valid(bytes) ? bytes : hex_form(bytes);
    case SnmpKind::Null: return "NULL";
    case SnmpKind::ObjectIdentifier: return oid.to_string();
    case SnmpKind::IpAddress: {
        std::string out;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            fmt::format_to(std::back_inserter(out), "{}{}", i ? "." : "", static_cast<unsigned char>(bytes[i]));
        return out;
    }
    case SnmpKind::Counter32:
    case SnmpKind::Gauge32:
    case SnmpKind::TimeTicks:
    case SnmpKind::Counter64: return std::to_string(unsigned_value);
    case SnmpKind::Opaque: return hex_form(bytes);
    case SnmpKind::NoSuchObject: return "noSuchObject";
    case SnmpKind::NoSuchInstance: return "noSuchInstance";
    case SnmpKind::EndOfMibView: return "endOfMibView";
    }
    return {};
}

}  // namespace velmora::snmp
