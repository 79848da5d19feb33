/*
 * Keeps two separate records under one mutex: arrived compares whole sets of keys, while raise and
 * clear track one cause per key. Neither record affects the other.
 */
#include "core/standing_notices.hpp"

namespace velmora {

std::vector<std::string> StandingNotices::arrived(const std::set<std::string>& now) {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    for (const auto& key : now) {
        if (!standing_.contains(key)) out.push_back(key);
    }
    standing_ = now;
    return out;
}

bool StandingNotices::raise(const std::string& key, const std::string& cause) {
    std::lock_guard lock(mu_);
    // Inserts only when the key is absent; otherwise the old cause stays for the comparison below.
    auto [it, fresh] = causes_.try_emplace(key, cause);
    if (fresh) return true;
    if (it->second == cause) return false;
    it->second = cause;
    return true;
}

void StandingNotices::clear(const std::string& key) {
    std::lock_guard lock(mu_);
    causes_.erase(key);
}

}  // namespace velmora
