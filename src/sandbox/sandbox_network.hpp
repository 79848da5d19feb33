// A command sandbox's own network: a user-mode network stack (pasta, from
// Debian's passt) started per sandbox gives it the internet and the local
// network, never the machine's loopback; and the program serves the tool
// bridge on a listener made inside, so a connection there is the sandbox's.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::sandbox_network {

// Serves the tool bridge on `listener` (a listening TCP socket inside a
// sandbox's network, taken over); serving stops when the result is released.
using BridgeServer = std::function<std::shared_ptr<void>(int listener)>;
// Set by the program's server once it listens on `port`, cleared (an empty
// `serve`) when it stops: each sandbox's listener takes the same port inside.
void set_bridge(std::uint16_t port, BridgeServer serve);
// The port the bridge listens on inside, 0 while none is served.
std::uint16_t bridge_port();

// What a sandbox's network is to be, decided once as its plan is made.
struct Plan {
    bool route_out = false;  // the machine has a network to give
    // The sandbox's own resolv.conf (see sandbox_resolver); empty: the machine's serves.
    std::string resolver;
};
Plan plan();

// Runs a job on a thread that lives as long as the program.
using LongThread = std::function<void(const std::function<void()>& job)>;
// The user-mode network `plan` decided of the sandbox whose first process is
// `pid`, its bridge listener (taken over, -1 for none) served; ended with the
// result. pasta is forked through `on_long_thread`, and killed with the
// program; where the plan gave the sandbox a resolver file it hands on what
// is asked at kResolverAddress. With no route out the sandbox keeps its own
// loopback alone. Throws SandboxUnavailable naming what failed (pasta
// missing, its own error).
std::shared_ptr<void> attach(pid_t pid, int listener, const Plan& plan, const LongThread& on_long_thread);

// The ports of the machine's loopback the user lets commands reach
// (VELMORA_SANDBOX_PORTS, e.g. "5432,6379" or "8000-8010"), in pasta's
// form; "none" when none is named. The program's own port never passes.
std::string host_ports(const char* setting, std::uint16_t own_port);

// Where a sandbox asks for names when the machine's resolver listens on its
// own loopback (systemd-resolved's 127.0.0.53, a local dnsmasq), which the
// sandbox's loopback is not: pasta hands the questions sent there to it.
inline constexpr const char* kResolverAddress = "169.254.1.1";
// The sandbox's resolv.conf for the machine's `host` one: a resolver named on
// the loopback becomes kResolverAddress (once), every other line stays.
// Nothing when no resolver is on the loopback.
std::optional<std::string> sandbox_resolver(std::string_view host);

}  // namespace velmora::sandbox_network
