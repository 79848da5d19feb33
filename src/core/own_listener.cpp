#include "core/own_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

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

// An IPv4 address mapped into IPv6 reaches what the IPv4 one does.
std::string unmapped(const std::string& ip) {
    return ip.starts_with("::ffff:") && ip.find('.') != std::string::npos ? ip.substr(7) : ip;
}
bool loopback(const std::string& ip) { return ip.starts_with("127.") || ip == "::1" || ip == "localhost"; }
bool any(const std::string& ip) { return ip == "0.0.0.0" || ip == "::" || ip.empty(); }

class RefusedCategory : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "own_listener"; }
    std::string message(int) const override { return kAddressRefusal; }
};

curl_socket_t open_unless_own(void* user, curlsocktype, curl_sockaddr* addr) {
    if (reaches(&addr->addr)) {
        *static_cast<bool*>(user) = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype, addr->protocol);
}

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

bool reaches(const std::string& to, std::uint16_t port) {
    const std::string ip = unmapped(to);
    std::lock_guard lock(registry().mu);
    for (const auto& [bound, p] : registry().listeners) {
        if (p != port) continue;
        if (ip == unmapped(bound) || loopback(ip) || any(unmapped(bound)) || any(ip)) return true;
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

bool reaches(const sockaddr* addr) {
    const auto endpoint = endpoint_of(addr);
    return !endpoint || reaches(endpoint->first, endpoint->second);
}

boost::system::error_code refused() {
    static const RefusedCategory category;
    return {1, category};
}

void refuse_in(void* curl_easy, bool* was_refused) {
    curl_easy_setopt(curl_easy, CURLOPT_OPENSOCKETFUNCTION, &open_unless_own);
    curl_easy_setopt(curl_easy, CURLOPT_OPENSOCKETDATA, was_refused);
}

}  // namespace velmora::own_listener
