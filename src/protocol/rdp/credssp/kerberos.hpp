// Kerberos for the CredSSP exchange: SPNEGO limited to the Kerberos mechanism
// through the system's GSSAPI library, which also finds the KDC (its
// configuration, then DNS) and talks to it. Calls block during KDC exchanges.
#pragma once

#include <memory>
#include <string>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::credssp {

class KerberosContext {
public:
    // `user` without a realm gets the domain, upper-cased, as its realm.
    // The service is "TERMSRV" on `host`. Nothing is sent yet.
    KerberosContext(std::string_view host, std::string_view user, std::string_view domain, std::string_view password);
    ~KerberosContext();
    KerberosContext(const KerberosContext&) = delete;
    KerberosContext& operator=(const KerberosContext&) = delete;

    // The next SPNEGO token for `received` (empty at the start); may be empty
    // once the context is complete. Kind Authentication on every failure.
    Bytes step(ByteView received);
    bool complete() const noexcept;

    // Sealed (encrypted and signed) messages of the established context.
    Bytes seal(ByteView plain);
    Bytes unseal(ByteView sealed);

    // "user@REALM" as it is asked for from the KDC.
    const std::string& principal() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The Kerberos principal name for a user of a domain.
std::string kerberos_principal(std::string_view user, std::string_view domain);

}  // namespace velmora::rdp::credssp
