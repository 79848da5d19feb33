// The resolv.conf a sandbox gets for the machine's: a resolver on the
// machine's loopback is out of the sandbox's reach and is asked at the
// address pasta hands on to it; the other lines stay as they were.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sandbox/sandbox_network.hpp"

namespace velmora::test {
namespace {

TEST(SandboxResolver, AResolverOnTheLoopbackIsAskedThroughTheSandboxsOwnAddress) {
    const std::string own = std::string("nameserver ") + sandbox_network::kResolverAddress + "\n";
    struct Case {
        const char* what;
        std::string host;
        std::optional<std::string> sandbox;
    };
    const Case cases[] = {
        {"systemd-resolved's stub", "# managed\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch lan\n",
         "# managed\n" + own + "options edns0 trust-ad\nsearch lan\n"},
        {"a local dnsmasq, with tabs and a comment", "nameserver\t127.0.0.1 # local\n", own},
        {"two on the loopback become one", "nameserver 127.0.0.53\nnameserver 127.0.1.1\n", own},
        {"one outside stays in its place", "nameserver 10.0.0.1\nnameserver 127.0.0.53\n",
         "nameserver 10.0.0.1\n" + own},
        {"a last line without its end", "search lan\nnameserver 127.0.0.53", "search lan\n" + own},
        {"none on the loopback", "nameserver 10.255.255.53\nnameserver ::1\n", std::nullopt},
        {"a word that only begins like it", "nameservers 127.0.0.1\n#nameserver 127.0.0.1\n", std::nullopt},
        {"an empty file", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sandbox_network::sandbox_resolver(c.host), c.sandbox);
    }
}

}  // namespace
}  // namespace velmora::test
