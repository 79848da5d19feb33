/*
 * Carries CredSSP messages between the client object and the server until the client reports its
 * final step, then, for HYBRID_EX, reads the server's four-byte verdict. The public entry point
 * wraps that exchange and rethrows protocol errors of other kinds as Authentication errors with
 * the same message.
 */
#include "remote/rdp/auth/nla.hpp"

#include <boost/asio/awaitable.hpp>

#include "base/runtime.hpp"
#include "protocol/rdp/credssp/credssp.hpp"

namespace velmora::rdp::auth {

namespace {

Task<void> run_credssp(RdpStream& stream, NlaInputs in, Bytes public_key, std::uint32_t selected) {
    std::optional<std::string_view> domain;
    // An empty domain is passed on as an absent one.
    if (!in.domain.empty()) domain = in.domain;
    auto client = credssp::new_client(in.host, domain, in.username, in.password, kWorkstation, std::move(public_key));
    // Empty in the first round, because the client speaks first; later rounds hold the server's
    // last reply.
    std::optional<credssp::TsRequest> received;
    for (int round = 0;; ++round) {
        credssp::Step step;
        if (credssp::uses_kerberos(*client)) {
            // KDC exchanges block: they run off the I/O threads.
            auto work = [&] { return credssp::process(*client, received); };
            // The lambda captures by reference; client and received stay alive in this suspended
            // frame until the blocking call is done.
            step = co_await runtime::blocking(work);
        } else {
            step = credssp::process(*client, received);
        }
        Bytes out = credssp::encode_tsrequest(step.request);
        co_await send(stream, out);
        if (step.final) break;
        std::optional<std::string> closed;
        try {
            Bytes reply = co_await read_der(stream);
            received = credssp::decode_tsrequest(reply);
        } catch (const RdpProtocolError& e) {
            // Servers that refuse the NTLM response just hang up, without an error code.
            if (round == 0 || e.kind != RdpError::Protocol) throw;
            closed = e.message;
        }
        if (closed)
            fail(RdpError::Authentication,
                 "the server closed the connection after the credentials were sent; the user name or password may be "
                 "wrong ({})",
                 *closed);
    }
    client.reset();
    if (selected & PROTOCOL_HYBRID_EX) {
        Bytes result = co_await read_bytes(stream, 4);
        // The code is little-endian: bytes 05 00 00 00 give 5, and any value but 0 is a refusal.
        std::uint32_t code = std::uint32_t(result[0]) | std::uint32_t(result[1]) << 8 | std::uint32_t(result[2]) << 16 |
                             std::uint32_t(result[3]) << 24;
        if (code != 0) fail(RdpError::Authentication, "{}", credssp::describe_early_user_auth(code));
    }
}

}  // namespace

Task<void> authenticate(RdpStream& stream, NlaInputs inputs, Bytes public_key, std::uint32_t selected_protocol) {
    std::optional<std::string> failure;
    try {
        co_await run_credssp(stream, std::move(inputs), std::move(public_key), selected_protocol);
    } catch (const RdpProtocolError& e) {
        if (e.kind == RdpError::Authentication) throw;
        failure = e.message;
    }
    if (failure) throw RdpProtocolError(RdpError::Authentication, *failure);
}

}  // namespace velmora::rdp::auth
