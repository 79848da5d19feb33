#include "core/api/ssh_open_failure.hpp"

#include "core/json/codec.hpp"
#include "core/json/codec_impl.hpp"

namespace velmora {

namespace {

constexpr const char* kUntrustedKeyHint =
    "The server's host key is not trusted yet; open a terminal (or the file manager) of this device once to "
    "check the key and trust it";

const char* hint_of(SshOpenFailureClass c) {
    switch (c) {
        case SshOpenFailureClass::Connect: return "Check the device host/port, local network and firewall reachability";
        case SshOpenFailureClass::Handshake:
            return "TCP connected but the SSH handshake failed; check that the server SSH service is healthy and "
                   "protocol-compatible";
        case SshOpenFailureClass::Auth:
            return "Check that the configured username, password/key/passphrase are complete and correct";
        case SshOpenFailureClass::Channel:
            return "Session authenticated but channel open failed; check server channel/subsystem limits";
        case SshOpenFailureClass::Cancelled: return "Connection was cancelled";
        case SshOpenFailureClass::NeedsInteraction:
            return "Non-interactive agent login requires a complete ConfigSsh (with credentials); the current config "
                   "would trigger interactive input";
        case SshOpenFailureClass::Unclassified: break;
    }
    return "Check last_step and message, and verify the device SSH configuration";
}

SshOpenFailureClass classify(std::string_view message, const std::vector<std::uint16_t>& steps) {
    if (message.find("interactive prompt not allowed") != std::string_view::npos) {
        return SshOpenFailureClass::NeedsInteraction;
    }
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        switch (*it) {
            case 500: return SshOpenFailureClass::Connect;
            case 501: return SshOpenFailureClass::Handshake;
            case 502:
            case 503: return SshOpenFailureClass::Auth;
            case 504: return SshOpenFailureClass::Channel;
            case 505: return SshOpenFailureClass::Cancelled;
            default: break;
        }
    }
    if (message.find("SSH open cancelled") != std::string_view::npos) return SshOpenFailureClass::Cancelled;
    return SshOpenFailureClass::Unclassified;
}

}  // namespace

RespSshOpenFailure build_ssh_open_failure(std::string_view device_id, std::string_view message,
                                          const std::vector<OpenSshStep>& steps) {
    RespSshOpenFailure r;
    r.device_id = device_id;
    r.message = message;
    for (const auto& s : steps) r.steps.push_back(s.step_type);
    if (!r.steps.empty()) r.last_step = r.steps.back();
    auto c = classify(message, r.steps);
    r.failure_class = static_cast<std::int8_t>(c);
    // A handshake that ended at the key check needs the user, not the server.
    const bool untrusted = c == SshOpenFailureClass::Handshake && message.find(kHostKeyNotTrusted) != std::string_view::npos;
    r.hint = untrusted ? kUntrustedKeyHint : hint_of(c);
    return r;
}

std::string format_ssh_open_failure(std::string_view device_id, std::string_view message,
                                    const std::vector<OpenSshStep>& steps) {
    return json::to_text(build_ssh_open_failure(device_id, message, steps));
}

Error ssh_open_failure_error(std::string_view device_id, std::string_view message,
                             const std::vector<OpenSshStep>& steps) {
    auto report = build_ssh_open_failure(device_id, message, steps);
    auto text = json::to_text(report);
    return Error::carrying(std::move(text), std::move(report));
}

std::string describe_ssh_open_failure(const RespSshOpenFailure& report) {
    return report.message + "\nHint: " + report.hint;
}

std::string open_failure_text(const std::exception& e) {
    if (const auto* error = dynamic_cast<const Error*>(&e)) {
        if (const auto* report = error->find<RespSshOpenFailure>()) return describe_ssh_open_failure(*report);
    }
    return e.what();
}

}  // namespace velmora
VELMORA_JSON_IMPL(velmora::RespSshOpenFailure);
