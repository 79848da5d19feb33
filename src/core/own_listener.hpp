// The addresses this process listens on, so that links a model names are
// never fetched from the process itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

struct sockaddr;

namespace velmora::own_listener {

// Records a bound listener; `address` is its binding ("127.0.0.1", "0.0.0.0").
void add(const std::string& address, std::uint16_t port);
void remove(const std::string& address, std::uint16_t port);
// Whether a connection to `ip`:`port` would reach one of them: the same
// port on the bound address, on a loopback address, or on any address when
// the listener is bound to all.
bool reaches(const std::string& ip, std::uint16_t port);

// The address text and port of an IPv4 or IPv6 socket address about to be
// connected; none for another family.
std::optional<std::pair<std::string, std::uint16_t>> endpoint_of(const sockaddr* addr);

}  // namespace velmora::own_listener
