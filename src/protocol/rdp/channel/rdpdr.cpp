/*
 * Handles one device redirection message at a time: process reads the component and packet id,
 * updates the RdpdrState and returns the replies in sending order, or a parsed I/O request. The id
 * confirmation, the capabilities and the logon notice each set a flag in that state, after which
 * build_device_list checks whether the single drive may be announced. A request for that drive is
 * handed to the caller, who can frame the answer with build_io_completion.
 */
#include "protocol/rdp/channel/rdpdr.hpp"

#include <algorithm>

#include "protocol/rdp/channel/utf16.hpp"

namespace velmora::rdp::rdpdr {

namespace {

WriteCursor header(std::uint16_t packet_id) {
    WriteCursor w;
    w.write_u16_le(RDPDR_CTYP_CORE);
    w.write_u16_le(packet_id);
    return w;
}

// Called after each event that may complete the handshake. It adds nothing until the last
// condition is met, so the cases in process need no checks of their own.
void add_device_list(RdpdrOutcome& out, RdpdrState& st, const std::optional<std::string>& folder) {
    if (auto list = build_device_list(st, folder)) out.messages.push_back(std::move(*list));
}

}  // namespace

RdpdrOutcome process(RdpdrState& st, std::string_view computer_name, const std::optional<std::string>& folder,
                     ByteView message) {
    ReadCursor c(message);
    std::uint16_t component = c.read_u16_le();
    std::uint16_t packet = c.read_u16_le();
    if (component != RDPDR_CTYP_CORE) fail(RdpError::Unsupported, "rdpdr component 0x{:04x} not implemented", component);
    RdpdrOutcome out;
    switch (packet) {
    case PAKID_CORE_SERVER_ANNOUNCE:
        // Must come before the replies, since the id confirm sends back the version and client id
        // stored here.
        read_server_announce(st, c);
        out.messages.push_back(build_client_id_confirm(st));
        out.messages.push_back(build_client_name(computer_name));
        break;
    case PAKID_CORE_SERVER_CAPABILITY:
        read_server_capability_sets(st, c);
        // Set only once the sets were read without failure, and before add_device_list, which
        // announces nothing without it. The capability reply is pushed first so that it precedes
        // the device list.
        st.caps_received = true;
        out.messages.push_back(build_client_capability(st));
        add_device_list(out, st, folder);
        break;
    case PAKID_CORE_CLIENTID_CONFIRM:
        st.id_confirmed = true;
        add_device_list(out, st, folder);
        break;
    case PAKID_CORE_USER_LOGGEDON:
        st.logged_on = true;
        add_device_list(out, st, folder);
        break;
    case PAKID_CORE_DEVICE_REPLY: {
        std::uint32_t device = c.read_u32_le();
        std::uint32_t result = c.read_u32_le();
        if (result != 0) fail(RdpError::Rejected, "server rejected redirected device {}: 0x{:08x}", device, result);
        break;
    }
    case PAKID_CORE_DEVICE_IOREQUEST:
        return read_io_request(c);
    default:
        fail(RdpError::Unsupported, "rdpdr message 0x{:04x} not implemented", packet);
    }
    return out;
}

void read_server_announce(RdpdrState& st, ReadCursor& c) {
    std::uint16_t major = c.read_u16_le();
    std::uint16_t minor = c.read_u16_le();
    // A nonzero major becomes 1 and the minor is capped at 13: an announced 1.14 is answered with
    // 1.13, while 1.12 stays 1.12.
    st.version_major = major != 0 ? 1 : 0;
    st.version_minor = std::min<std::uint16_t>(minor, 13);
    st.client_id = c.read_u32_le();
}

Bytes build_client_id_confirm(const RdpdrState& st) {
    auto w = header(PAKID_CORE_CLIENTID_CONFIRM);
    w.write_u16_le(st.version_major);
    w.write_u16_le(st.version_minor);
    w.write_u32_le(st.client_id);
    return w.take();
}

Bytes build_client_name(std::string_view computer_name) {
    // Bytes of the UTF-16 text plus two for its terminator: "PC" gives 2 * 2 + 2 = 6. The sum is
    // 64-bit so that the check can see a length the 32-bit field cannot hold.
    std::uint64_t len = 2 * std::uint64_t(channel::utf16_units(computer_name)) + 2;
    if (len > 0xFFFFFFFFull) fail(RdpError::Encoding, "rdpdr computer name too long: {}", len);
    auto w = header(PAKID_CORE_CLIENT_NAME);
    w.write_u32_le(1);
    w.write_u32_le(0);
    w.write_u32_le(std::uint32_t(len));
    w.write_utf16_le(computer_name);
    w.write_u16_le(0);
    return w.take();
}

void read_server_capability_sets(RdpdrState& st, ReadCursor& c) {
    std::uint16_t count = c.read_u16_le();
    c.read_u16_le();
    // Applied only once every set has been read, so a failure changes nothing.
    std::optional<std::uint32_t> io_code1, extended;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint16_t type = c.read_u16_le();
        std::uint16_t len = c.read_u16_le();
        // The length includes the 8-byte set header, so a smaller value would wrap around in len -
        // 8 below.
        if (len < 8) fail(RdpError::Protocol, "rdpdr capability set too short: {}", len);
        c.read_u32_le();
        ReadCursor body = c.sub_cursor(len - 8u);
        // The body has already been taken out of c, so skipping a set leaves c at the next one.
        if (type != 1) continue;
        body.ensure(16);
        body.skip(12);
        // With several sets of type 1 the last one wins. A set length of 44 means a 36-byte body,
        // of which 20 bytes remain after this read.
        io_code1 = body.read_u32_le();
        // extendedPDU follows ioCode2; a short set has announced nothing.
        if (body.remaining() >= 8) {
            body.skip(4);
            extended = body.read_u32_le();
        } else {
            extended = 0;
        }
    }
    if (io_code1) st.server_io_code1 = *io_code1;
    if (extended) st.server_extended_pdu = *extended;
}

Bytes build_client_capability(const RdpdrState& st) {
    auto w = header(PAKID_CORE_CLIENT_CAPABILITY);
    w.write_u16_le(1);
    w.write_u16_le(0);
    w.write_u16_le(1);
    // Counts the whole set: 4 bytes of type and length plus the 40 written after them. A field
    // added to the set must be added here too.
    w.write_u16_le(44);
    w.write_u32_le(2);
    w.write_u32_le(0);
    w.write_u32_le(0);
    w.write_u16_le(st.version_major);
    w.write_u16_le(st.version_minor);
    w.write_u32_le(st.server_io_code1 & 0xFFFF);
    w.write_u32_le(0);
    w.write_u32_le(7);
    w.write_u32_le(1);
    w.write_u32_le(0);
    w.write_u32_le(0);
    return w.take();
}

// Takes the last path component, ignoring trailing separators, and keeps only ASCII letters and
// digits: "/home/My Docs/" gives "My Docs", then "MYDOCS". The result is empty when nothing usable
// remains, as for "/".
std::string dos_name(std::string_view folder) {
    std::string_view last = folder;
    std::size_t end = folder.size();
    while (true) {
        while (end > 0 && (folder[end - 1] == '/' || folder[end - 1] == '\\')) --end;
        if (end == 0) break;
        std::size_t start = folder.find_last_of("/\\", end - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        last = folder.substr(start, end - start);
        break;
    }
    std::string name;
    for (char ch : last) {
        if (name.size() == 8) break;
        if ((ch >= 'a' && ch <= 'z')) name.push_back(char(ch - 'a' + 'A'));
        else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) name.push_back(ch);
    }
    return name;
}

std::optional<Bytes> build_device_list(RdpdrState& st, const std::optional<std::string>& folder) {
    // A server that never sends the logon notice (it did not announce it) gets
    // the drive once the id is confirmed and capabilities are exchanged.
    bool logon_ok = st.logged_on || !(st.server_extended_pdu & RDPDR_USER_LOGGEDON_PDU);
    if (!folder || !st.id_confirmed || !st.caps_received || !logon_ok || st.device_announced) return std::nullopt;
    // Limits the announcement to one per state, however many later messages find the conditions
    // met.
    st.device_announced = true;
    std::string name = dos_name(*folder);
    auto w = header(PAKID_CORE_DEVICELIST_ANNOUNCE);
    w.write_u32_le(1);
    w.write_u32_le(8);
    w.write_u32_le(kDriveDeviceId);
    w.write_slice(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    // Pads the fixed 8-byte name field; dos_name returns at most 8 characters, so the subtraction
    // cannot wrap. "MYDOCS" takes 2 zeros here, then follows again with length 7, its terminator
    // included.
    w.write_zeros(8 - name.size());
    w.write_u32_le(std::uint32_t(name.size() + 1));
    w.write_slice(ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    w.write_u8(0);
    return w.take();
}

RdpdrOutcome read_io_request(ReadCursor& c) {
    DeviceIoRequest r;
    r.device_id = c.read_u32_le();
    r.file_id = c.read_u32_le();
    r.completion_id = c.read_u32_le();
    r.major_function = c.read_u32_le();
    r.minor_function = c.read_u32_le();
    RdpdrOutcome out;
    // Only one drive is announced, so a request for another id is completed with an error at once
    // and never reaches the caller.
    if (r.device_id != kDriveDeviceId) {
        out.messages.push_back(build_io_completion(r.device_id, r.completion_id, STATUS_UNSUCCESSFUL, {}));
        return out;
    }
    auto rest = c.rest();
    r.data.assign(rest.begin(), rest.end());
    out.io_request = std::move(r);
    return out;
}

// The data is appended without a length of its own, so the caller must lay it out as the answered
// request expects.
Bytes build_io_completion(std::uint32_t device_id, std::uint32_t completion_id, std::uint32_t io_status,
                          ByteView data) {
    auto w = header(PAKID_CORE_DEVICE_IOCOMPLETION);
    w.write_u32_le(device_id);
    w.write_u32_le(completion_id);
    w.write_u32_le(io_status);
    w.write_slice(data);
    return w.take();
}

}  // namespace velmora::rdp::rdpdr
