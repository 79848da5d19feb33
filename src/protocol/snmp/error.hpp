// The one error type of the SNMP library.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

namespace velmora::snmp {

enum class SnmpErrorKind : std::uint8_t {
    Encode,
    Decode,
    InvalidOid,
    Timeout,
    ErrorStatus,
    Unsupported,
    Network,
};

class SnmpError : public std::exception {
public:
    SnmpError(SnmpErrorKind kind, std::string detail);
    // An agent's non-zero error status; the name comes from RFC 3416.
    static SnmpError error_status(std::int32_t status, std::int32_t index);
    static SnmpError network(const std::error_code& ec) { return {SnmpErrorKind::Network, ec.message()}; }
    static SnmpError decode(std::string detail) { return {SnmpErrorKind::Decode, std::move(detail)}; }

    SnmpErrorKind kind() const noexcept { return kind_; }
    const std::string& detail() const noexcept { return detail_; }
    std::int32_t status() const noexcept { return status_; }
    std::int32_t index() const noexcept { return index_; }
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& message() const noexcept { return text_; }

private:
    SnmpErrorKind kind_;
    std::string detail_;
    std::int32_t status_ = 0;
    std::int32_t index_ = 0;
    std::string text_;
};

// "tooBig" for 1 through "inconsistentName" for 18, else "unknown".
const char* error_status_name(std::int32_t status) noexcept;

}  // namespace velmora::snmp
