/*
 * Runs one sign-in exchange over the transport's stream, picked by testing the bits of the
 * negotiated protocol in a fixed order, so a value with several bits set takes the first branch
 * that matches. The chosen branch gathers its inputs into objects of its own and moves them into
 * the coroutine it awaits, whose errors pass through to the caller.
 */
#include "remote/rdp/auth/credssp_authenticator.hpp"

#include "remote/rdp/auth/nla.hpp"
#include "remote/rdp/auth/rdstls.hpp"

namespace velmora::rdp::auth {

Task<void> CredsspAuthenticator::authenticate(RdpTransport& transport, const RdpSettings& settings,
                                              std::uint32_t selected_protocol, ByteView server_public_key) {
    // Copied before the first suspension: the caller's views need not outlive it.
    if (selected_protocol & (PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX)) {
        NlaInputs inputs{settings.host, settings.domain, settings.username, settings.password};
        Bytes key(server_public_key.begin(), server_public_key.end());
        co_await auth::authenticate(transport.stream(), std::move(inputs), std::move(key), selected_protocol);
    } else if (selected_protocol & PROTOCOL_RDSAAD) {
        // The stored settings are copied, so filling in this connection's values leaves aad_ as
        // constructed for the next call.
        AadSettings aad = aad_;
        aad.client_id = settings.aad_client_id.value_or("");
        aad.tenant = settings.aad_tenant.value_or("common");
        aad.host = settings.host;
        BrowserOpener open = open_;
        co_await authenticate_aad(transport.stream(), std::move(aad), std::move(open));
    } else if (selected_protocol & PROTOCOL_RDSTLS) {
        rdstls::RdstlsSettings r;
        r.user_name = settings.username;
        r.domain = settings.domain;
        // The redirection password goes here, not the one the CredSSP branch uses.
        r.password = settings.redirection_password;
        r.redirection_guid = settings.redirection_guid;
        r.auto_reconnect = settings.auto_reconnect_cookie;
        r.session_id = settings.redirected_session_id;
        co_await authenticate_rdstls(transport.stream(), std::move(r));
    }
}

}  // namespace velmora::rdp::auth
