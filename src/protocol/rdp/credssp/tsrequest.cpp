#include "protocol/rdp/credssp/tsrequest.hpp"

#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/credssp/ntlm.hpp"

namespace velmora::rdp::credssp {

namespace {

Bytes tlv(std::uint8_t tag, ByteView content) { return ber::encode_identified(ByteView(&tag, 1), content); }

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Minimal two's-complement content of a non-negative value.
Bytes integer(std::uint32_t v) {
    Bytes c;
    for (int shift = 24; shift >= 0; shift -= 8) {
        std::uint8_t byte = std::uint8_t(v >> shift);
        if (c.empty() && byte == 0 && shift > 0) continue;
        c.push_back(byte);
    }
    if (c[0] & 0x80) c.insert(c.begin(), 0);
    return tlv(0x02, c);
}

Bytes context(std::uint8_t n, ByteView inner) { return tlv(std::uint8_t(0xA0 | n), inner); }

std::uint32_t read_integer(der::DerReader& r) {
    auto e = r.expect(0x02);
    if (e.content.empty() || e.content.size() > 5) fail(RdpError::Encoding, "invalid integer length: {}", e.content.size());
    std::uint32_t v = 0;
    for (auto b : e.content) v = (v << 8) | b;
    return v;
}

Bytes read_octets(der::DerReader& r) {
    auto e = r.expect(0x04);
    return Bytes(e.content.begin(), e.content.end());
}

}  // namespace

Bytes encode_tsrequest(const TsRequest& req) {
    Bytes body = context(0, integer(req.version));
    if (!req.nego_tokens.empty()) {
        Bytes items;
        for (const Bytes& t : req.nego_tokens) {
            Bytes item = tlv(0x30, context(0, tlv(0x04, t)));
            items.insert(items.end(), item.begin(), item.end());
        }
        Bytes nego = context(1, tlv(0x30, items));
        body.insert(body.end(), nego.begin(), nego.end());
    }
    auto add = [&](std::uint8_t n, ByteView inner) {
        Bytes f = context(n, inner);
        body.insert(body.end(), f.begin(), f.end());
    };
    if (req.auth_info) add(2, tlv(0x04, *req.auth_info));
    if (req.pub_key_auth) add(3, tlv(0x04, *req.pub_key_auth));
    if (req.error_code) add(4, integer(*req.error_code));
    if (req.client_nonce) add(5, tlv(0x04, *req.client_nonce));
    if (body.size() > kMaxTsRequest) fail(RdpError::Encoding, "tsrequest too large: {}", body.size());
    return tlv(0x30, body);
}

TsRequest decode_tsrequest(ByteView bytes) {
    if (bytes.size() > kMaxTsRequest) fail(RdpError::Encoding, "der element too large: {}", bytes.size());
    try {
        der::DerReader outer(bytes);
        auto seq = outer.expect(0x30);
        der::DerReader r(seq.content);
        TsRequest req;
        req.version = 0;
        bool have_version = false;
        while (r.remaining() > 0) {
            auto field = r.next_element();
            if ((field.tag & 0xE0) != 0xA0) fail(RdpError::Encoding, "unexpected tsrequest tag 0x{:02x}", field.tag);
            der::DerReader in(field.content);
            switch (field.tag & 0x1F) {
            case 0:
                req.version = read_integer(in);
                have_version = true;
                break;
            case 1: {
                auto list = in.expect(0x30);
                der::DerReader items(list.content);
                while (items.remaining() > 0) {
                    auto item = items.expect(0x30);
                    der::DerReader token(item.content);
                    auto holder = token.expect(0xA0);
                    der::DerReader octets(holder.content);
                    req.nego_tokens.push_back(read_octets(octets));
                }
                break;
            }
            case 2: req.auth_info = read_octets(in); break;
            case 3: req.pub_key_auth = read_octets(in); break;
            case 4: req.error_code = read_integer(in); break;
            case 5: req.client_nonce = read_octets(in); break;
            default: break;  // later versions' fields
            }
        }
        if (!have_version) fail(RdpError::Encoding, "tsrequest has no version");
        return req;
    } catch (const RdpProtocolError& e) {
        if (e.kind == RdpError::Encoding) throw;
        fail(RdpError::Encoding, "invalid tsrequest: {}", e.message);
    }
}

Bytes encode_password_credentials(std::string_view domain, std::string_view user, std::string_view password) {
    Bytes d = ntlm::utf16(domain), u = ntlm::utf16(user), p = ntlm::utf16(password);
    Bytes creds = tlv(0x30, concat({context(0, tlv(0x04, d)), context(1, tlv(0x04, u)), context(2, tlv(0x04, p))}));
    Bytes out = tlv(0x30, concat({context(0, integer(1)), context(1, tlv(0x04, creds))}));
    std::fill(p.begin(), p.end(), 0);
    std::fill(creds.begin(), creds.end(), 0);
    return out;
}

namespace spnego {

const Bytes kNtlmOid = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
const Bytes kKerberosOid = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
namespace {
const Bytes kSpnegoOid = {0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
}

Bytes encode_init(ByteView mech_oid, ByteView mech_token) {
    Bytes init = tlv(0x30, concat({context(0, tlv(0x30, mech_oid)), context(2, tlv(0x04, mech_token))}));
    return tlv(0x60, concat({kSpnegoOid, context(0, init)}));
}

Bytes encode_response(ByteView mech_token, ByteView mic) {
    Bytes body = context(2, tlv(0x04, mech_token));
    if (!mic.empty()) {
        Bytes m = context(3, tlv(0x04, mic));
        body.insert(body.end(), m.begin(), m.end());
    }
    return context(1, tlv(0x30, body));
}

Response decode_response(ByteView token) {
    try {
        der::DerReader outer(token);
        auto resp = outer.expect(0xA1);
        der::DerReader seq_r(resp.content);
        auto seq = seq_r.expect(0x30);
        der::DerReader r(seq.content);
        Response out;
        while (r.remaining() > 0) {
            auto f = r.next_element();
            der::DerReader in(f.content);
            switch (f.tag) {
            case 0xA0: {
                auto e = in.expect(0x0A);
                if (e.content.size() != 1) fail(RdpError::Encoding, "invalid negState");
                out.neg_state = e.content[0];
                break;
            }
            case 0xA1: {
                auto e = in.expect(0x06);
                out.supported_mech.assign(e.raw.begin(), e.raw.end());
                break;
            }
            case 0xA2: out.response_token = read_octets(in); break;
            case 0xA3: out.mech_list_mic = read_octets(in); break;
            default: fail(RdpError::Encoding, "unexpected negTokenResp tag 0x{:02x}", f.tag);
            }
        }
        if (out.neg_state && *out.neg_state == 2) fail(RdpError::Authentication, "spnego: the server rejected the mechanism");
        return out;
    } catch (const RdpProtocolError& e) {
        if (e.kind == RdpError::Authentication) throw;
        fail(RdpError::Authentication, "invalid spnego token: {}", e.message);
    }
}

}  // namespace spnego

}  // namespace velmora::rdp::credssp
