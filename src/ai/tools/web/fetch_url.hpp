// What the assistant may fetch from the web and in what shape the text comes
// back: addresses are checked and upgraded to https, pages are downloaded by
// a client of their own (every address connected to is checked, redirects
// are followed by our own loop), decoded by their charset and converted from
// HTML, and texts are cut into numbered line windows. All failures are
// execution `AiToolError`s whose texts reach the model unchanged.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::fetch_url {

inline constexpr std::size_t kBodyLimit = std::size_t(16) << 20;
inline constexpr int kMaxRedirects = 5;
inline constexpr long kTimeoutMs = 20000;
inline constexpr std::uint64_t kDefaultWindow = 200;
inline constexpr std::string_view kAccept = "text/markdown, text/plain, text/html;q=0.9, */*;q=0.8";
inline constexpr std::string_view kUserAgent = "VelmixWebFetch/1.0";

// A checked https address: its text (the URL written back) and its host as
// the URL writes it (lower case, IPv4 numbers dotted, IPv6 in brackets).
struct Address {
    std::string text;
    std::string host;
};

// The trimmed text as an https address, or "url is empty", "invalid url: {}",
// "only https urls are allowed: {}", "url host is empty",
// "url host is not allowed: {}".
Address resolve_url(std::string_view text);

// Whether the host is a trusted entry or a subdomain of one.
bool is_trusted_url(const Address& address, const std::vector<std::string>& trusted_hosts);

// The page as text (converted from HTML unless `raw`). Dropping the awaiting
// coroutine abandons the download.
boost::asio::awaitable<std::string> fetch_url(Address address, bool raw);

// A numbered window of lines: the text unchanged when neither is given, else
// "[web_fetch] showing lines {}-{} of {}\n" and "{n}→{line}\n" per line, with
// a note on the lines left; "offset {} is beyond the last line ({} lines total)".
std::string present(std::string text, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit);

// ---- pieces, exposed for their tests

// Whether a host literal or a connected address (without brackets) lies in a
// local, private or link-local range (IPv4-mapped IPv6 judged as its IPv4).
bool is_refused_ip(std::string_view ip);
// A host the URL Standard reads as an IPv4 number ("2130706433", "0x7f.1"):
// the dotted address; none when it is not numeric; "invalid IPv4 address"
// thrown as a plain error when it is numeric but out of range.
std::optional<std::string> parse_ipv4_host(std::string_view host);
// The body as UTF-8 by a byte-order mark, else the WHATWG charset label (an
// unknown or absent one reads as UTF-8); malformed sequences give U+FFFD.
std::string decode_body(std::string_view bytes, std::string_view content_type);

}  // namespace velmora::fetch_url
