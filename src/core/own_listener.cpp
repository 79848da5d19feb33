#include "core/own_listener.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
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
    auto& guard = *static_cast<CurlGuard*>(user);
    if (guard.refused || reaches(&addr->addr)) {
        guard.refused = true;
        return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype, addr->protocol);
}

// Where an address leads on this machine whatever the port: loopback, or any.
bool local(const std::string& to) {
    const std::string ip = unmapped(to);
    return loopback(ip) || any(ip);
}

// The host (without brackets) and port a url names, as curl reads it.
std::optional<std::pair<std::string, std::uint16_t>> host_of(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
        return std::nullopt;
    }
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::pair<std::string, std::uint16_t>> out;
    if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string name(host);
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        if (auto zone = name.find('%'); zone != std::string::npos) name.resize(zone);
        // "localhost." is localhost to a resolver, and to a proxy.
        while (name.size() > 1 && name.back() == '.') name.pop_back();
        out.emplace(std::move(name), static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)));
    }
    curl_free(host);
    curl_free(port);
    return out;
}

// curl takes the proxy of a transfer from these.
bool proxy_in_env() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (const char* v = std::getenv(name); v && *v) return true;
    }
    return false;
}

// The user's own exceptions, and every spelling of this machine curl knows
// without a lookup.
std::string no_proxy_with_loopback() {
    std::string list;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (const char* v = std::getenv(name); v && *v) {
            list = v;
            break;
        }
    }
    if (list == "*") return list;
    if (!list.empty()) list += ',';
    return list + "localhost,.localhost,127.0.0.0/8,::1,0.0.0.0,::,::ffff:127.0.0.0/104";
}

// The addresses a host name leads to, as curl resolves it.
std::vector<std::string> addresses_of(const std::string& host) {
    // curl answers these itself, with no lookup.
    if (host == "localhost" || host.ends_with(".localhost")) return {"127.0.0.1", "::1"};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<std::string> out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (auto e = endpoint_of(a->ai_addr)) out.push_back(std::move(e->first));
    }
    ::freeaddrinfo(found);
    return out;
}

// Just before a request is sent (after every redirect): its connection has
// passed the check on the address connected to, so a target that reaches
// one of them is being relayed by a proxy.
int stop_relayed_to_own(void* user, char*, char*, int, int) {
    auto& guard = *static_cast<CurlGuard*>(user);
    char* url = nullptr;
    if (curl_easy_getinfo(guard.easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return CURL_PREREQFUNC_OK;
    const auto target = host_of(url);
    if (!target) return CURL_PREREQFUNC_OK;
    for (const auto& ip : addresses_of(target->first)) {
        if (reaches(ip, target->second)) {
            guard.refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
    }
    return CURL_PREREQFUNC_OK;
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

bool listens_on(std::uint16_t port) {
    std::lock_guard lock(registry().mu);
    const auto& l = registry().listeners;
    return std::any_of(l.begin(), l.end(), [&](const auto& bound) { return bound.second == port; });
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

void route_to_own_directly(void* curl_easy, const std::string& url, CurlGuard& guard) {
    // Without a proxy every connection is the target's own, judged as it opens.
    if (!proxy_in_env()) return;
    guard.easy = curl_easy;
    bool here = false;
    if (const auto target = host_of(url)) {
        const auto ips = addresses_of(target->first);
        for (const auto& ip : ips) {
            guard.refused = guard.refused || reaches(ip, target->second);
            here = here || local(ip);
        }
        // Where a name this machine cannot resolve leads, only the proxy knows:
        // on the port of one of them it may be this very process.
        guard.refused = guard.refused || (ips.empty() && listens_on(target->second));
    }
    if (here || guard.refused) {
        // Refused: its socket is never opened, and no proxy is asked either.
        curl_easy_setopt(curl_easy, CURLOPT_NOPROXY, "*");
        return;
    }
    curl_easy_setopt(curl_easy, CURLOPT_NOPROXY, no_proxy_with_loopback().c_str());
    curl_easy_setopt(curl_easy, CURLOPT_PREREQFUNCTION, &stop_relayed_to_own);
    curl_easy_setopt(curl_easy, CURLOPT_PREREQDATA, &guard);
}

void refuse_in(void* curl_easy, const std::string& url, CurlGuard& guard) {
    route_to_own_directly(curl_easy, url, guard);
    curl_easy_setopt(curl_easy, CURLOPT_OPENSOCKETFUNCTION, &open_unless_own);
    curl_easy_setopt(curl_easy, CURLOPT_OPENSOCKETDATA, &guard);
}

}  // namespace velmora::own_listener
