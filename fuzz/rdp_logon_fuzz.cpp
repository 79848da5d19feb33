// The parsers of standard security, licensing and activation on hostile bytes:
// the first byte picks the parser. Only RdpProtocolError may leave them.
#include <cstdint>

#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/autodetect.hpp"
#include "protocol/rdp/core/license.hpp"
#include "protocol/rdp/core/logon.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/core/redirection.hpp"
#include "protocol/rdp/core/security.hpp"

using namespace velmora::rdp;

namespace {

// Built once, on the first call, from two fixed randoms. The caller gets a reference, so whatever
// unwrap changes in the session stays for later inputs, and cases 2 and 3 work on the same object.
RdpSecurity& keyed() {
    static RdpSecurity s = [] {
        Bytes cr(32, 1), sr(32, 2);
        return RdpSecurity::establish(ENCRYPTION_METHOD_128BIT, cr, sr);
    }();
    return s;
}

// The cursor and the view cover the same bytes, and each case uses whichever its parser takes. The
// remainder maps every selector to a case: 11 gives 2.
void run(std::uint8_t which, ByteView data) {
    ReadCursor r(data);
    switch (which % 9) {
    case 0: {
        LicenseState s;
        license::process(s, data);
        break;
    }
    case 1: {
        // Licensing after a request: the keys exist, so MAC checks and the
        // licence parser run too.
        static LicenseState with_keys = [] {
            LicenseState s;
            s.keys = LicenseKeys{};
            return s;
        }();
        // A copy, so each input starts from the same keyed state and the static one stays
        // unchanged.
        LicenseState s = with_keys;
        license::process(s, data);
        break;
    }
    case 2: keyed().unwrap(data); break;
    // The first byte is passed as an argument and also stays in the data. The empty check must
    // come first, since data[0] is read.
    case 3: keyed().unwrap_fastpath(data.empty() ? 0 : data[0], data); break;
    case 4: {
        // The header read moves the cursor, and the demand active parser continues from there.
        auto h = pdu::read_share_control_header(r);
        if (h.pdu_type == PDUTYPE_DEMANDACTIVE) activation::parse_demand_active(r);
        break;
    }
    case 5: {
        static BulkContext bulk;
        auto h = pdu::read_share_data_header(r);
        pdu::read_data_pdu_body(r, h, bulk);
        break;
    }
    case 6: {
        static AutoDetectState state;
        autodetect::process(state, data);
        break;
    }
    case 7: {
        logon::parse_save_session_info(r);
        // A new cursor starts again at the first byte, because r has already moved. If the session
        // info parser throws, the monitor layout is not tried for that input.
        ReadCursor m(data);
        logon::parse_monitor_layout(m);
        break;
    }
    case 8:
        if (auto d = redirection::parse(r)) d->target_host();
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without this check data[0] would read past the input and size - 1 would wrap round.
    if (size == 0) return 0;
    try {
        run(data[0], ByteView(data + 1, size - 1));
    } catch (const RdpProtocolError&) {
    }
    return 0;
}
