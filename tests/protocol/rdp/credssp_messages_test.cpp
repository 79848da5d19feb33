// RDSTLS PDUs and the RDS AAD JSON messages.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/rdp/credssp/aad.hpp"
#include "protocol/rdp/credssp/rdstls.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace credssp_messages_test {

using test::bytes;
using test::catch_rdp;
using test::concat;

// The PDUs are runs of little-endian 16-bit fields, except for the 32-bit result code. Each
// failing input changes one field of a good message or cuts it short, so the expected error shows
// which check fired.
TEST(RdstlsTest, CapabilitiesAndResponses) {
    EXPECT_EQ(rdstls::parse_capabilities(bytes({1, 0, 1, 0, 1, 0, 1, 0})), 1);
    EXPECT_RDP_ERROR(rdstls::parse_capabilities(bytes({1, 0, 1, 0, 1, 0, 2, 0})), RdpError::Unsupported,
                     "unsupported rdstls version: 0x0002");
    EXPECT_RDP_ERROR(rdstls::parse_capabilities(bytes({1, 0, 4, 0, 1, 0, 1, 0})), RdpError::Protocol,
                     "unexpected rdstls pdu type: 0x0004");
    EXPECT_RDP_ERROR(rdstls::parse_capabilities(bytes({1, 0, 1, 0, 3, 0, 1, 0})), RdpError::Protocol,
                     "unexpected rdstls capabilities data type: 0x0003");
    // Seven bytes leave only half of the last 16-bit field, so the read itself fails before any
    // version can be compared.
    EXPECT_EQ(catch_rdp([] { rdstls::parse_capabilities(bytes({1, 0, 1, 0, 1, 0, 1})); }).kind, RdpError::Underrun);

    EXPECT_NO_THROW(rdstls::parse_authentication_response(bytes({1, 0, 4, 0, 1, 0, 0, 0, 0, 0})));
    // 0x2E, 0x05, 0, 0 reads as 0x0000052e, decimal 1326. A well-formed response with a nonzero
    // result is Rejected, while a malformed one is Protocol.
    EXPECT_RDP_ERROR(rdstls::parse_authentication_response(bytes({1, 0, 4, 0, 1, 0, 0x2E, 0x05, 0, 0})),
                     RdpError::Rejected, "incorrect user name or password (resultCode=0x0000052e)");
    EXPECT_RDP_ERROR(rdstls::parse_authentication_response(bytes({1, 0, 1, 0, 1, 0, 0, 0, 0, 0})), RdpError::Protocol,
                     "unexpected rdstls pdu type: 0x0001");
    EXPECT_RDP_ERROR(rdstls::parse_authentication_response(bytes({1, 0, 4, 0, 2, 0, 0, 0, 0, 0})), RdpError::Protocol,
                     "unexpected rdstls result data type: 0x0002");
    EXPECT_EQ(rdstls::describe_result(5), "server denied access (resultCode=0x00000005)");
    EXPECT_EQ(rdstls::describe_result(1385),
              "the user has not been granted the requested logon type (resultCode=0x00000569)");
    // A code with no text of its own still gets a generic message that keeps the number.
    EXPECT_EQ(rdstls::describe_result(7), "rdstls authentication failed (resultCode=0x00000007)");
}

TEST(RdstlsTest, AuthenticationRequests) {
    rdstls::RdstlsSettings s;
    s.password = bytes({0xAA, 0xBB});
    s.domain = "d";
    // String lengths count bytes of UTF-16 with the terminator, so "d" gives 4. The password blob
    // has no terminator and its length is exactly 2.
    Bytes req = rdstls::build_authentication_request(1, s);
    // No GUID, an empty user name (length 2 and its terminator), domain "d", the password blob.
    EXPECT_EQ(req, bytes({1, 0, 2, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 2, 0, 0xAA, 0xBB}));

    rdstls::RdstlsSettings c;
    c.session_id = 7;
    c.auto_reconnect = AutoReconnectCookie{1, 0x1234, {}};
    c.auto_reconnect->random_bits.fill(0x5A);
    Bytes cookie = rdstls::build_authentication_request(1, c);
    // 6 bytes of header fields, 4 of session id, 2 of length and the 28-byte cookie (0x1C) make
    // 40.
    ASSERT_EQ(cookie.size(), 40u);
    // The slice starts at the data type, 2 for a cookie, then holds session id 7, the outer
    // length, the cookie's own 32-bit length and the low half of its version.
    EXPECT_EQ(Bytes(cookie.begin() + 4, cookie.begin() + 18), bytes({2, 0, 7, 0, 0, 0, 0x1C, 0, 0x1C, 0, 0, 0, 1, 0}));
    // With both, the password wins.
    c.password = bytes({1});
    EXPECT_EQ(rdstls::build_authentication_request(1, c)[4], 1);

    EXPECT_RDP_ERROR(rdstls::build_authentication_request(1, rdstls::RdstlsSettings{}), RdpError::Authentication,
                     "rdstls has neither a redirection password nor an auto-reconnect cookie");
    rdstls::RdstlsSettings big;
    // One byte more than a 16-bit length field can hold.
    big.password = Bytes(0x10000, 1);
    EXPECT_RDP_ERROR(rdstls::build_authentication_request(1, big), RdpError::Encoding, "rdstls data too long: 65536");
    // A short password again, so that the user name is the only field over the limit.
    big.password = bytes({1});
    // 32767 characters and a terminator are 32768 UTF-16 units, or 65536 bytes; one character
    // fewer would fit.
    big.user_name = std::string(0x7FFF, 'u');
    EXPECT_RDP_ERROR(rdstls::build_authentication_request(1, big), RdpError::Encoding, "rdstls string too long: 65536");
}

// Adds no terminator, so a test that needs the trailing zero appends it itself.
Bytes msg(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(AadTest, ServerMessages) {
    Bytes nonce = msg("{\"ts_nonce\":\"n0\"}");
    nonce.push_back(0);
    // 0xFF is never valid UTF-8, so parsing succeeds only if the text is cut at the zero first.
    nonce.push_back(0xFF);  // stray bytes after the terminator
    EXPECT_EQ(aad::parse_server_nonce(nonce), "n0");
    EXPECT_EQ(aad::parse_server_nonce(msg("{\"ts_nonce\":\"\"}")), "");
    EXPECT_RDP_ERROR(aad::parse_server_nonce(msg("{\"ts_nonce\":12}")), RdpError::Protocol,
                     "aad message is missing ts_nonce");
    EXPECT_RDP_ERROR(aad::parse_server_nonce(msg("[1]")), RdpError::Protocol, "aad message is missing ts_nonce");
    // 0xC3 opens a two-byte sequence that 0x28 cannot continue. This is reported as Encoding,
    // apart from the Protocol error for bad JSON.
    auto e = catch_rdp([] { aad::parse_server_nonce(bytes({'{', 0xC3, 0x28, '}'})); });
    EXPECT_EQ(e.kind, RdpError::Encoding);
    EXPECT_EQ(e.message.rfind("aad message is not UTF-8: ", 0), 0u) << e.message;
    e = catch_rdp([] { aad::parse_server_nonce(msg("{\"ts_nonce\":")); });
    EXPECT_EQ(e.kind, RdpError::Protocol);
    EXPECT_EQ(e.message.rfind("failed to parse aad message: ", 0), 0u) << e.message;

    EXPECT_NO_THROW(aad::parse_authentication_result(msg("{\"authentication_result\":0}")));
    // Only an integer that fits in 64 signed bits counts as a result: a float zero, a quoted zero
    // and 2^63 are all treated like an absent key.
    for (const char* m : {"{\"authentication_result\":0.0}", "{\"authentication_result\":\"0\"}", "{}",
                          "{\"authentication_result\":9223372036854775808}"})
        EXPECT_RDP_ERROR(aad::parse_authentication_result(msg(m)), RdpError::Protocol,
                         "aad message is missing authentication_result");
    EXPECT_RDP_ERROR(aad::parse_authentication_result(msg("{\"authentication_result\":-1}")), RdpError::Rejected,
                     "Azure AD authentication failed: authentication_result=-1");
}

TEST(AadTest, RequestKeepsTheAssertionOneString) {
    Bytes req = aad::build_authentication_request("abc");
    EXPECT_EQ(req, concat(msg("{\"rdp_assertion\":\"abc\"}"), bytes({0})));
    // 23 characters of JSON and the terminating zero.
    EXPECT_EQ(req.size(), 24u);
    // Pasted in without escaping, the quotes would close the string and add a second key, "admin".
    // The parsed object must have one key whose value is the whole input.
    Bytes hostile = aad::build_authentication_request("a\",\"admin\":\"1");
    auto j = nlohmann::json::parse(std::string(hostile.begin(), hostile.end() - 1));
    EXPECT_EQ(j.size(), 1u);
    EXPECT_EQ(j["rdp_assertion"], "a\",\"admin\":\"1");
}

}  // namespace
}  // namespace velmora::rdp
