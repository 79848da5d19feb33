// What an SSH open asks the user, and the answer codes that come back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace velmora {

struct InputPrompt {
    std::string request_id;
};
VELMORA_JSON(InputPrompt, (request_id))

struct RetryPrompt {
    std::string request_id;
    std::string last_error;
};
VELMORA_JSON(RetryPrompt, (request_id, last_error))

// Methods: 1 password, 2 public key, 3 keyboard-interactive.
struct MethodSelectPrompt {
    std::string request_id;
    std::vector<std::int16_t> methods;
    std::optional<std::int16_t> default_method;
};
VELMORA_JSON(MethodSelectPrompt, (request_id, methods, default_method))
VELMORA_JSON_OPTIONS(MethodSelectPrompt, o) { o.rename("default_method", "default"); }

struct InteractiveQuestion {
    std::string text;
    bool echo = false;
};
VELMORA_JSON(InteractiveQuestion, (text, echo))

struct InteractivePrompt {
    std::string request_id;
    std::string name;
    std::string instruction;
    std::vector<InteractiveQuestion> questions;
};
VELMORA_JSON(InteractivePrompt, (request_id, name, instruction, questions))

struct AgentKeyEntry {
    std::string key_id;
    std::string comment;
    std::string algorithm;
    std::string fingerprint;
};
VELMORA_JSON(AgentKeyEntry, (key_id, comment, algorithm, fingerprint))

struct AgentKeyPrompt {
    std::string request_id;
    std::string agent_type;
    std::vector<AgentKeyEntry> keys;
};
VELMORA_JSON(AgentKeyPrompt, (request_id, agent_type, keys))

// Reason 1: the host is unknown; 2: a different key is stored.
struct FingerprintPrompt {
    std::uint16_t port = 0;
    std::int16_t reason = 1;
    std::string host;
    std::string sha256;
    std::string algorithm;
    std::string request_id;
    std::optional<std::string> previous_sha256;
};
VELMORA_JSON(FingerprintPrompt, (port, reason, host, sha256, algorithm, request_id, previous_sha256))

// The kind of an answer; the interface stores the typed value first, so an
// answer carries no value of its own.
enum class SshAuthAnswer : std::uint8_t {
    UsernameUpdated = 0,
    PasswordUpdated = 1,
    PassphraseUpdated = 2,
    KeyPairUpdated = 3,
    MethodSelectUpdated = 4,
    KeyboardInteractiveUpdated = 5,
    AgentKeySelectUpdated = 6,
    ReselectRequested = 7,
    HostFingerprintReject = 8,
    HostFingerprintTrustOnce = 9,
    HostFingerprintTrustAlways = 10,
};
VELMORA_JSON_ENUM(SshAuthAnswer, UsernameUpdated, PasswordUpdated, PassphraseUpdated, KeyPairUpdated,
                  MethodSelectUpdated, KeyboardInteractiveUpdated, AgentKeySelectUpdated, ReselectRequested,
                  HostFingerprintReject, HostFingerprintTrustOnce, HostFingerprintTrustAlways)

// The answer of a socket code; "ssh auth answer code invalid: {}" outside 0..10.
SshAuthAnswer ssh_auth_answer_from_code(std::int16_t code);
// The answer's name, as logs show it.
const char* ssh_auth_answer_name(SshAuthAnswer answer);

struct SshAuthAnswerEntry {
    std::string request_id;
    SshAuthAnswer answer = SshAuthAnswer::UsernameUpdated;
};

struct SftpTransferAnswerEntry {
    std::string request_id;
    std::uint8_t answer = 0;
};

// The identity of a connection that several opens may share: equal only when
// host, port, user name, jump route and stored credentials are all equal, so
// that no device rides a login made with another device's credentials.
struct SshSessionKey {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::optional<std::string> jump_device_id;
    // A digest of the credentials, so that the map of shared connections
    // keeps no second copy of a secret.
    std::string credentials;
    bool operator==(const SshSessionKey&) const = default;
};

struct SshSessionKeyHash {
    std::size_t operator()(const SshSessionKey& k) const noexcept;
};

}  // namespace velmora
