// Who holds a caller's socket while a sandbox is alive, asked off the accept
// path: threads of their own answer the questions in batches, so that no
// question waits on another's walk and none holds up an accept or another
// connection.
#pragma once

#include <functional>

#include "sandbox/sandbox_namespaces.hpp"

namespace velmora::http::caller_judge {

// Asks about the socket of inode `socket`, connected to the listener; `answer` runs on a judging thread. A batch is looked up first among the
// remembered holders outside (the owner's clients, whose tables no sandbox
// can grow), on a thread of its own; what is not found there goes on to a
// second thread, which walks the machine's processes once for the whole batch.
void ask(unsigned long socket, std::function<void(sandbox_namespaces::Caller)> answer);

// The listener's live connections by their peer sockets' inodes, from the
// kernel's socket diagnostics at each accept: a number that two of them carry
// is not a caller's alone. Each accepted connection whose peer's socket was
// found is `connected` until its end, with or without a sandbox.
void connected(unsigned long socket);
void disconnected(unsigned long socket);

}  // namespace velmora::http::caller_judge
