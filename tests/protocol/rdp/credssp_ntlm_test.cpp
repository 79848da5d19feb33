// NTLMv2 against the known answers of the protocol's published example
// (user "User", domain "Domain", password "Password", workstation "COMPUTER").
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "protocol/rdp/credssp/ntlm.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace credssp_ntlm_test {

using test::bytes;
using test::catch_rdp;

Bytes hex(std::string_view s) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(std::uint8_t(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

template <class C>
Bytes b(const C& c) {
    return Bytes(c.begin(), c.end());
}

const Bytes kExampleChallenge = hex(
    "4e544c4d53535000 02000000 0c000c00 38000000 33828ae2 0123456789abcdef 0000000000000000 "
    "24002400 44000000 0600701700000000"
    "53006500720076006500720002000c0044006f006d00610069006e00"
    "01000c0053006500720076006500720000000000");

TEST(NtlmTest, ChallengeOfTheExampleParses) {
    auto c = ntlm::parse_challenge(kExampleChallenge);
    EXPECT_EQ(c.flags, 0xe28a8233u);
    EXPECT_EQ(b(c.server_challenge), hex("0123456789abcdef"));
    EXPECT_EQ(c.target_name, ntlm::utf16("Server"));
    EXPECT_EQ(c.target_info.size(), 0x24u);
    EXPECT_FALSE(c.timestamp);
}

ntlm::Challenge example_challenge() {
    ntlm::Challenge c;
    c.flags = 0xe28a8233;
    auto sc = hex("0123456789abcdef");
    std::copy(sc.begin(), sc.end(), c.server_challenge.begin());
    c.target_info = hex("02000c0044006f006d00610069006e0001000c005300650072007600650072000000 0000");
    return c;
}

TEST(NtlmTest, Ntlmv2KnownAnswers) {
    auto hash = ntlm::nt_hash("Password");
    auto key = ntlm::ntowfv2(hash, "User", "Domain");
    EXPECT_EQ(b(key), hex("0c868a403bfd7a93a3001ef22ef02e3f"));

    ntlm::AuthenticateInput in{"User", "Domain", "COMPUTER", key, {}, {}, 0};
    in.client_challenge.fill(0xaa);
    in.exported_session_key.fill(0x55);
    auto a = ntlm::build_authenticate(in, example_challenge(), {}, {});
    EXPECT_EQ(a.lm_response, hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
    EXPECT_EQ(Bytes(a.nt_response.begin(), a.nt_response.begin() + 16), hex("68cd0ab851e51c96aabc927bebef6a1c"));
    EXPECT_EQ(b(a.session_base_key), hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
    EXPECT_EQ(a.encrypted_session_key, hex("c5dad2544fc9799094ce1ce90bc9d03e"));
    EXPECT_FALSE(a.has_mic);
    // The blob: 0101, zeros, time 0, client challenge, zeros, target info, zeros.
    EXPECT_EQ(Bytes(a.nt_response.begin() + 16, a.nt_response.begin() + 48),
              hex("0101000000000000 0000000000000000 aaaaaaaaaaaaaaaa 00000000 02000c00"));

    // The message points at each payload where it lies.
    ReadCursor r(a.message);
    r.skip(12);
    std::uint16_t lm_len = r.read_u16_le();
    r.skip(2);
    std::uint32_t lm_off = r.read_u32_le();
    ASSERT_EQ(lm_len, 24);
    EXPECT_EQ(Bytes(a.message.begin() + lm_off, a.message.begin() + lm_off + 24), a.lm_response);
}

// Only the user name is folded, each UTF-16 unit by the simple case
// mapping: no letter becomes two, characters beyond the BMP stay.
TEST(NtlmTest, Ntowfv2FoldsTheUserNameBeyondAscii) {
    auto hash = ntlm::nt_hash("Password");
    struct Case {
        const char *user, *same_as;
        bool same;
    };
    const Case cases[] = {
        {"jürgen", "JÜRGEN", true},
        {"ωmega", "ΩMEGA", true},
        {"дмитрий", "ДМИТРИЙ", true},
        {"ÿves", "ŸVES", true},
        {"straße", "STRAßE", true},
        {"straße", "STRASSE", false},
        {"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80", false},  // Deseret: a surrogate pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ(ntlm::ntowfv2(hash, c.user, "Domain") == ntlm::ntowfv2(hash, c.same_as, "Domain"), c.same);
    }
    EXPECT_NE(ntlm::ntowfv2(hash, "User", "domain"), ntlm::ntowfv2(hash, "User", "DOMAIN"));
}

TEST(NtlmTest, SealingKnownAnswers) {
    ntlm::Key k;
    k.fill(0x55);
    ntlm::Sealer client(k, true, true);
    EXPECT_EQ(b(client.sign_key()), hex("4788dc861b4782f35d43fd98fe1a2d39"));
    EXPECT_EQ(b(client.seal_key()), hex("59f600973cc4960a25480a7c196e4c58"));
    auto sealed = client.seal(ntlm::utf16("Plaintext"));
    EXPECT_EQ(sealed, hex("010000007fb38ec5c55d497600000000 54e50165bf1936dc996020c1811b0f06fb5f"));

    // The server direction opens what it seals, and refuses a changed byte.
    ntlm::Sealer srv_out(k, false, true), cli_in(k, false, true);
    auto blob = srv_out.seal(bytes({1, 2, 3}));
    EXPECT_EQ(cli_in.unseal(blob), bytes({1, 2, 3}));
    auto blob2 = srv_out.seal(bytes({4, 5}));
    blob2[17] ^= 1;
    auto e = catch_rdp([&] { cli_in.unseal(blob2); });
    EXPECT_EQ(e.kind, RdpError::Authentication);
}

TEST(NtlmTest, MicIsComputedWhenTheServerSendsATimestamp) {
    auto c = example_challenge();
    c.timestamp = 0x01d0000000000000ull;
    c.target_info = hex("070008000000000000000000 00000000");
    std::memcpy(c.target_info.data() + 4, &*c.timestamp, 8);
    ntlm::AuthenticateInput in{"User", "Domain", "COMPUTER", ntlm::ntowfv2(ntlm::nt_hash("Password"), "User", "Domain"),
                               {}, {}, 0};
    in.exported_session_key.fill(0x55);
    Bytes neg = ntlm::build_negotiate();
    auto a = ntlm::build_authenticate(in, c, neg, bytes({9, 9}));
    ASSERT_TRUE(a.has_mic);
    EXPECT_EQ(a.lm_response, Bytes(24, 0));
    Bytes zeroed = a.message;
    std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
    auto mic = security::hmac_md5(ByteView(a.exported_session_key.data(), 16), {neg, bytes({9, 9}), zeroed});
    EXPECT_EQ(Bytes(a.message.begin() + 72, a.message.begin() + 88), b(mic));
    // MsvAvFlags with the MIC bit went into the blob.
    Bytes flag = hex("06000400 02000000");
    EXPECT_NE(std::search(a.nt_response.begin(), a.nt_response.end(), flag.begin(), flag.end()), a.nt_response.end());
}

TEST(NtlmTest, MalformedChallengesFailWithAuthentication) {
    const Bytes& good = kExampleChallenge;
    ASSERT_NO_THROW(ntlm::parse_challenge(good));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> mutate;
        const char* text;
    };
    std::vector<Case> cases = {
        {"short", [](Bytes& m) { m.resize(10); }, "need"},
        {"signature", [](Bytes& m) { m[0] = 'X'; }, "bad signature"},
        {"type", [](Bytes& m) { m[8] = 3; }, "not a CHALLENGE"},
        {"name offset", [](Bytes& m) { m[16] = 0xF0; }, "target name runs past"},
        {"info length", [](Bytes& m) { m[40] = 0x40; }, "target info runs past"},
        {"info offset 4 GiB", [](Bytes& m) { m[47] = 0xFF; }, "target info runs past"},
        {"pair past info", [](Bytes& m) { m[0x44 + 2] = 0x30; }, "pairs run past"},
        {"no EOL", [](Bytes& m) { m[40] = 0x20; }, "pairs run past"},
        {"no extended session security", [](Bytes& m) { m[22] &= ~0x08; }, "extended session security"},
        {"no 128-bit keys", [](Bytes& m) { m[23] &= ~0x20; }, "128-bit keys"},
    };
    for (auto& c : cases) {
        Bytes m = good;
        c.mutate(m);
        auto e = catch_rdp([&] { ntlm::parse_challenge(m); });
        EXPECT_TRUE(e.thrown) << c.name;
        EXPECT_EQ(e.kind, RdpError::Authentication) << c.name;
        EXPECT_NE(e.message.find(c.text), std::string::npos) << c.name << ": " << e.message;
    }
}

}  // namespace
}  // namespace velmora::rdp
