/*
 * Builds the texts carried by SNMP errors. The constructor composes the full message once from
 * kind and detail, so what() only hands out a stored string. Agent-reported errors go through
 * error_status, which looks up the status name and fills in the numeric fields afterwards.
 */
#include "protocol/snmp/error.hpp"

#include <fmt/format.h>

namespace velmora::snmp {

namespace {

std::string text_of(SnmpErrorKind kind, const std::string& detail) {
    switch (kind) {
    case SnmpErrorKind::Encode: return "BER encoding overflow: " + detail;
    case SnmpErrorKind::Decode: return "BER decode failed: " + detail;
    case SnmpErrorKind::InvalidOid: return "invalid OID format: " + detail;
    // The detail is ignored here, so callers may pass an empty one.
    case SnmpErrorKind::Timeout: return "request timed out";
    case SnmpErrorKind::ErrorStatus: return detail;
    case SnmpErrorKind::Unsupported: return "operation not supported by protocol version: " + detail;
    case SnmpErrorKind::Network: return "network error: " + detail;
    }
    return detail;
}

}  // namespace

// text_ is computed from kind_ and detail_, so it must stay declared after both in the class.
SnmpError::SnmpError(SnmpErrorKind kind, std::string detail)
    : kind_(kind), detail_(std::move(detail)), text_(text_of(kind_, detail_)) {}

SnmpError SnmpError::error_status(std::int32_t status, std::int32_t index) {
    const char* name = error_status_name(status);
    SnmpError e(SnmpErrorKind::ErrorStatus, fmt::format("SNMP error: {}(status={}, index={})", name, status, index));
    // Replaces the long detail after the message is built: status 2 at index 1 keeps "SNMP error:
    // noSuchName(status=2, index=1)" as its text, while detail() returns just "noSuchName".
    e.detail_ = name;
    e.status_ = status;
    e.index_ = index;
    return e;
}

const char* error_status_name(std::int32_t status) noexcept {
    static constexpr const char* names[] = {
        "noError",           "tooBig",         "noSuchName",          "badValue",
        "readOnly",          "genErr",         "noAccess",            "wrongType",
        "wrongLength",       "wrongEncoding",  "wrongValue",          "noCreation",
        "inconsistentValue", "resourceUnavailable", "commitFailed",   "undoFailed",
        "authorizationError", "notWritable",   "inconsistentName",
    };
    // Slot 0 is there so that the status indexes the table directly; 0 itself still yields
    // "unknown".
    if (status < 1 || status > 18) return "unknown";
    return names[status];
}

}  // namespace velmora::snmp
