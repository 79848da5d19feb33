// Errors and header maps of the model client's HTTP layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace velmora::kiln_core {

// Response or request headers in arrival order; names compare case-insensitively.
class HeaderMap {
public:
    using Entry = std::pair<std::string, std::string>;
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Replaces every value of `name`.
    void set(std::string name, std::string value);
    void append(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }
    void remove(std::string_view name);
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }
    friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

private:
    std::vector<Entry> entries_;
};

// "404 Not Found": the number and its standard reason phrase.
std::string status_text(std::uint16_t status);
// Header values built from keys and ids: no control byte but the tab.
bool valid_header_value(std::string_view value) noexcept;
// Visible ASCII and tabs only.
bool visible_ascii(std::string_view value) noexcept;

namespace http_client {

class Error : public velmora::Error {
public:
    enum class Kind : std::uint8_t {
        Protocol,
        InvalidStatusCode,
        InvalidStatusCodeWithMessage,
        InvalidStatusCodeWithDetails,
        InvalidHeaderValue,
        NoHeaders,
        StreamEnded,
        InvalidContentType,
        Instance,
    };

    static Error protocol(std::string what) { return Error(Kind::Protocol, 0, std::move(what)); }
    static Error invalid_status(std::uint16_t status) { return Error(Kind::InvalidStatusCode, status, {}); }
    static Error invalid_status_with_message(std::uint16_t status, std::string message) {
        return Error(Kind::InvalidStatusCodeWithMessage, status, std::move(message));
    }
    static Error invalid_status_with_details(std::uint16_t status, HeaderMap headers, std::string body);
    // The text never holds the refused value: it may be a secret.
    static Error invalid_header_value(std::string what) { return Error(Kind::InvalidHeaderValue, 0, std::move(what)); }
    static Error no_headers() { return Error(Kind::NoHeaders, 0, {}); }
    static Error stream_ended() { return Error(Kind::StreamEnded, 0, {}); }
    static Error invalid_content_type(std::string value) { return Error(Kind::InvalidContentType, 0, std::move(value)); }
    static Error instance(std::string what) { return Error(Kind::Instance, 0, std::move(what)); }

    Kind kind() const noexcept { return kind_; }
    std::uint16_t status() const noexcept { return status_; }
    // The message or body of the status kinds, the content type, the cause's text.
    const std::string& payload() const noexcept { return payload_; }
    const std::optional<HeaderMap>& headers() const noexcept { return headers_; }
    bool is_status() const noexcept {
        return kind_ == Kind::InvalidStatusCode || kind_ == Kind::InvalidStatusCodeWithMessage ||
               kind_ == Kind::InvalidStatusCodeWithDetails;
    }
    // The alternative's name with its payload; header values are never shown.
    std::string debug() const;

private:
    Error(Kind kind, std::uint16_t status, std::string payload);
    Kind kind_;
    std::uint16_t status_;
    std::string payload_;
    std::optional<HeaderMap> headers_;
};

}  // namespace http_client
}  // namespace velmora::kiln_core
