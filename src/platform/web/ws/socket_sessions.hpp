// The per-socket registries of a terminal handle: one lock per session (it
// orders open, close and write of that session) and one client per session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/sync.hpp"
#include "core/error.hpp"
#include "platform/web/ws/ws_socket.hpp"

namespace velmora {

// One session of one socket as a single text, for the registries kept outside
// a handle's own maps (open cancels in the session factory, recordings):
// socket ids are base64url, so no two sockets' sessions meet in one key.
inline std::string socket_session_key(std::string_view socket, std::string_view session) {
    std::string key;
    key.reserve(socket.size() + 1 + session.size());
    key.append(socket).append(1, '/').append(session);
    return key;
}

// `Lock` orders one session's operations: a lock, or a queue they join.
template <class Client, class Lock = AsyncMutex>
class SocketSessions {
public:
    using ClientPtr = std::shared_ptr<Client>;
    using LockPtr = std::shared_ptr<Lock>;
    // Who a stored client is: a token the registry hands out once, never
    // again, so that a client freed and one made later in its place are
    // never taken for each other. 0 stands for no client stored.
    using Generation = std::uint64_t;
    struct Stored {
        ClientPtr replaced;  // the session's client before, maybe none
        Generation generation = 0;
    };

    // The session's lock, made on first use.
    LockPtr lock_for(const std::string& socket, const std::string& session) {
        std::lock_guard g(mutex_);
        auto& slot = locks_[socket][session];
        if (!slot) slot = std::make_shared<Lock>();
        return slot;
    }
    LockPtr find_lock(const std::string& socket, const std::string& session) const {
        std::lock_guard g(mutex_);
        auto s = locks_.find(socket);
        if (s == locks_.end()) return nullptr;
        auto it = s->second.find(session);
        return it == s->second.end() ? nullptr : it->second;
    }
    ClientPtr find_client(const std::string& socket, const std::string& session) const {
        std::lock_guard g(mutex_);
        auto s = clients_.find(socket);
        if (s == clients_.end()) return nullptr;
        auto it = s->second.find(session);
        return it == s->second.end() ? nullptr : it->second.client;
    }
    // The generation of the session's client, 0 when there is none.
    Generation generation_of(const std::string& socket, const std::string& session) const {
        std::lock_guard g(mutex_);
        auto s = clients_.find(socket);
        if (s == clients_.end()) return 0;
        auto it = s->second.find(session);
        return it == s->second.end() ? 0 : it->second.generation;
    }
    // A session's client, with the session's lock held until this is dropped.
    struct Locked {
        LockPtr mutex;  // outlives the guard below
        AsyncMutex::Guard guard;
        ClientPtr client;
    };
    // Waits for the session's lock, then finds its client; nothing when
    // either is gone (closed, or never opened).
    boost::asio::awaitable<std::optional<Locked>> find_locked(const std::string& socket, const std::string& session) {
        auto mutex = find_lock(socket, session);
        if (!mutex) co_return std::nullopt;
        auto guard = co_await mutex->lock();
        auto client = find_client(socket, session);
        if (!client) co_return std::nullopt;
        std::optional<Locked> out(Locked{std::move(mutex), std::move(guard), std::move(client)});
        co_return out;
    }
    // As `find_locked`; throws `not_found` followed by the session id when
    // there is nothing.
    boost::asio::awaitable<Locked> lock_client(const std::string& socket, const std::string& session,
                                               std::string_view not_found) {
        auto found = co_await find_locked(socket, session);
        if (!found) throw Error(std::string(not_found) + session);
        co_return std::move(*found);
    }
    // Stores the client; gives back the one it replaced.
    ClientPtr put_client(const std::string& socket, const std::string& session, ClientPtr client) {
        return store(socket, session, std::move(client)).replaced;
    }
    // Stores the client under a generation of its own.
    Stored store(const std::string& socket, const std::string& session, ClientPtr client) {
        std::lock_guard g(mutex_);
        return store_locked(socket, session, std::move(client));
    }
    // Removes the session's client; with `drop_lock` its lock too. A socket
    // left with nothing leaves the registry. Other sessions' locks stay: an
    // open still on its way to `put_client` holds one.
    ClientPtr remove_client(const std::string& socket, const std::string& session, bool drop_lock) {
        std::lock_guard g(mutex_);
        ClientPtr out = erase_client_locked(socket, session);
        if (drop_lock) {
            if (auto l = locks_.find(socket); l != locks_.end()) {
                l->second.erase(session);
                if (l->second.empty()) locks_.erase(l);
            }
        }
        return out;
    }
    // Removes the session's client as `remove_client` does, with `on_lock`
    // run on the session's lock (when there is one) in the same step.
    template <class OnLock>
    ClientPtr take_client(const std::string& socket, const std::string& session, OnLock&& on_lock) {
        std::lock_guard g(mutex_);
        if (auto l = locks_.find(socket); l != locks_.end()) {
            if (auto it = l->second.find(session); it != l->second.end()) on_lock(*it->second);
        }
        return erase_client_locked(socket, session);
    }
    // Whether what an open's client says may reach the page on its session:
    // anything before the client is stored (`stored` 0), then only while it
    // is the session's client, as its generation tells. One that a second
    // open replaced or a close took says nothing more there: the session is
    // another's, or the close answers for it. A socket that is gone hears
    // nothing anyway, and the last events of its clients still finish what
    // they record.
    bool may_speak(const WsSocket& socket, const std::string& session, Generation stored) const {
        return !stored || !socket.connected() || generation_of(socket.id(), session) == stored;
    }
    // Drops the session's lock when `idle(lock)` says so, decided under the
    // registry's own mutex, so that no `lock_for` hands it out meanwhile.
    template <class Idle>
    bool drop_lock_if(const std::string& socket, const std::string& session, Idle&& idle) {
        std::lock_guard g(mutex_);
        auto l = locks_.find(socket);
        if (l == locks_.end()) return false;
        auto it = l->second.find(session);
        if (it == l->second.end() || !idle(*it->second)) return false;
        l->second.erase(it);
        if (l->second.empty()) locks_.erase(l);
        return true;
    }
    // Runs `fn(lock, client)` on the session's lock (null when none) and
    // client slot under the registry's mutex: nothing is put or taken meanwhile.
    template <class Fn>
    auto with_session(const std::string& socket, const std::string& session, Fn&& fn) {
        std::lock_guard g(mutex_);
        Lock* lock = nullptr;
        if (auto s = locks_.find(socket); s != locks_.end()) {
            if (auto it = s->second.find(session); it != s->second.end()) lock = it->second.get();
        }
        ClientPtr none;
        auto s = clients_.find(socket);
        if (s == clients_.end()) return fn(lock, none);
        auto it = s->second.find(session);
        return fn(lock, it == s->second.end() ? none : it->second.client);
    }
    // Stores the client when `allowed()`, decided under the registry's mutex;
    // gives back what `store` gives, or nothing when it was not stored.
    template <class Allowed>
    std::optional<Stored> put_client_if(const std::string& socket, const std::string& session, ClientPtr client,
                                        Allowed&& allowed) {
        std::lock_guard g(mutex_);
        if (!allowed()) return std::nullopt;
        return store_locked(socket, session, std::move(client));
    }
    // Everything of a socket that had clients, for its disconnect.
    std::optional<std::vector<ClientPtr>> take_socket(const std::string& socket) {
        return take_socket(socket, [](Lock&) {});
    }
    // As above; `on_lock` sees each of the socket's locks as it leaves, under
    // the registry's mutex.
    template <class OnLock>
    std::optional<std::vector<ClientPtr>> take_socket(const std::string& socket, OnLock&& on_lock) {
        auto taken = take_socket_sessions(socket, std::forward<OnLock>(on_lock));
        if (!taken) return std::nullopt;
        std::vector<ClientPtr> out;
        for (auto& [id, c] : *taken) out.push_back(std::move(c));
        return out;
    }
    // As `take_socket`, each client with its session.
    template <class OnLock>
    std::optional<std::vector<std::pair<std::string, ClientPtr>>> take_socket_sessions(const std::string& socket,
                                                                                      OnLock&& on_lock) {
        std::lock_guard g(mutex_);
        if (auto l = locks_.find(socket); l != locks_.end()) {
            for (auto& [id, lock] : l->second) on_lock(*lock);
            locks_.erase(l);
        }
        auto s = clients_.find(socket);
        if (s == clients_.end()) return std::nullopt;
        std::vector<std::pair<std::string, ClientPtr>> out;
        for (auto& [id, slot] : s->second) out.emplace_back(id, std::move(slot.client));
        clients_.erase(s);
        return out;
    }
    bool has_socket(const std::string& socket) const {
        std::lock_guard g(mutex_);
        return clients_.count(socket) || locks_.count(socket);
    }

private:
    struct Slot {
        ClientPtr client;
        Generation generation = 0;
    };
    Stored store_locked(const std::string& socket, const std::string& session, ClientPtr client) {
        auto& slot = clients_[socket][session];
        Stored out{std::move(slot.client), next_generation_++};
        slot = Slot{std::move(client), out.generation};
        return out;
    }
    ClientPtr erase_client_locked(const std::string& socket, const std::string& session) {
        ClientPtr out;
        if (auto s = clients_.find(socket); s != clients_.end()) {
            if (auto it = s->second.find(session); it != s->second.end()) {
                out = std::move(it->second.client);
                s->second.erase(it);
            }
            if (s->second.empty()) clients_.erase(s);
        }
        return out;
    }

    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::unordered_map<std::string, LockPtr>> locks_;
    std::unordered_map<std::string, std::unordered_map<std::string, Slot>> clients_;
    Generation next_generation_ = 1;
};

}  // namespace velmora
