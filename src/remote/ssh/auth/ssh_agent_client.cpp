#include <optional>
#include "remote/ssh/auth/ssh_agent_client.hpp"

#include <libssh/libssh.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <boost/asio/buffer.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base64_util.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace velmora {

namespace {

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
constexpr std::uint8_t kIdentitiesAnswer = 12;

// Reads the agent protocol's big-endian numbers and strings.
class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    std::uint32_t u32() {
        if (data_.size() - pos_ < 4) throw Error("truncated agent answer");
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(data_[pos_++]);
        return v;
    }
    std::string_view string() {
        auto n = u32();
        if (data_.size() - pos_ < n) throw Error("truncated agent answer");
        auto out = data_.substr(pos_, n);
        pos_ += n;
        return out;
    }
    std::uint8_t byte() {
        if (pos_ >= data_.size()) throw Error("truncated agent answer");
        return static_cast<std::uint8_t>(data_[pos_++]);
    }
    bool done() const { return pos_ == data_.size(); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

void put_string(std::string& out, std::string_view s) {
    auto n = static_cast<std::uint32_t>(s.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(s);
}

bool decodes_as_public_key(std::string_view blob, const std::string& type) {
    auto kind = ssh_key_type_from_name(type.c_str());
    if (kind == SSH_KEYTYPE_UNKNOWN) return false;
    std::string b64 = base64_util::encode(blob);
    ssh_key key = nullptr;
    int rc = ssh_pki_import_pubkey_base64(b64.c_str(), kind, &key);
    if (key) ssh_key_free(key);
    return rc == SSH_OK;
}

// The public fields of each key type, as strings or mpints in a blob.
int public_field_count(std::string_view type) {
    if (type == "ssh-ed25519") return 1;
    if (type == "ssh-rsa") return 2;
    if (type.starts_with("ecdsa-sha2-")) return 2;
    if (type == "ssh-dss") return 4;
    if (type == "sk-ssh-ed25519@openssh.com") return 2;
    if (type.starts_with("sk-ecdsa-sha2-")) return 3;
    return -1;
}

// The certified key of a certificate blob: its type name without the suffix
// and the public fields that follow the nonce.
std::optional<std::pair<std::string, std::string>> certified_key(std::string_view blob) {
    try {
        Reader r(blob);
        std::string type(r.string());
        std::string base = type.substr(0, type.size() - kCertSuffix.size());
        // RSA certificates carry "ssh-rsa-cert-v01", keys "ssh-rsa".
        int fields = public_field_count(base);
        if (fields < 0) return std::nullopt;
        r.string();  // nonce
        std::string key;
        put_string(key, base);
        for (int i = 0; i < fields; ++i) put_string(key, r.string());
        return std::make_pair(base, key);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<AgentIdentity> parse_agent_identities(std::string_view answer) {
    std::vector<AgentIdentity> out;
    if (answer.empty() || static_cast<std::uint8_t>(answer[0]) != kIdentitiesAnswer) return out;
    Reader r(answer.substr(1));
    auto count = r.u32();
    for (std::uint32_t i = 0; i < count; ++i) {
        AgentIdentity id;
        id.blob = std::string(r.string());
        auto comment = r.string();
        if (!utf8_util::is_valid(comment)) throw Error("agent key comment is not valid UTF-8");
        id.comment = std::string(comment);
        std::string type;
        try {
            type = std::string(Reader(id.blob).string());
        } catch (const std::exception&) {
        }
        bool cert_name = utf8_util::is_valid(type) && type.size() >= kCertSuffix.size() && type.ends_with(kCertSuffix);
        if (cert_name) {
            if (auto key = certified_key(id.blob); key && decodes_as_public_key(id.blob, type)) {
                id.certificate = true;
                id.algorithm = key->first;
                id.key_blob = key->second;
            }
        }
        if (!id.certificate) {
            if (!decodes_as_public_key(id.blob, type)) throw Error("agent key blob does not decode");
            id.algorithm = type;
            id.key_blob = id.blob;
        }
        out.push_back(std::move(id));
    }
    return out;
}

std::string identity_key_id(const AgentIdentity& identity) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(identity.key_blob.data()), identity.key_blob.size(), digest);
    std::string b64 = base64_util::encode(std::span<const std::uint8_t>(digest, sizeof digest));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

struct SshAgentClient::Impl {
    explicit Impl(stream_protocol::socket s) : socket(std::move(s)) {}
    stream_protocol::socket socket;
    std::string buffer;  // one buffer for every request and answer
};

SshAgentClient::SshAgentClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SshAgentClient::~SshAgentClient() = default;

asio::awaitable<std::unique_ptr<SshAgentClient>> SshAgentClient::connect() {
    const char* env = std::getenv("SSH_AUTH_SOCK");
    if (!env || !utf8_util::is_valid(env)) throw Error("Environment variable `SSH_AUTH_SOCK` not found");
    std::string path = env;
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket socket(ex);
    std::optional<std::string> failure;
    try {
        stream_protocol::endpoint endpoint(path);
        co_await socket.async_connect(endpoint, asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::system::errc::no_such_file_or_directory) {
            failure =
                "Unable to connect to ssh-agent. The environment variable `SSH_AUTH_SOCK` was set, but it points to "
                "a nonexistent file or directory.";
        } else {
            failure = e.code().message();
        }
    }
    if (failure) throw Error(*failure);
    co_return std::make_unique<SshAgentClient>(std::make_unique<Impl>(std::move(socket)));
}

asio::awaitable<std::string> SshAgentClient::exchange(std::string body) {
    auto& buf = impl_->buffer;
    buf.clear();
    put_string(buf, body);
    co_await asio::async_write(impl_->socket, asio::buffer(buf), asio::use_awaitable);
    unsigned char len[4];
    co_await asio::async_read(impl_->socket, asio::buffer(len), asio::use_awaitable);
    std::size_t n = (std::size_t{len[0]} << 24) | (std::size_t{len[1]} << 16) | (std::size_t{len[2]} << 8) | len[3];
    if (n > kAgentAnswerLimit) throw Error("Agent protocol error");
    buf.assign(n, '\0');
    if (n) co_await asio::async_read(impl_->socket, asio::buffer(buf), asio::use_awaitable);
    co_return buf;
}

asio::awaitable<std::vector<AgentIdentity>> SshAgentClient::request_identities() {
    std::string request(1, static_cast<char>(11));
    auto answer = co_await exchange(std::move(request));
    co_return parse_agent_identities(answer);
}

void SshAgentClient::close() {
    boost::system::error_code ignored;
    impl_->socket.close(ignored);
}

}  // namespace velmora
