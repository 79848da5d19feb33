/*
 * Runs the client side of RDSTLS in lockstep: it reads 8 bytes of capabilities, sends a request
 * built for the version found there, then reads and parses the 10-byte response. Protocol errors
 * of other kinds are rethrown as Authentication errors with their message kept.
 */
#include "remote/rdp/auth/rdstls.hpp"

namespace velmora::rdp::auth {

namespace {

Task<void> run(RdpStream& stream, rdstls::RdstlsSettings settings) {
    Bytes caps = co_await read_bytes(stream, 8);
    std::uint16_t version = rdstls::parse_capabilities(caps);
    co_await send(stream, rdstls::build_authentication_request(version, settings));
    Bytes response = co_await read_bytes(stream, 10);
    rdstls::parse_authentication_response(response);
}

}  // namespace

Task<void> authenticate_rdstls(RdpStream& stream, rdstls::RdstlsSettings settings) {
    std::optional<std::string> failure;
    try {
        co_await run(stream, settings);
    } catch (const RdpProtocolError& e) {
        if (e.kind == RdpError::Authentication) throw;
        failure = e.message;
    }
    if (failure) throw RdpProtocolError(RdpError::Authentication, *failure);
}

}  // namespace velmora::rdp::auth
