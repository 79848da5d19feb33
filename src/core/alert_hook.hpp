// Hands fired alerts to the assistant's alert diagnosis.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace velmora::alert_hook {

// The callable queues the diagnosis and returns at once.
using Enqueue = std::function<void(const std::string& alert_id)>;

// Sets the hook; a second registration is fatal.
void register_alert_enqueue(Enqueue hook);

// Passes the id to the hook, or reports on standard error that none is set.
void enqueue_alert(std::string_view alert_id);

}  // namespace velmora::alert_hook
