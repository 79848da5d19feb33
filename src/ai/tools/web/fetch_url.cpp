/*
 * Turns a URL string into readable page text. resolve_url checks and normalises the address,
 * fetch_url hands the blocking libcurl download to abandonable::run, decodes the body to UTF-8 and
 * reduces HTML to text, and present cuts a text into numbered windows. Hosts are judged twice by
 * the same address test: on the literal in the URL, and again on the resolved address when libcurl
 * asks for a socket, which catches an ordinary name that resolves to a private address. Redirects
 * are followed hop by hop under one overall deadline, and each hop's callbacks report back to the
 * loop through a fresh Exchange.
 */
#include "ai/tools/web/fetch_url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ai/tools/web/html_text.hpp"
#include "ai/tools/support/abandonable.hpp"
#include "core/ai_tool_error.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"
#include "core/utf8_util.hpp"

namespace velmora::fetch_url {

namespace {

// Appended directly after the status number, hence the leading colon: "http status 403: this site
// has ...". The wording instructs the model, since failure texts reach it unchanged.
constexpr std::string_view kAntiBot =
    ": this site has anti-bot or login protection and plain HTTP cannot fetch the content. Do not retry other URLs "
    "on the same site; answer from the web_search summary instead, or tell the user the site requires a browser";

// Being noreturn, it lets callers use a checked value on the next line, as resolve_url does with
// *scheme after testing it.
[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// Folds A to Z only and ignores the locale, so bytes above 0x7F pass through unchanged and
// comparisons don't depend on the environment.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Ties a libcurl URL handle to scope, so the many fail() throws between parsing and returning
// can't leak it.
struct CurlUrlDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// Copies the part into a std::string because libcurl allocates the result and it has to be
// released with curl_free. A part the URL doesn't have comes back as nullopt, not as an empty
// string.
std::optional<std::string> url_part(CURLU* h, CURLUPart which) {
    char* raw = nullptr;
    if (curl_url_get(h, which, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
    std::string out(raw);
    curl_free(raw);
    return out;
}

// The scheme as the URL Standard reads it (a letter, then letters, digits,
// "+", "-", "."), lower-cased; none for a relative reference.
std::optional<std::string> scheme_of(std::string_view text) {
    std::size_t i = 0;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    while (i < text.size() &&
           (alpha(text[i]) || (i > 0 && ((text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-' ||
                                         text[i] == '.'))))
        ++i;
    // The colon must follow the scheme characters at once. "example.com:443/a" therefore yields
    // the scheme "example.com", which resolve_url refuses as not https, while "/a:b" stops at i ==
    // 0 and counts as relative.
    if (i == 0 || i >= text.size() || text[i] != ':') return std::nullopt;
    return ascii_lower(text.substr(0, i));
}

// Expects four bytes in network order. It matches 10/8, 172.16/12, 192.168/16, 127/8, 169.254/16
// and the single address 0.0.0.0. The mask on the second byte covers 172.16 to 172.31: 31 & 0xF0
// is 16, whereas 32 & 0xF0 is 32.
bool v4_refused(const std::uint8_t* a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168) || a[0] == 127 ||
           (a[0] == 169 && a[1] == 254) || (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);
}

// An IPv6 address as the URL Standard writes it: lower-case hexadecimal
// pieces, the first longest run of two or more zero pieces as "::".
std::optional<std::string> ipv6_text(const std::string& bare) {
    std::uint8_t b[16];
    if (::inet_pton(AF_INET6, bare.c_str(), b) != 1) return std::nullopt;
    std::uint16_t pieces[8];
    // Joins two network-order bytes into one piece, so 0x20 and 0x01 give 0x2001 whatever the byte
    // order of the machine.
    for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // Starting best_len at 1 means a lone zero piece is never shortened, and the strict comparison
    // below keeps the first of two equally long runs.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // After an earlier piece one colon has already been written, so a run in the middle
            // adds just one more; only a run at the very start needs both. For 1:0:0:0:0:0:0:1 the
            // output grows as "1:", "1::", "1::1".
            out += i == 0 ? "::" : ":";
            // Skips the rest of the zero run; the loop's own ++i accounts for its last piece.
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i < 7) out += ':';
    }
    return out;
}

// Steps on the host alone: names of this machine and local networks, and
// address literals in refused ranges.
bool host_refused(const std::string& host) {
    // Compares against lower-case names, so the host must already have been through
    // normalised_host.
    if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) return true;
    std::string_view bare = host;
    // is_refused_ip takes addresses without brackets, while the URL form of an IPv6 host carries
    // them.
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    return is_refused_ip(bare);
}

// The host of a parsed URL as the URL writes it, IPv4 numbers dotted and
// written back into the URL. Throws "invalid url: ..." for a bad number.
std::string normalised_host(CURLU* h) {
    // Keeps the original spelling so that the URL is rewritten further down only when normalising
    // changed something.
    const std::string written = url_part(h, CURLUPART_HOST).value_or("");
    std::string host = ascii_lower(written);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // A bracketed text that inet_pton can't read stays as it is, merely lower-cased.
        if (auto v6 = ipv6_text(host.substr(1, host.size() - 2))) host = "[" + *v6 + "]";
    } else if (!host.empty()) {
        std::optional<std::string> dotted;
        try {
            dotted = parse_ipv4_host(host);
        } catch (const std::exception& e) {
            // parse_ipv4_host throws a plain error; rewrapping it keeps failures on this path
            // AiToolErrors.
            fail(fmt::format("invalid url: {}", e.what()));
        }
        if (dotted) host = *dotted;
    }
    // The handle must carry the same host that the caller goes on to check, because the URL text
    // to be fetched is read back from it afterwards.
    if (host != written) curl_url_set(h, CURLUPART_HOST, host.c_str(), 0);
    return host;
}

}  // namespace

bool is_refused_ip(std::string_view ip) {
    // inet_pton needs a terminated string, which a string_view doesn't guarantee.
    const std::string text(ip);
    std::uint8_t v4[4];
    if (::inet_pton(AF_INET, text.c_str(), v4) == 1) return v4_refused(v4);
    std::uint8_t v6[16];
    // Text that isn't an address literal is not refused here. Ordinary host names take this path
    // and are judged once resolved, in on_open_socket.
    if (::inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, kMapped, 12) == 0) return v4_refused(v6 + 12);
    bool zero_head = true;
    for (int i = 0; i < 15; ++i) zero_head = zero_head && v6[i] == 0;
    if (zero_head && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;     // fe80::/10
    return (v6[0] & 0xFE) == 0xFC;                                // fc00::/7
}

// Splits at the dots, decides from the last label whether the host is a number at all, reads each
// label in its own base, then lets the last number fill all the bytes the earlier ones leave.
// "10.258" has the numbers 10 and 258 and becomes 258 + (10 << 24), which is 10.0.1.2.
std::optional<std::string> parse_ipv4_host(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    for (;;) {
        const auto dot = host.find('.', pos);
        parts.push_back(host.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    // Only a host whose last label is a number is an IPv4 address.
    auto numeric = [](std::string_view p) {
        if (p.empty()) return false;
        if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            for (char c : p.substr(2))
                if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            return true;
        }
        for (char c : p)
            if (c < '0' || c > '9') return false;
        return true;
    };
    // From here on the host has to be an IPv4 address, and anything malformed throws. "foo.1" is
    // therefore an error and not a name, because its last label is numeric.
    if (!numeric(parts.back())) return std::nullopt;
    if (parts.size() > 4) throw Error("invalid IPv4 address");
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        if (p.empty()) throw Error("invalid IPv4 address");
        // The prefix picks the base: "0x" is hexadecimal, another leading zero is octal, so "010"
        // is 8. A single "0" stays decimal, and a bare "0x" leaves no digits and reads as 0.
        int base = 10;
        if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
            base = 16;
            p.remove_prefix(2);
        } else if (p.size() >= 2 && p[0] == '0') {
            base = 8;
            p.remove_prefix(1);
        }
        std::uint64_t n = 0;
        for (char c : p) {
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0 || d >= base) throw Error("invalid IPv4 address");
            n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
            // Checked after each digit, so n stays small enough that the next multiplication can't
            // overflow 64 bits however long the label is.
            if (n > 0xFFFFFFFFull) throw Error("invalid IPv4 address");
        }
        numbers.push_back(n);
    }
    // Every number but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) throw Error("invalid IPv4 address");
    // The last number covers 5 - size bytes: with one part the bound is 2^32, with two it is 2^24,
    // with four it is 256.
    if (numbers.back() >= (std::uint64_t(1) << (8 * (5 - numbers.size())))) throw Error("invalid IPv4 address");
    std::uint64_t value = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (value >> 24) & 0xFF, (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF);
}

Address resolve_url(std::string_view input) {
    const std::string_view text = utf8_util::trim(input);
    if (text.empty()) fail("url is empty");
    const auto scheme = scheme_of(text);
    if (!scheme) fail("invalid url: relative URL without a base");
    // Any other scheme reads as a URL by the standard; it is refused as such.
    if (*scheme != "http" && *scheme != "https") fail(fmt::format("only https urls are allowed: {}", text));
    CurlUrl h(curl_url());
    if (!h) fail("invalid url: out of memory");
    const std::string owned(text);
    if (auto rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
        fail(fmt::format("invalid url: {}", curl_url_strerror(rc)));
    }
    if (*scheme == "http" && curl_url_set(h.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK) {
        fail("failed to upgrade http to https");
    }
    Address out;
    out.host = normalised_host(h.get());
    if (out.host.empty()) fail("url host is empty");
    if (host_refused(out.host)) fail(fmt::format("url host is not allowed: {}", out.host));
    // Must follow normalised_host, which may have changed the host inside the handle; otherwise
    // text and host could name different spellings.
    out.text = url_part(h.get(), CURLUPART_URL).value_or(owned);
    return out;
}

// The host is folded to lower case but the entries are compared as given, so they need to be in
// lower case already.
bool is_trusted_url(const Address& address, const std::vector<std::string>& trusted_hosts) {
    if (address.host.empty()) return false;
    const std::string host = ascii_lower(address.host);
    for (const auto& entry : trusted_hosts) {
        // Each host ends with an empty string, so an empty entry has to be skipped before the
        // suffix test.
        if (entry.empty()) continue;
        if (host == entry) return true;
        // The character before the suffix must be a dot. "docs.example.com" matches the entry
        // "example.com", while "notexample.com" has a "t" in that place and doesn't.
        if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------- decoding

namespace {

// WHATWG encoding labels and the iconv name of each encoding.
struct Label {
    std::string_view label;
    const char* iconv;
};
// Searched from top to bottom against a lower-cased label, so new labels must be written in lower
// case. Several labels deliberately map to a superset, as browsers do: "iso-8859-1" and "us-ascii"
// decode as CP1252, "gb2312" as GB18030.
constexpr Label kLabels[] = {
    {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"}, {"unicode20utf8", "UTF-8"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"x-unicode20utf8", "UTF-8"},
    {"866", "IBM866"}, {"cp866", "IBM866"}, {"csibm866", "IBM866"}, {"ibm866", "IBM866"},
    {"csisolatin2", "ISO-8859-2"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-ir-101", "ISO-8859-2"},
    {"iso8859-2", "ISO-8859-2"}, {"iso88592", "ISO-8859-2"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"l2", "ISO-8859-2"}, {"latin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"iso-8859-3", "ISO-8859-3"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso8859-3", "ISO-8859-3"}, {"iso88593", "ISO-8859-3"}, {"iso_8859-3", "ISO-8859-3"}, {"l3", "ISO-8859-3"},
    {"latin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-ir-110", "ISO-8859-4"},
    {"iso8859-4", "ISO-8859-4"}, {"iso88594", "ISO-8859-4"}, {"iso_8859-4", "ISO-8859-4"}, {"l4", "ISO-8859-4"},
    {"latin4", "ISO-8859-4"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"cyrillic", "ISO-8859-5"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-ir-144", "ISO-8859-5"}, {"iso8859-5", "ISO-8859-5"}, {"iso88595", "ISO-8859-5"},
    {"iso_8859-5", "ISO-8859-5"},
    {"arabic", "ISO-8859-6"}, {"asmo-708", "ISO-8859-6"}, {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"}, {"csisolatinarabic", "ISO-8859-6"}, {"ecma-114", "ISO-8859-6"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-ir-127", "ISO-8859-6"}, {"iso8859-6", "ISO-8859-6"}, {"iso88596", "ISO-8859-6"},
    {"iso_8859-6", "ISO-8859-6"},
    {"csisolatingreek", "ISO-8859-7"}, {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-ir-126", "ISO-8859-7"},
    {"iso8859-7", "ISO-8859-7"}, {"iso88597", "ISO-8859-7"}, {"iso_8859-7", "ISO-8859-7"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"csiso88598e", "ISO-8859-8"}, {"csisolatinhebrew", "ISO-8859-8"}, {"hebrew", "ISO-8859-8"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-ir-138", "ISO-8859-8"},
    {"iso8859-8", "ISO-8859-8"}, {"iso88598", "ISO-8859-8"}, {"iso_8859-8", "ISO-8859-8"}, {"visual", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8"}, {"logical", "ISO-8859-8"},
    {"csisolatin6", "ISO-8859-10"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-ir-157", "ISO-8859-10"},
    {"iso8859-10", "ISO-8859-10"}, {"iso885910", "ISO-8859-10"}, {"l6", "ISO-8859-10"}, {"latin6", "ISO-8859-10"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso8859-13", "ISO-8859-13"}, {"iso885913", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"}, {"iso8859-14", "ISO-8859-14"}, {"iso885914", "ISO-8859-14"},
    {"csisolatin9", "ISO-8859-15"}, {"iso-8859-15", "ISO-8859-15"}, {"iso8859-15", "ISO-8859-15"},
    {"iso885915", "ISO-8859-15"}, {"iso_8859-15", "ISO-8859-15"}, {"l9", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"cskoi8r", "KOI8-R"}, {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8_r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"csmacintosh", "MACINTOSH"}, {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"}, {"x-mac-roman", "MACINTOSH"},
    {"dos-874", "CP874"}, {"iso-8859-11", "CP874"}, {"iso8859-11", "CP874"}, {"iso885911", "CP874"},
    {"tis-620", "CP874"}, {"windows-874", "CP874"},
    {"cp1250", "CP1250"}, {"windows-1250", "CP1250"}, {"x-cp1250", "CP1250"},
    {"cp1251", "CP1251"}, {"windows-1251", "CP1251"}, {"x-cp1251", "CP1251"},
    {"ansi_x3.4-1968", "CP1252"}, {"ascii", "CP1252"}, {"cp1252", "CP1252"}, {"cp819", "CP1252"},
    {"csisolatin1", "CP1252"}, {"ibm819", "CP1252"}, {"iso-8859-1", "CP1252"}, {"iso-ir-100", "CP1252"},
    {"iso8859-1", "CP1252"}, {"iso88591", "CP1252"}, {"iso_8859-1", "CP1252"}, {"iso_8859-1:1987", "CP1252"},
    {"l1", "CP1252"}, {"latin1", "CP1252"}, {"us-ascii", "CP1252"}, {"windows-1252", "CP1252"},
    {"x-cp1252", "CP1252"},
    {"cp1253", "CP1253"}, {"windows-1253", "CP1253"}, {"x-cp1253", "CP1253"},
    {"cp1254", "CP1254"}, {"csisolatin5", "CP1254"}, {"iso-8859-9", "CP1254"}, {"iso-ir-148", "CP1254"},
    {"iso8859-9", "CP1254"}, {"iso88599", "CP1254"}, {"iso_8859-9", "CP1254"}, {"l5", "CP1254"},
    {"latin5", "CP1254"}, {"windows-1254", "CP1254"}, {"x-cp1254", "CP1254"},
    {"cp1255", "CP1255"}, {"windows-1255", "CP1255"}, {"x-cp1255", "CP1255"},
    {"cp1256", "CP1256"}, {"windows-1256", "CP1256"}, {"x-cp1256", "CP1256"},
    {"cp1257", "CP1257"}, {"windows-1257", "CP1257"}, {"x-cp1257", "CP1257"},
    {"cp1258", "CP1258"}, {"windows-1258", "CP1258"}, {"x-cp1258", "CP1258"},
    {"x-mac-cyrillic", "MAC-CYRILLIC"}, {"x-mac-ukrainian", "MAC-CYRILLIC"},
    {"chinese", "GB18030"}, {"csgb2312", "GB18030"}, {"csiso58gb231280", "GB18030"}, {"gb2312", "GB18030"},
    {"gb_2312", "GB18030"}, {"gb_2312-80", "GB18030"}, {"gbk", "GB18030"}, {"iso-ir-58", "GB18030"},
    {"x-gbk", "GB18030"}, {"gb18030", "GB18030"},
    {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"cn-big5", "BIG5-HKSCS"}, {"csbig5", "BIG5-HKSCS"},
    {"x-x-big5", "BIG5-HKSCS"},
    {"cseucpkdfmtjapanese", "EUC-JP"}, {"euc-jp", "EUC-JP"}, {"x-euc-jp", "EUC-JP"},
    {"csiso2022jp", "ISO-2022-JP"}, {"iso-2022-jp", "ISO-2022-JP"},
    {"csshiftjis", "CP932"}, {"ms932", "CP932"}, {"ms_kanji", "CP932"}, {"shift-jis", "CP932"},
    {"shift_jis", "CP932"}, {"sjis", "CP932"}, {"windows-31j", "CP932"}, {"x-sjis", "CP932"},
    {"cseuckr", "CP949"}, {"csksc56011987", "CP949"}, {"euc-kr", "CP949"}, {"iso-ir-149", "CP949"},
    {"korean", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"ks_c_5601-1989", "CP949"}, {"ksc5601", "CP949"},
    {"ksc_5601", "CP949"}, {"windows-949", "CP949"},
    {"unicodefffe", "UTF-16BE"}, {"utf-16be", "UTF-16BE"},
    {"csunicode", "UTF-16LE"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"},
    {"unicodefeff", "UTF-16LE"}, {"utf-16", "UTF-16LE"}, {"utf-16le", "UTF-16LE"},
};

// Returns a pointer to a string literal in the table, which never needs freeing, or nullptr for an
// unknown label, which decode_body treats as UTF-8.
const char* encoding_of_label(std::string_view label) {
    // Labels are matched without surrounding ASCII white space, case folded.
    while (!label.empty() && std::strchr(" \t\n\f\r", label.front())) label.remove_prefix(1);
    while (!label.empty() && std::strchr(" \t\n\f\r", label.back())) label.remove_suffix(1);
    const std::string low = ascii_lower(label);
    for (const auto& l : kLabels)
        if (l.label == low) return l.iconv;
    return nullptr;
}

// The "charset" parameter of a Content-Type value, unquoted.
std::optional<std::string> charset_of(std::string_view type) {
    std::size_t pos = type.find(';');
    while (pos != std::string_view::npos) {
        std::string_view rest = type.substr(pos + 1);
        const auto next = rest.find(';');
        std::string_view param = rest.substr(0, next);
        // Advanced before the checks below so that their continue moves on to the next parameter.
        // In "text/html; a=1; charset=x" pos goes from 9 to 14, because rest begins one past the
        // old semicolon.
        pos = next == std::string_view::npos ? next : pos + 1 + next;
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (ascii_lower(utf8_util::trim(param.substr(0, eq))) != "charset") continue;
        std::string_view value = utf8_util::trim(param.substr(eq + 1));
        // Cuts at the closing quote. If there is none, the count is so large that substr simply
        // takes the remainder.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.find('"', 1) - 1);
        return std::string(value);
    }
    return std::nullopt;
}

// Runs iconv until the input is used up, growing the output as needed and replacing malformed
// input, so bad bytes never make it fail. An encoding this platform's iconv doesn't offer falls
// back to lossy UTF-8.
std::string convert(std::string_view bytes, const char* from) {
    iconv_t cd = ::iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_util::to_lossy(bytes);
    std::string out;
    out.resize(bytes.size() * 2 + 16);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t used = 0;
    while (in_left > 0) {
        // Recomputed on each pass because a resize may have moved the buffer. The input pointer
        // and in_left are advanced by iconv itself and carry over between passes.
        char* dst = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t rc = ::iconv(cd, &in, &in_left, &dst, &out_left);
        // Taken before the result is examined, since iconv may have written valid output ahead of
        // the point where it stopped.
        used = out.size() - out_left;
        if (rc != static_cast<std::size_t>(-1)) break;
        // The output is full but nothing is lost: after doubling, the loop resumes at the first
        // unconverted byte.
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (errno == EILSEQ) {
            // One malformed byte: a replacement character, then go on.
            if (out.size() - used < 3) out.resize(out.size() * 2);
            std::memcpy(out.data() + used, "\xEF\xBF\xBD", 3);
            used += 3;
            // Skipping a byte guarantees progress; without it iconv would stop at the same place
            // forever. The call with null arguments then returns the converter to its initial
            // state.
            ++in;
            --in_left;
            ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        } else {
            // A sequence cut off at the end.
            out.resize(used);
            out += "\xEF\xBF\xBD";
            // The appended character made the string longer, so used has to catch up or the final
            // resize would cut it off again.
            used = out.size();
            break;
        }
    }
    out.resize(used);
    ::iconv_close(cd);
    return out;
}

}  // namespace

// A byte-order mark outranks the charset in the header and is stripped so that it doesn't show up
// in the text. The label is consulted only when there is no mark.
std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const char* encoding = nullptr;
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = "UTF-8";
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = "UTF-16BE";
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = "UTF-16LE";
        bytes.remove_prefix(2);
    } else if (auto label = charset_of(content_type)) {
        encoding = encoding_of_label(*label);
    }
    // Also taken for a missing or unknown charset. UTF-8 input skips iconv and has its malformed
    // sequences repaired directly.
    if (!encoding || std::strcmp(encoding, "UTF-8") == 0) return utf8_util::to_lossy(bytes);
    return convert(bytes, encoding);
}

// ---------------------------------------------------------------- download

namespace {

// State of one hop, passed to the libcurl callbacks as their user pointer. The callbacks can't
// throw through libcurl, so they set a flag and stop the transfer, and download raises the
// matching error once curl_easy_perform has returned.
struct Exchange {
    std::atomic<bool>* abort = nullptr;
    std::string body;
    bool too_large = false;
    bool refused = false;
    char errbuf[CURL_ERROR_SIZE] = {};
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* x = static_cast<Exchange*>(user);
    const std::size_t len = size * n;
    // Checked before appending, so body never exceeds kBodyLimit; a body of exactly that size is
    // accepted.
    if (x->body.size() + len > kBodyLimit) {
        x->too_large = true;
        // Any count other than len makes libcurl end the transfer with a write error; too_large
        // lets download report the real cause.
        return 0;
    }
    x->body.append(data, len);
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes libcurl abort, which is how dropping the caller ends a transfer
    // already under way.
    return static_cast<Exchange*>(user)->abort->load() ? 1 : 0;
}

// Every connection, the first and each after a redirect, is judged on the
// address it is about to reach, after name resolution.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(user);
    const auto endpoint = own_listener::endpoint_of(&addr->addr);
    // Fails closed: an address whose endpoint can't be read is refused as well.
    if (!endpoint || is_refused_ip(endpoint->first) || own_listener::reaches(endpoint->first, endpoint->second)) {
        x->refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype, addr->protocol);
}

struct Page {
    std::string content_type;
    std::string body;
};

// Visible ASCII and tabs only, lower-cased; otherwise empty.
std::string header_value(const char* value) {
    if (!value) return {};
    std::string out;
    for (const char* p = value; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // A value with a control or non-ASCII byte is dropped as a whole. The page then has no
        // content type, so it decodes by byte-order mark or as UTF-8 and HTML is recognised from
        // the text alone.
        if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return {};
        out += lower(*p);
    }
    return out;
}

// The whole exchange on a blocking thread: GET, our own redirect loop, the
// status check. Throws AiToolError; an abort throws nothing useful (the
// caller is gone).
Page download(const Address& start, std::atomic<bool>& abort) {
    // Set once for the whole exchange; each hop gets only the time left, so a chain of redirects
    // can't extend the total.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    std::string url = start.text;
    std::string host = start.host;
    // libcurl doesn't copy a header list, so it is owned outside the loop and outlives the handle
    // of each hop.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    {
        curl_slist* list = curl_slist_append(nullptr, fmt::format("Accept: {}", kAccept).c_str());
        list = curl_slist_append(list, fmt::format("User-Agent: {}", kUserAgent).c_str());
        headers.reset(list);
    }
    // Each pass is one request on a new handle, so a redirect target gets a new connection and its
    // address goes through on_open_socket.
    for (int hop = 0;; ++hop) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // A timeout of 0 means no limit to libcurl, so an exhausted deadline must be caught before
        // it is passed on.
        if (left <= 0) fail(fmt::format("Operation timed out after {} milliseconds", kTimeoutMs));
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        if (!easy) fail("curl_easy_init failed");
        Exchange x;
        x.abort = &abort;
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        // Plain http stays permitted because a redirect target keeps its own scheme.
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Left off so that every redirect target passes through the host checks below before it is
        // requested.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        // Keeps libcurl from using signals for timeouts, which would be unsafe in a process with
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // An empty string also overrides proxy environment variables. Through a proxy,
        // on_open_socket would see the proxy's address and not that of the page.
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // page fetches never go through a proxy
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
        // The platform's trust store; a bundle named by SSL_CERT_FILE replaces it.
        if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
            curl_easy_setopt(e, CURLOPT_CAINFO, bundle);
            curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        }
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
        const CURLcode rc = curl_easy_perform(e);
        // These checks run from specific to general: an abort, a refused address or an oversized
        // body would otherwise surface as libcurl's vaguer error. Testing refused before rc also
        // rejects a hop where one address was refused and another one answered.
        if (abort.load()) fail("download abandoned");
        if (x.refused) fail(fmt::format("url host is not allowed: {}", host));
        if (x.too_large) fail(fmt::format("response body exceeds {} bytes", kBodyLimit));
        if (rc != CURLE_OK) fail(x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(rc)));
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        const char* location = nullptr;
        // With following switched off, libcurl reports here the absolute URL it would have gone
        // to, so a relative Location header is already resolved.
        curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
        // A 3xx answer without a target, such as 304, falls through and is reported as a failed
        // status.
        if (status >= 300 && status < 400 && location && *location) {
            // With a limit of 5, the redirect seen at hop 4 is still followed and the one at hop 5
            // fails, so at most six requests are made.
            if (hop + 1 > kMaxRedirects) fail(fmt::format("too many redirects (more than {})", kMaxRedirects));
            CurlUrl h(curl_url());
            if (!h || curl_url_set(h.get(), CURLUPART_URL, location, 0) != CURLUE_OK) {
                fail(fmt::format("invalid redirect location: {}", location));
            }
            const std::string scheme = ascii_lower(url_part(h.get(), CURLUPART_SCHEME).value_or(""));
            if (scheme != "http" && scheme != "https") {
                fail(fmt::format("redirect to a url that is not http or https: {}", location));
            }
            // Also updates the host named in the error if the next hop's address is refused.
            host = normalised_host(h.get());
            if (host.empty()) fail("url host is empty");
            if (host_refused(host)) fail(fmt::format("url host is not allowed: {}", host));
            // location belongs to the easy handle, so the text is copied into url before continue
            // destroys that handle.
            url = url_part(h.get(), CURLUPART_URL).value_or(location);
            continue;
        }
        if (status < 200 || status > 299) {
            // Statuses that sites commonly use to turn away automated clients; the longer text
            // keeps the model from trying more pages there.
            if (status == 401 || status == 403 || status == 429 || status == 503) {
                fail(fmt::format("http status {}{}", status, kAntiBot));
            }
            fail(fmt::format("http status {}", status));
        }
        const char* type = nullptr;
        curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &type);
        return Page{header_value(type), std::move(x.body)};
    }
}

}  // namespace

boost::asio::awaitable<std::string> fetch_url(Address address, bool raw) {
    // The job owns its copy of the address, so it doesn't refer to this coroutine's frame, which
    // may be destroyed while the download is still winding down.
    auto job = [address = std::move(address)](std::atomic<bool>& abort) { return download(address, abort); };
    Page page = co_await abandonable::run<Page>(std::move(job));
    std::string text = decode_body(page.body, page.content_type);
    // The lower-case search suffices because header_value has already folded the type. HTML served
    // under another type is still recognised from the decoded text.
    if (!raw && (page.content_type.find("text/html") != std::string::npos || html_text::looks_like_html(text))) {
        co_return html_text::html_to_text(text);
    }
    co_return text;
}

// ---------------------------------------------------------------- windows

std::string present(std::string text, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
    if (!offset && !limit) return text;
    // The lines are views into text and are valid only as long as it is left unchanged.
    std::vector<std::string_view> lines;
    const std::string_view all = text;
    std::size_t pos = 0;
    // A newline at the end doesn't open another line: "a\nb\n" has two lines. An empty text has
    // none, so any window on it fails the offset check.
    while (pos < all.size()) {
        std::size_t nl = all.find('\n', pos);
        std::string_view line = all.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // Removes the carriage return only as part of a CRLF pair; one at the end of an
        // unterminated last line is kept.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    const std::uint64_t total = lines.size();
    // Lines count from 1, and an offset of 0 is read as 1.
    const std::uint64_t start = std::max<std::uint64_t>(offset.value_or(1), 1);
    if (start > total) fail(fmt::format("offset {} is beyond the last line ({} lines total)", start, total));
    const std::uint64_t count = std::max<std::uint64_t>(limit.value_or(kDefaultWindow), 1);
    // Compares against the lines that remain instead of adding first, so a huge limit can't
    // overflow. With 10 lines, offset 8 and limit 5, 5 exceeds the 3 that remain and end is 10.
    const std::uint64_t end = count > total - (start - 1) ? total : start - 1 + count;
    std::string out = fmt::format("[web_fetch] showing lines {}-{} of {}\n", start, end, total);
    for (std::uint64_t n = start; n <= end; ++n) out += fmt::format("{}\u2192{}\n", n, lines[n - 1]);
    if (end < total) out += fmt::format("\u2026 {} more lines, continue with offset={}", total - end, end + 1);
    return out;
}

}  // namespace velmora::fetch_url
