/*
 * Acts as a GSSAPI initiator for Kerberos wrapped in SPNEGO. Construction just imports the user
 * and service names; the first step signs in with the password and opens the security context, and
 * later steps feed it the server's tokens until it is complete. Sealing and unsealing are refused
 * before that point. One private structure owns the names, the credential and the context, and
 * library errors become exceptions carrying the library's own text.
 */
#include "protocol/rdp/credssp/kerberos.hpp"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <openssl/crypto.h>

#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp::credssp {

namespace {

// 1.3.6.1.5.5.2 and 1.2.840.113554.1.2.2 without their DER tags.
gss_OID_desc kSpnego = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
// The first byte joins two arcs, 1 * 40 + 2 = 0x2a; larger arcs take seven bits per byte, so 840 =
// 6 * 128 + 72 becomes 0x86 0x48. The length in front must match the number of bytes.
gss_OID_desc kKrb5 = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};
// The two name types, 1.2.840.113554.1.2.2.1 and 1.2.840.113554.1.2.1.4, held
// here: the library's own constants are data, which a library loaded on first
// use cannot lend before it is loaded.
gss_OID_desc kKrb5PrincipalName = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02\x01")};
gss_OID_desc kHostBasedService = {10, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x01\x04")};

// One status can carry several messages: the library keeps `context` non-zero while more remain,
// and they are joined with semicolons. If the lookup itself fails, the text gathered so far is
// returned.
std::string status_text(OM_uint32 code, int type) {
    std::string out;
    OM_uint32 context = 0;
    do {
        OM_uint32 minor = 0;
        gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
        OM_uint32 major = gss_display_status(&minor, code, type, GSS_C_NO_OID, &context, &text);
        if (GSS_ERROR(major)) break;
        if (!out.empty()) out += "; ";
        out.append(static_cast<const char*>(text.value), text.length);
        gss_release_buffer(&minor, &text);
    } while (context != 0);
    return out;
}

// The major code gives the general GSSAPI error; the minor code adds the mechanism's detail and is
// left out when zero.
[[noreturn]] void fail_gss(const char* what, OM_uint32 major, OM_uint32 minor) {
    std::string text = status_text(major, GSS_C_GSS_CODE);
    if (minor != 0) text += ": " + status_text(minor, GSS_C_MECH_CODE);
    fail(RdpError::Authentication, "kerberos {} failed: {}", what, text);
}

// The caller owns the returned name and must release it. The buffer merely borrows `text`, and the
// cast is needed because the descriptor has no const pointer.
gss_name_t import_name(std::string_view text, gss_OID type) {
    OM_uint32 minor = 0;
    gss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &b, type, &name);
    if (GSS_ERROR(major)) fail_gss("name import", major, minor);
    return name;
}

// Copies a buffer GSSAPI allocated and frees it; `secret` wipes it first.
Bytes take_buffer(gss_buffer_desc& b, bool secret = false) {
    auto* p = static_cast<const std::uint8_t*>(b.value);
    Bytes out(p, p + b.length);
    // Wiping has to come before the release, after which the memory belongs to the library again.
    if (secret && b.value) OPENSSL_cleanse(b.value, b.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return out;
}

// Changes ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (auto& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
    return out;
}

}  // namespace

std::string kerberos_principal(std::string_view user, std::string_view domain) {
    if (user.find('@') != std::string_view::npos) return std::string(user);
    return fmt::format("{}@{}", user, upper_ascii(domain));
}

// Handles start at their GSS_C_NO_ values, so the destructor releases just what was obtained. This
// also covers a constructor that throws at the second name import: the first name is still freed.
struct KerberosContext::Impl {
    std::string principal, password;
    gss_name_t user = GSS_C_NO_NAME, target = GSS_C_NO_NAME;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // Set once the library reports completion and the granted flags have passed their check; seal
    // and unseal depend on it.
    bool done = false;

    ~Impl() {
        OM_uint32 minor = 0;
        if (ctx != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
        if (user != GSS_C_NO_NAME) gss_release_name(&minor, &user);
        if (target != GSS_C_NO_NAME) gss_release_name(&minor, &target);
        // Covers a context destroyed before its first step, when acquire has not yet wiped the
        // password.
        OPENSSL_cleanse(password.data(), password.size());
    }

    // The initial ticket from the password: the first talk with the KDC. The
    // ticket lives in a memory cache of this context only.
    void acquire() {
        OM_uint32 minor = 0;
        gss_OID_set_desc spnego{1, &kSpnego};
        gss_buffer_desc pw{password.size(), password.data()};
        OM_uint32 major = gss_acquire_cred_with_password(&minor, user, &pw, GSS_C_INDEFINITE, &spnego, GSS_C_INITIATE,
                                                         &cred, nullptr, nullptr);
        // Wiped before the result is tested, because fail_gss throws. The password is therefore
        // gone after a failed sign-in too, and another attempt needs a new KerberosContext.
        OPENSSL_cleanse(password.data(), password.size());
        password.clear();
        if (GSS_ERROR(major)) fail_gss("sign-in", major, minor);
        // Kerberos only: SPNEGO must never offer NTLM for a domain account.
        gss_OID_set_desc krb5_only{1, &kKrb5};
        major = gss_set_neg_mechs(&minor, cred, &krb5_only);
        if (GSS_ERROR(major)) fail_gss("mechanism selection", major, minor);
    }
};

KerberosContext::KerberosContext(std::string_view host, std::string_view user, std::string_view domain,
                                 std::string_view password)
    : impl_(std::make_unique<Impl>()) {
    impl_->principal = kerberos_principal(user, domain);
    impl_->password = std::string(password);
    impl_->user = import_name(impl_->principal, &kKrb5PrincipalName);
    // GSSAPI writes a host-based service as service@host, not with the slash of
    // service_principal_name.
    std::string service = fmt::format("TERMSRV@{}", host);
    impl_->target = import_name(service, &kHostBasedService);
}

KerberosContext::~KerberosContext() = default;

bool KerberosContext::complete() const noexcept { return impl_->done; }

const std::string& KerberosContext::principal() const noexcept { return impl_->principal; }

Bytes KerberosContext::step(ByteView received) {
    Impl& im = *impl_;
    if (im.done) fail(RdpError::Authentication, "the kerberos exchange is already complete");
    // The sign-in is delayed until here, so constructing the object does not block on the KDC.
    if (im.cred == GSS_C_NO_CREDENTIAL) im.acquire();
    OM_uint32 minor = 0;
    gss_buffer_desc in{received.size(), const_cast<std::uint8_t*>(received.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0;
    // These are requests; what the context really grants comes back in `flags`.
    OM_uint32 wanted = GSS_C_MUTUAL_FLAG | GSS_C_CONF_FLAG | GSS_C_INTEG_FLAG | GSS_C_SEQUENCE_FLAG | GSS_C_REPLAY_FLAG;
    // The first call creates the context through `im.ctx` and later calls continue it. With
    // nothing received, no buffer is passed at all, not an empty token.
    OM_uint32 major = gss_init_sec_context(&minor, im.cred, &im.ctx, im.target, &kSpnego, wanted, GSS_C_INDEFINITE,
                                           GSS_C_NO_CHANNEL_BINDINGS, received.empty() ? GSS_C_NO_BUFFER : &in,
                                           nullptr, &out, &flags, nullptr);
    // Taken before the error test so that the library's buffer is released even when fail_gss
    // throws.
    Bytes token = take_buffer(out);
    if (GSS_ERROR(major)) fail_gss("authentication", major, minor);
    // Until completion the token is returned and `done` stays false, which tells the caller to
    // bring the server's next answer.
    if (major == GSS_S_COMPLETE) {
        // The TSCredentials travel sealed; a context without it must not carry them.
        if (!(flags & GSS_C_CONF_FLAG) || !(flags & GSS_C_MUTUAL_FLAG))
            fail(RdpError::Authentication, "kerberos context lacks confidentiality or mutual authentication");
        im.done = true;
    }
    return token;
}

// Asks gss_wrap for encryption, then checks `conf` for whether it was applied: the call can
// succeed with integrity protection alone, and such a message is refused.
Bytes KerberosContext::seal(ByteView plain) {
    if (!impl_->done) fail(RdpError::Authentication, "the kerberos exchange is not complete");
    OM_uint32 minor = 0;
    int conf = 0;
    gss_buffer_desc in{plain.size(), const_cast<std::uint8_t*>(plain.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_wrap(&minor, impl_->ctx, 1, GSS_C_QOP_DEFAULT, &in, &conf, &out);
    if (GSS_ERROR(major)) fail_gss("sealing", major, minor);
    Bytes sealed = take_buffer(out);
    if (!conf) fail(RdpError::Authentication, "kerberos sealing did not encrypt");
    return sealed;
}

// Mirrors seal: a message that was signed but not encrypted is rejected even though gss_unwrap
// accepted it.
Bytes KerberosContext::unseal(ByteView sealed) {
    if (!impl_->done) fail(RdpError::Authentication, "the kerberos exchange is not complete");
    OM_uint32 minor = 0;
    int conf = 0;
    gss_buffer_desc in{sealed.size(), const_cast<std::uint8_t*>(sealed.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 major = gss_unwrap(&minor, impl_->ctx, &in, &out, &conf, nullptr);
    if (GSS_ERROR(major)) fail_gss("unsealing", major, minor);
    // The flag wipes the library's copy of the plain text before it is freed.
    Bytes plain = take_buffer(out, true);
    if (!conf) fail(RdpError::Authentication, "the server's kerberos message was not encrypted");
    return plain;
}

}  // namespace velmora::rdp::credssp
