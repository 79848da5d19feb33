// The map behind both anchor pools: key -> one shared client with its
// creation and last-use instants. Each operation locks the map only for
// itself; no lock is held across an open or a close.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

template <class Client>
class AnchorMap {
public:
    using Clock = std::chrono::steady_clock;

    struct Entry {
        std::shared_ptr<Client> client;
        Clock::time_point created_at;
        Clock::time_point last_used;
    };

    // The client under `key` with its last use set to now, or none.
    std::shared_ptr<Client> hit(const std::string& key) {
        std::lock_guard g(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        it->second.last_used = Clock::now();
        return it->second.client;
    }
    bool touch(const std::string& key) { return hit(key) != nullptr; }

    // Stores `client` unless the key is taken; the client stored under the
    // key afterwards, and whether it is the new one, with the size.
    struct Inserted {
        std::shared_ptr<Client> client;
        bool inserted = false;
        std::size_t size = 0;
    };
    Inserted insert_if_absent(const std::string& key, std::shared_ptr<Client> client) {
        std::lock_guard g(mutex_);
        auto now = Clock::now();
        auto [it, inserted] = entries_.try_emplace(key, Entry{client, now, now});
        return {it->second.client, inserted, entries_.size()};
    }

    // Takes the entry out (only if it holds `expected`, when given); the
    // remover alone closes it. The size left.
    std::pair<std::shared_ptr<Client>, std::size_t> remove(const std::string& key,
                                                           const std::shared_ptr<Client>& expected = nullptr) {
        std::lock_guard g(mutex_);
        auto it = entries_.find(key);
        if (it == entries_.end() || (expected && it->second.client != expected)) return {nullptr, entries_.size()};
        auto client = std::move(it->second.client);
        entries_.erase(it);
        return {std::move(client), entries_.size()};
    }

    std::size_t size() const {
        std::lock_guard g(mutex_);
        return entries_.size();
    }
    bool empty() const { return size() == 0; }

    std::vector<std::string> keys() const {
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        out.reserve(entries_.size());
        for (auto& [k, e] : entries_) out.push_back(k);
        return out;
    }
    // Keys whose client satisfies `pred`.
    template <class Pred>
    std::vector<std::string> keys_where(Pred pred) const {
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        for (auto& [k, e] : entries_) {
            if (pred(k, *e.client)) out.push_back(k);
        }
        return out;
    }

    // The keys beyond `limit`: least recently used first, older first among
    // equals.
    std::vector<std::string> overflow(std::size_t limit) const {
        struct Row {
            std::string key;
            Clock::time_point last_used, created_at;
        };
        std::vector<Row> rows;
        {
            std::lock_guard g(mutex_);
            if (entries_.size() <= limit) return {};
            rows.reserve(entries_.size());
            for (auto& [k, e] : entries_) rows.push_back({k, e.last_used, e.created_at});
        }
        std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
            if (a.last_used != b.last_used) return a.last_used < b.last_used;
            return a.created_at < b.created_at;
        });
        std::vector<std::string> out;
        for (std::size_t i = 0; i + limit < rows.size(); ++i) out.push_back(rows[i].key);
        return out;
    }

    // Keys not used for at least `idle`.
    std::vector<std::string> expired(Clock::duration idle) const {
        auto now = Clock::now();
        std::lock_guard g(mutex_);
        std::vector<std::string> out;
        for (auto& [k, e] : entries_) {
            if (now - e.last_used >= idle) out.push_back(k);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace velmora
