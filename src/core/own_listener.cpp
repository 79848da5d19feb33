#include "core/own_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace velmora::own_listener {

namespace {

struct Registry {
    std::mutex mu;
    std::vector<std::pair<std::string, std::uint16_t>> listeners;
};
Registry& registry() {
    static Registry r;
    return r;
}

bool loopback(const std::string& ip) {
    return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.") || ip == "localhost";
}
bool any(const std::string& ip) { return ip == "0.0.0.0" || ip == "::" || ip.empty(); }

}  // namespace

void add(const std::string& address, std::uint16_t port) {
    std::lock_guard lock(registry().mu);
    registry().listeners.emplace_back(address, port);
}

void remove(const std::string& address, std::uint16_t port) {
    std::lock_guard lock(registry().mu);
    auto& l = registry().listeners;
    if (auto it = std::find(l.begin(), l.end(), std::pair{address, port}); it != l.end()) l.erase(it);
}

bool reaches(const std::string& ip, std::uint16_t port) {
    std::lock_guard lock(registry().mu);
    for (const auto& [bound, p] : registry().listeners) {
        if (p != port) continue;
        if (ip == bound || loopback(ip) || any(bound) || any(ip)) return true;
    }
    return false;
}

std::optional<std::pair<std::string, std::uint16_t>> endpoint_of(const sockaddr* addr) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::pair{std::string(text), ntohs(in->sin_port)};
    }
    if (addr->sa_family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(addr);
        ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
        return std::pair{std::string(text), ntohs(in->sin6_port)};
    }
    return std::nullopt;
}

}  // namespace velmora::own_listener
