// The process-wide limit of concurrent Telnet connections per host and port,
// shared by terminals, the command shell and the collectors. A slot is held
// as a TelnetPermit for as long as its connection lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace velmora::telnet {

struct GateEntry;

// One held slot; dropping it frees the slot and wakes one waiter of its key.
class TelnetPermit {
public:
    TelnetPermit(std::string key, std::shared_ptr<GateEntry> entry);
    TelnetPermit(TelnetPermit&& o) noexcept = default;
    TelnetPermit& operator=(TelnetPermit&& o) noexcept;
    TelnetPermit(const TelnetPermit&) = delete;
    TelnetPermit& operator=(const TelnetPermit&) = delete;
    ~TelnetPermit();

    const std::string& key() const { return key_; }

private:
    void release();
    std::string key_;
    std::shared_ptr<GateEntry> entry_;
};

class TelnetSessionGate {
public:
    static TelnetSessionGate& global();
    static std::string key(std::string_view host, std::uint16_t port);

    std::shared_ptr<GateEntry> entry(const std::string& key);
    // Never waits; a limit of 0 counts as 1.
    std::optional<TelnetPermit> take(const std::string& key, const std::shared_ptr<GateEntry>& entry, std::size_t limit);
    std::optional<TelnetPermit> try_acquire(std::string_view host, std::uint16_t port, std::size_t limit);
    // Called once when an acquire has to wait, with its place in the queue (1 first).
    using OnQueued = std::function<boost::asio::awaitable<void>(std::size_t place)>;
    // Waits at most `longest_wait` for a slot; throws Error on time-out.
    boost::asio::awaitable<TelnetPermit> acquire(std::string host, std::uint16_t port, std::size_t limit,
                                                 std::chrono::steady_clock::duration longest_wait,
                                                 OnQueued on_queued = {});
    bool has_waiters(const std::string& key);
    // Permits held under the key (0 for a key never seen).
    std::size_t active(const std::string& key);

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<GateEntry>> entries_;
};

}  // namespace velmora::telnet
