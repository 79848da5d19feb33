// Who holds a caller's socket while a sandbox is alive, asked off the accept
// path: threads of their own answer the questions in batches, so that no
// question waits on another's walk and none holds up an accept or another
// connection.
#pragma once

#include <cstdint>
#include <functional>

#include "sandbox/sandbox_namespaces.hpp"

namespace velmora::http::caller_judge {

// Asks about the socket of inode `socket`, connected to the listener's `port`;
// `answer` runs on a judging thread. A batch is looked up first among the
// remembered holders outside (the owner's clients, whose tables no sandbox
// can grow), on a thread of its own; what is not found there goes on to a
// second thread, which walks the machine's processes once for the whole batch.
void ask(unsigned long socket, std::uint16_t port, std::function<void(sandbox_namespaces::Caller)> answer);

}  // namespace velmora::http::caller_judge
