#include "protocol/rdp/core/error.hpp"

namespace velmora::rdp {

const char* display_text(RdpError kind) noexcept {
    switch (kind) {
    case RdpError::Underrun: return "buffer underrun";
    case RdpError::Protocol: return "invalid sequence of protocol bytes";
    case RdpError::Unsupported: return "feature not supported";
    case RdpError::Encoding: return "encoding failure";
    case RdpError::Authentication: return "authentication failure";
    case RdpError::Rejected: return "connection rejected by server";
    }
    return "unknown error";
}

const char* variant_name(RdpError kind) noexcept {
    switch (kind) {
    case RdpError::Underrun: return "Underrun";
    case RdpError::Protocol: return "Protocol";
    case RdpError::Unsupported: return "Unsupported";
    case RdpError::Encoding: return "Encoding";
    case RdpError::Authentication: return "Authentication";
    case RdpError::Rejected: return "Rejected";
    }
    return "Unknown";
}

RdpProtocolError::RdpProtocolError(RdpError k, std::string m)
    : kind(k), message(std::move(m)), display_(fmt::format("{}: {}", display_text(k), message)) {}

std::string RdpProtocolError::debug() const {
    std::string quoted;
    for (char c : message) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return fmt::format("RdpProtocolError {{ kind: {}, message: \"{}\" }}", variant_name(kind), quoted);
}

void fail_underrun(std::size_t need, std::size_t have) {
    fail(RdpError::Underrun, "need {} bytes, have {}", need, have);
}

}  // namespace velmora::rdp
