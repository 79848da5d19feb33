// Small helpers of the RDP tests: byte literals and error capture.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp::test {

inline Bytes bytes(std::initializer_list<int> v) {
    Bytes out;
    for (int b : v) out.push_back(std::uint8_t(b));
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Caught {
    bool thrown = false;
    RdpError kind = RdpError::Protocol;
    std::string message;
};

template <class F>
Caught catch_rdp(F&& fn) {
    try {
        fn();
    } catch (const RdpProtocolError& e) {
        return {true, e.kind, e.message};
    }
    return {};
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
