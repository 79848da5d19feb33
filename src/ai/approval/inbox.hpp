// The inside of a question's inbox. Include only from .cpp files.
#pragma once

#include <deque>

#include "ai/approval/pending.hpp"
#include "base/sync.hpp"

namespace velmora {

class ToolConflictInbox {
public:
    // A waiter subscribes before it looks into the queue; a pusher wakes only
    // after it has appended and unlocked, so no answer is missed.
    Notify notify;
    AsyncMutex mutex;
    std::deque<ToolConflictAnswerEntry> queue;  // under `mutex`
};

}  // namespace velmora
