/*
 * Caches the remote clients (SSH shell, Telnet, SFTP, FTP) a request has opened and lends them out
 * as leases. get_or_open returns the cached client for a kind and device, or opens one while later
 * callers for the same key wait. Each Lease shares a Hold whose end lowers the entry's count, and
 * evict then closes the oldest idle clients above the limit per kind. release ends a request: its
 * key is remembered for a while, so an open finishing late is handed out uncached and closed with
 * its lease. Closing is done by detached coroutines, outside the locks.
 */
#include "ai/shared/agent_remote_client_pool.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/dao/sharded_map.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/system/app_registry.hpp"
#include "core/ai_tool_error.hpp"
#include "core/api/ssh_open_failure.hpp"
#include "core/id_factory.hpp"
#include "core/model/ws/resp_event_sftp.hpp"
#include "platform/service/service_config_ftp.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_config_telnet.hpp"
#include "platform/service/service_device.hpp"
#include "remote/ftp/client_transfer_ftp.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"
#include "remote/ssh/client_ssh_shell.hpp"
#include "remote/ssh/ssh_shell_exec_core.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"
#include "remote/telnet/shell/telnet_shell_context.hpp"

namespace asio = boost::asio;

namespace velmora {

using Clock = std::chrono::steady_clock;
using LeaseCount = std::shared_ptr<std::atomic<int>>;

// Kind 1 on device "d7" gives "1:d7", so one device can have a client of each kind. The request is
// not in the key because each request has its own Inner.
std::string cache_key(std::int8_t kind, const std::string& device_id) {
    return fmt::format("{}:{}", static_cast<int>(kind), device_id);
}

namespace {

// The count is shared with every Hold on this client, so it stays valid for them after the entry
// is erased.
struct Entry {
    CachedClient client;
    LeaseCount leases;
};

// One request's clients. Its lock is held for single map steps, never across a wait.
struct Inner {
    std::mutex mutex;
    // Set together with clearing `clients`, under the mutex. A caller that still holds this Inner
    // after it left the map sees the flag and caches nothing in it.
    bool released = false;
    std::unordered_map<std::string, Entry> clients;
    // One open at a time per cache key: a second caller waits and takes the first one's client.
    std::unordered_map<std::string, std::shared_ptr<AsyncMutex>> opening;
};

// Lets a destructor or a plain function start a close without awaiting it. The coroutine owns its
// copy of the client and needs no pool, so it may run on after the pool is gone.
void spawn(CachedClient client) {
    asio::co_spawn(runtime::io(), AgentRemoteClientPool::close_cached(std::move(client)), asio::detached);
}

[[noreturn]] void fail(std::string text) { throw AiToolError::execution(std::move(text)); }

// The released request keys, newest last, each once: a key released again
// moves to the end. Bounded by age and by count.
class ReleasedKeys {
public:
    // At least one key is kept: with a count of 0, add would drop the key it has just stored.
    ReleasedKeys(Clock::duration memory, std::size_t count) : memory_(memory), count_(std::max<std::size_t>(count, 1)) {}

    void add(const std::string& key) {
        const auto now = Clock::now();
        std::lock_guard g(mutex_);
        if (auto it = index_.find(key); it != index_.end()) {
            // splice relinks the node without moving it, so the iterator and the text the index
            // points at stay valid.
            order_.splice(order_.end(), order_, it->second);
            it->second->first = now;
        } else {
            order_.emplace_back(now, key);
            // The index key is a view of the string in the list node, so the node has to exist
            // first; for the same reason the index entry is erased before the node below.
            index_.emplace(order_.back().second, std::prev(order_.end()));
        }
        // The front is the oldest key, so the loop can stop at the first one that is young enough.
        // With a count of 2, adding a, b and c drops a.
        while (!order_.empty() && (order_.size() > count_ || now - order_.front().first >= memory_)) {
            index_.erase(order_.front().second);
            order_.pop_front();
        }
    }

    bool recent(const std::string& key) const {
        std::lock_guard g(mutex_);
        auto it = index_.find(key);
        // The age is tested here too, because expired keys are only removed by the next add.
        return it != index_.end() && Clock::now() - it->second->first < memory_;
    }

private:
    using Order = std::list<std::pair<Clock::time_point, std::string>>;
    const Clock::duration memory_;
    const std::size_t count_;
    mutable std::mutex mutex_;
    Order order_;
    // Keyed by the text held in the list's node, which never moves.
    std::unordered_map<std::string_view, Order::iterator> index_;
};

}  // namespace

// Shared by the pool and every Hold, so a lease that ends after the pool is destroyed still finds
// it.
struct AgentRemoteClientPool::State {
    explicit State(const Limits& limits) : released(limits.released_memory, limits.released_count) {}

    dao::ShardedMap<std::shared_ptr<Inner>> requests;
    ReleasedKeys released;

    bool recently_released(const std::string& key) const { return released.recent(key); }

    // Runs after each newly opened client and after each ended lease on a cached one. With two
    // clients of a kind above the limit, the two that were opened first among the idle ones are
    // closed; if too few are idle, the excess stays until a lease ends.
    void evict(const std::string& request_key, std::int8_t kind) {
        auto inner = requests.get(request_key);
        if (!inner) return;
        std::vector<CachedClient> out;
        {
            std::lock_guard g((*inner)->mutex);
            std::vector<std::pair<std::string, Clock::time_point>> pairs;
            for (const auto& [key, e] : (*inner)->clients) {
                if (e.client.kind() == kind) pairs.emplace_back(key, e.client.opened_at);
            }
            if (pairs.size() <= kPerKindLimit) return;
            // Ordered by opening time, not by last use: a client opened early goes first even if
            // it was used a moment ago.
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
            std::size_t excess = pairs.size() - kPerKindLimit;
            for (const auto& p : pairs) {
                if (excess == 0) break;
                auto it = (*inner)->clients.find(p.first);
                // A client in use closes once its last lease ends.
                if (it->second.leases->load() > 0) continue;
                // hit adds its lease under the same mutex, so a count read as 0 cannot rise before
                // the entry is gone.
                out.push_back(std::move(it->second.client));
                (*inner)->clients.erase(it);
                --excess;
            }
        }
        // Started after the lock is released; nothing of a close runs under it.
        for (auto& c : out) spawn(std::move(c));
    }
};

// ---- leases

// Built in place only (never copied): its end gives the lease back.
struct AgentRemoteClientPool::Lease::Hold {
    // A copy would lower the count a second time when it ended, which is why a Hold is created
    // with new and only shared.
    std::shared_ptr<State> state;
    std::string request_key;
    LeaseCount leases;   // none for a client that is not cached
    CachedClient loose;  // a client not cached, closed with its lease

    ~Hold() {
        // No count means the client was never cached, so nobody else will close it.
        if (!leases) {
            spawn(std::move(loose));
            return;
        }
        // Lowered before evict, which would otherwise see the client as still in use and pass it
        // over. `loose` is filled for cached clients as well and supplies the kind here.
        leases->fetch_sub(1);
        state->evict(request_key, loose.kind());
    }
};

AgentRemoteClientPool::Lease& AgentRemoteClientPool::Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        // Replacing hold_ gives back the lease held until now, which can start a close.
        hold_ = std::move(o.hold_);
        client_ = std::move(o.client_);
    }
    return *this;
}

AgentRemoteClientPool::Lease::~Lease() = default;

// Ends the lease before the object does; client_ is emptied too so that it no longer keeps the
// client alive.
void AgentRemoteClientPool::Lease::reset() {
    hold_.reset();
    client_ = CachedClient{};
}

std::shared_ptr<ClientSshShell> AgentRemoteClientPool::Lease::ssh_shell() const {
    if (const auto* c = std::get_if<CachedClient::SshShell>(&client_.client)) return c->client;
    fail(std::string(kKindMismatch));
}

std::shared_ptr<ClientTelnetShell> AgentRemoteClientPool::Lease::telnet() const {
    if (const auto* c = std::get_if<CachedClient::Telnet>(&client_.client)) return c->client;
    fail(std::string(kKindMismatch));
}

// The kind asked for must be SFTP or FTP and match the client held; anything else fails the tool
// call.
std::shared_ptr<const ClientTransfer> AgentRemoteClientPool::Lease::transfer(std::int8_t kind) const {
    if (kind == kClientSftp) {
        if (const auto* c = std::get_if<CachedClient::Sftp>(&client_.client)) return c->client;
    } else if (kind == kClientFtp) {
        if (const auto* c = std::get_if<CachedClient::Ftp>(&client_.client)) return c->client;
    }
    fail(std::string(kKindMismatch));
}

// ---- the pool

AgentRemoteClientPool::AgentRemoteClientPool(std::shared_ptr<DeviceService> devices,
                                             std::shared_ptr<ConfigFtpService> ftp_configs,
                                             std::shared_ptr<ConfigSshService> ssh_configs,
                                             std::shared_ptr<ConfigTelnetService> telnet_configs,
                                             std::shared_ptr<ClientSessionFactory> factory, Limits limits)
    : devices_(std::move(devices)),
      ftp_configs_(std::move(ftp_configs)),
      ssh_configs_(std::move(ssh_configs)),
      telnet_configs_(std::move(telnet_configs)),
      factory_(std::move(factory)),
      limits_(limits),
      state_(std::make_shared<State>(limits_)) {}

namespace {

// A lease on the cached client under `key`, or none.
template <class Make>
std::optional<AgentRemoteClientPool::Lease> hit(Inner& inner, const std::string& key, Make make) {
    std::lock_guard g(inner.mutex);
    // Checked under the mutex, so a lease is never handed out on a request whose clients release
    // has already taken.
    if (inner.released) return std::nullopt;
    auto it = inner.clients.find(key);
    if (it == inner.clients.end()) return std::nullopt;
    // Counted before the lock is dropped; otherwise evict could close the client between the
    // lookup and the lease.
    it->second.leases->fetch_add(1);
    return make(it->second);
}

}  // namespace

AgentRemoteClientPool::Task<AgentRemoteClientPool::Lease> AgentRemoteClientPool::get_or_open(std::string request_key,
                                                                                              std::string device_id,
                                                                                              std::int8_t kind) const {
    // The key combines kind and device, so opens of different clients for one request do not wait
    // for each other.
    const std::string key = cache_key(kind, device_id);
    auto state = state_;
    // Wraps a count that already includes the new lease and does not raise it itself: each caller
    // must have added one or started the count at 1.
    auto lease_of = [&](const Entry& e) {
        auto hold = std::shared_ptr<Lease::Hold>(new Lease::Hold{state, request_key, e.leases, e.client});
        return Lease(e.client, std::move(hold));
    };
    // The usual case, a client already cached, ends here without waiting for an open in progress.
    if (auto inner = state->requests.get(request_key)) {
        if (auto lease = hit(**inner, key, lease_of)) co_return std::move(*lease);
    }
    // A request that has ended keeps nothing: its client lives as long as the lease.
    if (state->recently_released(request_key)) {
        auto client = co_await open_client(device_id, kind);
        auto hold = std::shared_ptr<Lease::Hold>(new Lease::Hold{state, request_key, nullptr, client});
        co_return Lease(std::move(client), std::move(hold));
    }
    auto inner = state->requests.get_or_insert(request_key, [] { return std::make_shared<Inner>(); });
    std::shared_ptr<AsyncMutex> opening;
    {
        std::lock_guard g(inner->mutex);
        // The AsyncMutex is created on first use and copied out, so it can be awaited after
        // inner->mutex is released.
        auto& slot = inner->opening[key];
        if (!slot) slot = std::make_shared<AsyncMutex>();
        opening = slot;
    }
    auto guard = co_await opening->lock();
    // Looked up again because the caller that held `opening` before may have cached the client
    // meanwhile. Without this, two calls for one device would open two connections.
    if (auto lease = hit(*inner, key, lease_of)) co_return std::move(*lease);
    auto client = co_await open_client(device_id, kind);

    std::optional<Lease> out;
    std::optional<CachedClient> lost;
    {
        std::lock_guard g(inner->mutex);
        // Both tests are needed. The flag covers an Inner that release has emptied; the remembered
        // key covers a release that has not reached the flag yet, and an Inner created just after
        // release removed the old one, whose flag would never be set.
        if (inner->released || state->recently_released(request_key)) {
            auto hold = std::shared_ptr<Lease::Hold>(new Lease::Hold{state, request_key, nullptr, client});
            out.emplace(Lease(client, std::move(hold)));
        } else if (auto it = inner->clients.find(key); it != inner->clients.end()) {
            it->second.leases->fetch_add(1);
            out.emplace(lease_of(it->second));
            // The cached client is the one lent out; the one just opened is surplus and is closed
            // after the locks.
            lost = std::move(client);
        } else {
            // Starts at 1 for this caller's own lease, so evict cannot take the new client as
            // idle.
            Entry e{client, std::make_shared<std::atomic<int>>(1)};
            out.emplace(lease_of(e));
            inner->clients.emplace(key, std::move(e));
        }
    }
    // Callers waiting for this key may go on now; they find the client cached and need not wait
    // for the eviction.
    guard.unlock();
    if (lost) spawn(std::move(*lost));
    evict_overflow(request_key, kind);
    co_return std::move(*out);
}

AgentRemoteClientPool::Task<AgentRemoteClientPool::Lease> AgentRemoteClientPool::get_or_open_sftp(
    std::string request_key, std::string device_id) const {
    auto lease = co_await get_or_open(std::move(request_key), std::move(device_id), kClientSftp);
    // The accessors would also fail on a wrong kind, but here the caller learns it before using
    // the lease.
    if (lease.kind() != kClientSftp) fail(std::string(kKindMismatch));
    co_return lease;
}

void AgentRemoteClientPool::evict_overflow(const std::string& request_key, std::int8_t kind) const {
    state_->evict(request_key, kind);
}

void AgentRemoteClientPool::release(const std::string& request_key) const {
    // Remembered first: an open finishing from here on does not cache.
    state_->released.add(request_key);

    // Taking the Inner out of the map makes a second release of the same request find nothing to
    // close.
    auto inner = state_->requests.remove(request_key);
    if (!inner) return;
    std::vector<CachedClient> out;
    {
        std::lock_guard g((*inner)->mutex);
        (*inner)->released = true;
        // Leases are not consulted: ending the request closes clients that are still lent out too,
        // while their Lease objects keep sharing the client.
        for (auto& [key, e] : (*inner)->clients) out.push_back(std::move(e.client));
        (*inner)->clients.clear();
    }
    for (auto& c : out) spawn(std::move(c));
}

void AgentRemoteClientPool::spawn_close(CachedClient client) const { spawn(std::move(client)); }

std::size_t AgentRemoteClientPool::cached_count(const std::string& request_key) const {
    auto inner = state_->requests.get(request_key);
    if (!inner) return 0;
    std::lock_guard g((*inner)->mutex);
    return (*inner)->clients.size();
}

AgentRemoteClientPool::Task<void> AgentRemoteClientPool::on_exit() {
    std::vector<std::string> keys;
    // Only the keys are gathered here; the entries are removed one by one below, and a request
    // released in between is skipped.
    state_->requests.for_each([&](const std::string& k, const std::shared_ptr<Inner>&) { keys.push_back(k); });
    std::vector<CachedClient> all;
    for (const auto& k : keys) {
        auto inner = state_->requests.remove(k);
        if (!inner) continue;
        std::lock_guard g((*inner)->mutex);
        (*inner)->released = true;
        for (auto& [key, e] : (*inner)->clients) all.push_back(std::move(e.client));
        (*inner)->clients.clear();
    }
    if (all.empty()) co_return;
    // Shared with the closing coroutines, because one that runs past the deadline still lowers the
    // count after on_exit has returned.
    struct Left {
        std::atomic<std::size_t> count;
        Notify done;
    };
    auto left = std::make_shared<Left>();
    // Set before the first close starts; raised one at a time, it could reach 0 while closes were
    // still to come.
    left->count = all.size();
    for (auto& c : all) {
        // The client and the counter are parameters, not captures: a coroutine's parameters are
        // kept in its frame, while captures belong to the lambda object, which ends with this loop
        // pass.
        auto close = [](CachedClient client, std::shared_ptr<Left> left) -> asio::awaitable<void> {
            co_await close_cached(std::move(client));
            // fetch_sub returns the value before the subtraction, so 1 means this was the last
            // close.
            if (left->count.fetch_sub(1) == 1) left->done.notify_all();
        };
        asio::co_spawn(runtime::io(), close(std::move(c), left), asio::detached);
    }
    // Closes still running at the deadline are left to themselves.
    const auto deadline = Clock::now() + limits_.exit_wait;
    for (;;) {
        // Subscribed before the count is read, so a notification that arrives between the reading
        // and the wait is not lost.
        auto waiter = left->done.subscribe();
        if (left->count.load() == 0) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        if (!co_await waiter.wait_for(deadline - now)) break;
    }
}

// ---- opening

AgentRemoteClientPool::Task<CachedClient> AgentRemoteClientPool::open_client(std::string device_id,
                                                                             std::int8_t kind) const {
    // Each step's exception is reduced to its text here and rethrown by fail as an AiToolError, so
    // callers see one error type whatever the protocol.
    std::optional<std::string> failure;
    if (kind == kClientTelnet) {
        std::optional<TelnetTarget> target;
        try {
            target = co_await resolve_telnet_shell_context(device_id, *devices_, *telnet_configs_);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(std::move(*failure));
        auto shell = std::make_shared<ClientTelnetShell>(id_factory::uuid());
        try {
            co_await shell->open(*target, limits_.telnet_gate_wait);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(std::move(*failure));
        co_return CachedClient{CachedClient::Telnet{std::move(shell)}, Clock::now()};
    }
    if (kind == kClientFtp) {
        if (device_id.empty()) fail("device_id is empty");
        // The id "000000" stands for the local device, which has no remote side to open.
        if (device_id == "000000") fail("cannot run remote FTP against the local device");
        std::optional<DeviceService::Row> device;
        try {
            auto found = co_await devices_->find_by_id(device_id);
            if (found) device = std::move(*found);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(std::move(*failure));
        if (!device) fail(fmt::format("device not found: {}", device_id));
        // The device is looked up first, so an unknown device and a device without FTP settings
        // give different errors.
        auto config = ftp_configs_->get_by_device_id(device_id);
        if (!config) fail(fmt::format("ftp open config_ftp not found for device_id={}", device_id));
        auto context = std::make_shared<FtpContext>(FtpContext{Shared(*config), WindowSize{}, *device});
        auto client = std::make_shared<ClientTransferFtp>();
        // open_ftp takes an event callback, but an agent's call has no view to update, so each
        // event is dropped.
        SftpEventCallback drop = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
            [](RespEventSftp) -> asio::awaitable<void> { co_return; });
        try {
            co_await client->open_ftp(context, drop);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (failure) fail(std::move(*failure));
        co_return CachedClient{CachedClient::Ftp{std::move(client)}, Clock::now()};
    }

    // Every other kind goes the SSH way: its checks come before the kind's.
    std::shared_ptr<SshContext> context;
    try {
        context = co_await resolve_ssh_shell_context(device_id, devices_, ssh_configs_);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) fail(std::move(*failure));
    if (kind == kClientSshShell) {
        auto shell = std::make_shared<ClientSshShell>(factory_);
        try {
            // Always on the device's shared connection, which later commands ride.
            co_await shell->open(id_factory::uuid(), context, 1);
        } catch (const std::exception& e) {
            failure = open_failure_text(e);
        }
        if (failure) fail(std::move(*failure));
        co_return CachedClient{CachedClient::SshShell{std::move(shell)}, Clock::now()};
    }
    if (kind != kClientSftp) fail(fmt::format("unknown agent remote client kind={}", static_cast<int>(kind)));
    struct Steps {
        std::mutex mutex;
        std::vector<OpenSshStep> list;
    };
    // The callback captures this pointer by value, so the list outlives the coroutine if the
    // client keeps the callback after opening.
    auto steps = std::make_shared<Steps>();
    SftpEventCallback events = std::make_shared<const std::function<asio::awaitable<void>(RespEventSftp)>>(
        [steps](RespEventSftp ev) -> asio::awaitable<void> {
            // Only the opening steps are kept, for the error text below; other events are ignored.
            if (auto* s = std::get_if<RespEventSftp::OpenStep>(&ev.kind)) {
                std::lock_guard g(steps->mutex);
                steps->list.push_back(std::move(s->step.step));
            }
            co_return;
        });
    // Headless: a prompt fails the open at once instead of waiting for a person.
    auto client = std::make_shared<ClientTransferSftp>(id_factory::uuid(), factory_, 1);
    try {
        co_await client->open(context, events);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // Copied under the lock, since the callback may still be adding steps; the text is then
        // built from the copy.
        std::vector<OpenSshStep> seen;
        {
            std::lock_guard g(steps->mutex);
            seen = steps->list;
        }
        fail(describe_ssh_open_failure(build_ssh_open_failure(device_id, *failure, seen)));
    }
    co_return CachedClient{CachedClient::Sftp{std::move(client)}, Clock::now()};
}

// ---- closing

AgentRemoteClientPool::Task<void> AgentRemoteClientPool::close_cached(CachedClient client) {
    // An empty client pointer, as in a default CachedClient, means there is nothing to close. A
    // failed SSH, SFTP or FTP close is logged rather than thrown, so the coroutine still ends
    // normally and on_exit's count goes down.
    if (auto* c = std::get_if<CachedClient::SshShell>(&client.client)) {
        if (!c->client) co_return;
        auto op = c->client->close();
        if (auto why = co_await failure_of(std::move(op))) spdlog::warn("[ssh] ssh shell close failed error={}", *why);
    } else if (auto* c = std::get_if<CachedClient::Sftp>(&client.client)) {
        if (!c->client) co_return;
        auto op = c->client->close();
        if (auto why = co_await failure_of(std::move(op))) spdlog::warn("[sftp] sftp close failed error={}", *why);
    } else if (auto* c = std::get_if<CachedClient::Ftp>(&client.client)) {
        if (!c->client) co_return;
        auto op = c->client->close();
        if (auto why = co_await failure_of(std::move(op))) spdlog::warn("[ftp] ftp close failed error={}", *why);
    } else if (auto* c = std::get_if<CachedClient::Telnet>(&client.client)) {
        if (!c->client) co_return;
        co_await c->client->close();
    }
}

VELMORA_COMPONENT(AgentRemoteClientPool, 200, [](AppRegistry& app) {
    auto devices = app.require<DeviceService>();
    auto ftp = app.require<ConfigFtpService>();
    auto ssh = app.require<ConfigSshService>();
    auto telnet = app.require<ConfigTelnetService>();
    auto factory = app.require<ClientSessionFactory>();
    // No Limits are passed, so the constructor's default ones apply.
    return std::make_shared<AgentRemoteClientPool>(std::move(devices), std::move(ftp), std::move(ssh),
                                                   std::move(telnet), std::move(factory));
});

}  // namespace velmora
