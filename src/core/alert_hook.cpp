#include "core/alert_hook.hpp"

#include <atomic>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/error.hpp"

namespace velmora::alert_hook {
namespace {

// Set once and kept for the life of the process, so readers need no lock.
std::atomic<const Enqueue*> g_hook{nullptr};

}  // namespace

void register_alert_enqueue(Enqueue hook) {
    auto owned = std::make_unique<const Enqueue>(std::move(hook));
    const Enqueue* expected = nullptr;
    if (!g_hook.compare_exchange_strong(expected, owned.get())) fatal("alert enqueue hook already registered");
    owned.release();
}

void enqueue_alert(std::string_view alert_id) {
    if (const Enqueue* hook = g_hook.load(std::memory_order_acquire)) {
        (*hook)(std::string(alert_id));
        return;
    }
    fmt::print(stderr, "[alert] enqueue hook missing, alert_id={}\n", alert_id);
}

}  // namespace velmora::alert_hook
