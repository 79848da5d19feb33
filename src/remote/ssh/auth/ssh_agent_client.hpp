// A client of the user's SSH agent (the agent protocol over the Unix-domain
// socket that SSH_AUTH_SOCK names): identity listing and raw exchanges.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace velmora {

// The largest agent answer read; a longer one is a protocol error.
inline constexpr std::size_t kAgentAnswerLimit = 262144;

struct AgentIdentity {
    bool certificate = false;
    std::string blob;       // as the agent listed it
    std::string comment;
    std::string key_blob;   // the public key itself (the certified key of a certificate)
    std::string algorithm;  // of the public key, e.g. "ssh-ed25519"
};

// The identities of an answer body (message 12, or anything else for none).
// Throws Error describing a truncated or undecodable answer.
std::vector<AgentIdentity> parse_agent_identities(std::string_view answer);

// "SHA256:" + unpadded base64 of the SHA-256 of the public key blob.
std::string identity_key_id(const AgentIdentity& identity);

class SshAgentClient {
public:
    struct Impl;
    explicit SshAgentClient(std::unique_ptr<Impl> impl);
    ~SshAgentClient();

    // Connects to SSH_AUTH_SOCK on the caller's executor; throws Error with
    // the description of the failure.
    static boost::asio::awaitable<std::unique_ptr<SshAgentClient>> connect();

    // Sends one message body (framed here) and returns the answer body.
    boost::asio::awaitable<std::string> exchange(std::string body);
    boost::asio::awaitable<std::vector<AgentIdentity>> request_identities();
    const char* agent_type() const { return "openssh"; }
    void close();

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
