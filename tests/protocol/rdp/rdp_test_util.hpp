// Small helpers of the RDP tests: byte literals and error capture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::test {

// Each int is cut to its low 8 bits, which lets callers mix character literals, masked values and
// plain numbers without casts. A value over 255 loses its high bits silently: 0x1FF is stored as
// 0xFF.
inline Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(std::uint8_t(b));
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The default kind is a real error kind, so it means nothing unless thrown is true.
struct Caught {
    bool thrown = false;
    RdpError kind = RdpError::Protocol;
    std::string message;
};

// Only RdpProtocolError is turned into a result. Any other exception leaves this function and
// reaches the calling test.
template <class F>
Caught catch_rdp(F&& fn) {
    try {
        fn();
    } catch (const RdpProtocolError& e) {
        return {true, e.kind, e.message};
    }
    return {};
}

inline Bytes u32le(std::uint32_t v) { return bytes({int(v & 0xFF), int((v >> 8) & 0xFF), int((v >> 16) & 0xFF), int(v >> 24)}); }

// A PROPRIETARYSERVERCERTIFICATE around a key of `bitlen` bits.
inline Bytes proprietary_cert(std::uint32_t version, std::uint32_t keylen, std::uint32_t bitlen, std::uint32_t datalen,
                       std::uint8_t modulus_fill = 0x11) {
    Bytes key = concat(bytes({'R', 'S', 'A', '1'}), u32le(keylen));
    key = concat(key, u32le(bitlen));
    key = concat(key, u32le(datalen));
    key = concat(key, bytes({0x01, 0x00, 0x01, 0x00}));
    // keylen covers the modulus and the 8 zero bytes appended after it, so 72 gives 64 filled
    // bytes. Below 8 the modulus is empty but the zeros are still added, and the key is then
    // longer than keylen says.
    Bytes mod(keylen > 8 ? keylen - 8 : 0, modulus_fill);
    key = concat(key, mod);
    key.resize(key.size() + 8, 0);
    Bytes out = concat(u32le(version), u32le(1));
    out = concat(out, u32le(1));
    out = concat(out, bytes({0x06, 0x00, int(key.size() & 0xFF), int(key.size() >> 8)}));
    return concat(out, key);
}

// Expects `fn` to throw an RdpProtocolError of `kind` with `message`.
#define EXPECT_RDP_ERROR(expr, k, msg)                                      \
    do {                                                                   \
        auto caught_ = ::velmora::rdp::test::catch_rdp([&] { (void)(expr); }); \
        EXPECT_TRUE(caught_.thrown) << #expr << " did not fail";           \
        EXPECT_EQ(caught_.kind, k) << #expr << ": " << caught_.message;    \
        EXPECT_EQ(caught_.message, msg) << #expr;                          \
    } while (0)

}  // namespace velmora::rdp::test
