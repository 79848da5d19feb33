#include "protocol/rdp/core/info.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "protocol/rdp/core/security.hpp"

namespace velmora::rdp {

namespace {

Bytes utf16(std::string_view text) {
    WriteCursor w;
    w.write_utf16_le(text);
    return w.take();
}

void write_system_time(WriteCursor& w, const SystemTime& t) {
    for (std::uint16_t v : {t.year, t.month, t.day_of_week, t.day, t.hour, t.minute, t.second, t.milliseconds})
        w.write_u16_le(v);
}

constexpr std::string_view kClientAddress = "0.0.0.0";
constexpr std::string_view kClientDir = "C:\\Windows\\System32\\mstscax.dll";

}  // namespace

namespace info {

Bytes build_client_info(const ClientInfoSettings& s) {
    Bytes password = s.password_blob ? *s.password_blob : utf16(s.password);
    Bytes domain = utf16(s.domain), user = utf16(s.user_name);
    for (const Bytes* f : {&domain, &user})
        if (f->size() > 0xFFFF) fail(RdpError::Encoding, "client info field too long: {}", f->size());
    if (password.size() > 0xFFFF) fail(RdpError::Encoding, "client info password too long: {}", password.size());

    WriteCursor w = WriteCursor::with_capacity(512);
    w.write_u32_le(0);
    w.write_u32_le(CLIENT_INFO_FLAGS);
    w.write_u16_le(std::uint16_t(domain.size()));
    w.write_u16_le(std::uint16_t(user.size()));
    w.write_u16_le(std::uint16_t(password.size()));
    w.write_u16_le(0);
    w.write_u16_le(0);
    for (const Bytes* f : {&domain, &user, &password}) {
        w.write_slice(*f);
        w.write_u16_le(0);
    }
    w.write_u16_le(0);  // alternate shell
    w.write_u16_le(0);  // working directory

    w.write_u16_le(2);  // AF_INET
    w.write_u16_le(std::uint16_t(2 * (kClientAddress.size() + 1)));
    w.write_utf16_le_padded(kClientAddress, 2 * (kClientAddress.size() + 1));
    w.write_u16_le(std::uint16_t(2 * (kClientDir.size() + 1)));
    w.write_utf16_le_padded(kClientDir, 2 * (kClientDir.size() + 1));
    timezone::write_time_zone_information(w);
    w.write_u32_le(0);  // session id
    w.write_u32_le(s.performance_flags);
    if (s.auto_reconnect) {
        const auto& c = *s.auto_reconnect;
        // The verifier's client random is always 32 zero bytes.
        std::uint8_t zeros[32] = {};
        auto verifier = security::hmac_md5(c.random_bits, {ByteView(zeros, 32)});
        w.write_u16_le(28);
        w.write_u32_le(28);
        w.write_u32_le(c.version);
        w.write_u32_le(c.logon_id);
        w.write_slice(verifier);
    } else {
        w.write_u16_le(0);
    }
    timezone::write_dynamic_time_zone(w);
    return w.take();
}

}  // namespace info

namespace timezone {

std::string local_identifier() {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string_view v(tz);
        if (v.front() == ':') v.remove_prefix(1);
        if (!v.empty()) return std::string(v);
    }
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/etc/localtime", ec);
    if (ec) throw RdpProtocolError(RdpError::Protocol, "failed to read local time zone: " + ec.message());
    // .../zoneinfo/Region/City
    std::string t = target.string();
    auto pos = t.find("zoneinfo/");
    return pos == std::string::npos ? target.filename().string() : t.substr(pos + 9);
}

std::int32_t local_bias() {
    tzset();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local))
        throw RdpProtocolError(RdpError::Protocol,
                               std::string("failed to read local time zone: ") + std::strerror(errno));
    return std::int32_t(-(local.tm_gmtoff / 60));
}

std::array<std::uint16_t, 32> name_units(std::string_view name) {
    Bytes b = utf16(name);
    std::array<std::uint16_t, 32> units{};
    for (std::size_t i = 0; i < 31 && 2 * i + 1 < b.size(); ++i)
        units[i] = std::uint16_t(b[2 * i] | (b[2 * i + 1] << 8));
    return units;
}

TimeZoneInformation local_time_zone() {
    TimeZoneInformation tz;
    tz.bias = local_bias();
    tz.standard_name = tz.daylight_name = name_units(local_identifier());
    return tz;
}

void write_time_zone_information(WriteCursor& w) { write_time_zone(w, local_time_zone()); }

void write_utf16_units(WriteCursor& w, const std::array<std::uint16_t, 32>& units) {
    for (std::uint16_t u : units) w.write_u16_le(u);
}

void write_time_zone(WriteCursor& w, const TimeZoneInformation& tz) {
    w.write_u32_le(std::uint32_t(tz.bias));
    write_utf16_units(w, tz.standard_name);
    write_system_time(w, tz.standard_date);
    w.write_u32_le(std::uint32_t(tz.standard_bias));
    write_utf16_units(w, tz.daylight_name);
    write_system_time(w, tz.daylight_date);
    w.write_u32_le(std::uint32_t(tz.daylight_bias));
}

void write_dynamic_time_zone(WriteCursor& w) {
    w.write_u16_le(0);
    w.write_u16_le(0);
    w.write_u16_le(0);
    w.write_u16_le(0);
}

}  // namespace timezone

}  // namespace velmora::rdp
