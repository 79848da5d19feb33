#include <libssh/libssh.h>

#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "remote/ssh/auth/auth_flow.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

std::string trimmed(std::string_view s) { return std::string(utf8_util::trim(s)); }

using KeyHandle = std::shared_ptr<std::remove_pointer_t<ssh_key>>;
KeyHandle hold(ssh_key k) { return KeyHandle(k, [](ssh_key p) { ssh_key_free(p); }); }

// The private key decoded with the profile's passphrase; the read lock is
// held while decoding so that a saved passphrase is seen whole.
KeyHandle decode_private_key_from_context(const SshContext& context, const std::string& private_key) {
    auto row = context.config.read();
    std::string passphrase = trimmed(row->passphrase.value_or(""));
    ssh_key raw = nullptr;
    int rc = ssh_pki_import_privkey_base64(private_key.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(),
                                           nullptr, nullptr, &raw);
    if (rc != SSH_OK || !raw) {
        if (raw) ssh_key_free(raw);
        throw Error(std::string("Decode secret key failed: ") +
                    (passphrase.empty() ? "the key is encrypted or is not a private key"
                                        : "wrong passphrase or not a private key"));
    }
    return hold(raw);
}

// An OpenSSH certificate in its one-line form: "TYPE BASE64 [comment]".
KeyHandle parse_openssh_certificate(const std::string& text) {
    auto type_end = text.find_first_of(" \t");
    if (type_end == std::string::npos) throw Error("Invalid openssh certificate: expected \"type base64\"");
    std::string type = text.substr(0, type_end);
    auto b64_start = text.find_first_not_of(" \t", type_end);
    auto b64_end = text.find_first_of(" \t\r\n", b64_start);
    std::string b64 = text.substr(b64_start, b64_end == std::string::npos ? std::string::npos : b64_end - b64_start);
    auto kind = ssh_key_type_from_name(type.c_str());
    if (kind == SSH_KEYTYPE_UNKNOWN || type.find("-cert-v01@openssh.com") == std::string::npos) {
        throw Error("Invalid openssh certificate: unknown certificate type " + type);
    }
    ssh_key cert = nullptr;
    if (ssh_pki_import_cert_base64(b64.c_str(), kind, &cert) != SSH_OK || !cert) {
        if (cert) ssh_key_free(cert);
        throw Error("Invalid openssh certificate: the certificate does not decode");
    }
    return hold(cert);
}

}  // namespace

asio::awaitable<AuthAttemptOutcome> ClientSessionFactory::AuthRun::try_publickey() {
    if (context->config.read()->use_ssh_agent) co_return co_await try_ssh_agent();
    co_return co_await try_key_pair();
}

asio::awaitable<AuthAttemptOutcome> ClientSessionFactory::AuthRun::try_key_pair() {
    auto read_key_pair_id = [&] { return trimmed(context->config.read()->config_key_pair_id); };
    // Once set, the last error stays for the whole attempt.
    std::optional<std::string> last_error;
    for (;;) {
        // resolve_key_pair_id
        std::string id = read_key_pair_id();
        while (last_error || id.empty()) {
            nlohmann::json data = nlohmann::json::object();
            std::uint16_t step = 216;
            if (last_error) {
                step = 217;
                data["last_error"] = *last_error;
            }
            auto answer = co_await prompt_auth_answer_or_reselect(step, 66.0f, std::move(data),
                                                                  SshAuthAnswer::KeyPairUpdated);
            if (answer == SshAuthAnswer::ReselectRequested) co_return AuthAttemptOutcome::reselect();
            id = read_key_pair_id();
            if (!id.empty()) break;
        }

        auto pair = co_await factory.key_pairs_->find_by_id(id);
        if (!pair) {
            last_error = "Key pair not found";
            continue;
        }
        auto row = pair->get();
        std::string private_key = trimmed(row.private_key.value_or(""));
        if (private_key.empty()) co_return AuthAttemptOutcome::rejected("Private key is empty");

        KeyHandle key;
        std::string decode_error;
        try {
            key = decode_private_key_from_context(*context, private_key);
        } catch (const std::exception& e) {
            decode_error = e.what();
        }
        if (!key) {
            nlohmann::json data = {{"last_error", decode_error}};
            auto answer = co_await prompt_auth_answer_or_reselect(215, 66.0f, std::move(data),
                                                                  SshAuthAnswer::PassphraseUpdated);
            if (answer == SshAuthAnswer::ReselectRequested) co_return AuthAttemptOutcome::reselect();
            if (trimmed(context->config.read()->passphrase.value_or("")).empty()) throw Error("Passphrase is empty");
            continue;
        }

        std::string certificate = trimmed(row.certificate.value_or(""));
        KeyHandle cert;
        if (!certificate.empty()) cert = parse_openssh_certificate(certificate);

        std::string user = username;
        AuthCall call = [user, key, cert](SshConnection::Session s, AuthReply& r) {
            if (cert && ssh_pki_copy_cert_to_privkey(cert.get(), key.get()) != SSH_OK) {
                r.error = "the certificate does not match the private key";
                return static_cast<int>(SSH_AUTH_ERROR);
            }
            // The library signs RSA keys with the best hash of the server's
            // server-sig-algs announcement.
            return ssh_userauth_publickey(s, user.c_str(), key.get());
        };
        auto reply = co_await request(std::move(call));
        switch (reply.rc) {
            case SSH_AUTH_SUCCESS: co_return AuthAttemptOutcome::authenticated(2);
            case SSH_AUTH_PARTIAL: co_return parse_auth_result(reply, 2);
            case SSH_AUTH_DENIED: last_error = "Public key rejected by server"; break;
            default:
                throw Error(std::string(cert ? "SSH authenticate_openssh_cert failed: "
                                             : "SSH authenticate_publickey failed: ") +
                            reply.error);
        }
    }
}

}  // namespace velmora
