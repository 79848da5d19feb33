#include "core/cancel_session.hpp"

#include <algorithm>

namespace velmora {

Error cancelled() { return Error::carrying("cancelled", Cancelled{}); }

bool is_cancelled(const std::exception& e) {
    const auto* err = dynamic_cast<const Error*>(&e);
    return err && err->find<Cancelled>() != nullptr;
}

void CancelSession::cancel() {
    std::vector<Waiter> wake;
    {
        std::lock_guard lock(mutex_);
        // The flag is set before anyone is woken, so a woken waiter sees it.
        flag_.store(true);
        wake = waiters_;
    }
    for (auto& w : wake) w.wake();
}

std::uint64_t CancelSession::add_waiter(std::function<void()> wake) const {
    std::lock_guard lock(mutex_);
    if (flag_.load()) return 0;
    std::uint64_t id = next_id_++;
    waiters_.push_back({id, std::move(wake)});
    return id;
}

void CancelSession::remove_waiter(std::uint64_t id) const noexcept {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [id](const Waiter& w) { return w.id == id; });
}

}  // namespace velmora
