/*
 * Converts socket codes to SSH answers, answers to log names, and hashes the key under which
 * connections are shared. The enum, the upper bound of 10 and the name table must change together.
 */
#include "core/model/ws/ssh_prompt.hpp"

#include <functional>

#include "core/error.hpp"
#include "core/json/codec_impl.hpp"

VELMORA_JSON_IMPL(velmora::InputPrompt);
VELMORA_JSON_IMPL(velmora::RetryPrompt);
VELMORA_JSON_IMPL(velmora::MethodSelectPrompt);
VELMORA_JSON_IMPL(velmora::InteractiveQuestion);
VELMORA_JSON_IMPL(velmora::InteractivePrompt);
VELMORA_JSON_IMPL(velmora::AgentKeyEntry);
VELMORA_JSON_IMPL(velmora::AgentKeyPrompt);
VELMORA_JSON_IMPL(velmora::FingerprintPrompt);
VELMORA_JSON_IMPL(velmora::SshAuthAnswer);

namespace velmora {

SshAuthAnswer ssh_auth_answer_from_code(std::int16_t code) {
    // Checked before the cast because the enum is one byte wide: 256 would otherwise wrap to 0 and
    // pass as UsernameUpdated.
    if (code < 0 || code > 10) throw Error("ssh auth answer code invalid: " + std::to_string(code));
    return static_cast<SshAuthAnswer>(code);
}

const char* ssh_auth_answer_name(SshAuthAnswer answer) {
    static constexpr const char* names[] = {
        "UsernameUpdated",       "PasswordUpdated",           "PassphraseUpdated",
        "KeyPairUpdated",        "MethodSelectUpdated",       "KeyboardInteractiveUpdated",
        "AgentKeySelectUpdated", "ReselectRequested",         "HostFingerprintReject",
        "HostFingerprintTrustOnce", "HostFingerprintTrustAlways",
    };
    auto i = static_cast<std::size_t>(answer);
    return i < std::size(names) ? names[i] : "Unknown";
}

std::size_t SshSessionKeyHash::operator()(const SshSessionKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.host);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(k.port);
    mix(std::hash<std::string>{}(k.username));
    // A missing jump device mixes in a fixed number; should that collide with a real id's hash,
    // the key's equality still tells them apart.
    mix(k.jump_device_id ? std::hash<std::string>{}(*k.jump_device_id) : 0x51ed27u);
    mix(std::hash<std::string>{}(k.credentials));
    // Covers the same five fields as the equality, so equal keys hash alike.
    return h;
}

}  // namespace velmora
