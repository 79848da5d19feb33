// The user namespaces of the sandboxes this process started, so that the
// listener can tell a caller inside one of them.
#pragma once

#include <sys/types.h>

#include <optional>

namespace velmora::sandbox_namespaces {

// Records the user namespace process `pid` is in, with `proc` (taken over,
// -1 for none): a descriptor of the /proc of its PID namespace, which lists
// the sandbox's processes alone. The namespace's number, or 0 with errno set
// when it cannot be read. Each recorded namespace is kept until `remove`.
ino_t add(pid_t pid, int proc = -1);
void remove(ino_t ns);
// Whether any is recorded: without one no caller can be inside.
bool any();
// A process inside a recorded namespace (or one made below it) whose
// descriptors hold the socket of inode `socket`: its pid, else nothing.
std::optional<pid_t> socket_holder_inside(unsigned long socket);
// Whether the caller holding the socket of inode `socket` is to be taken as
// a sandbox's, while any is recorded: held inside one, or held by no process
// outside them all (a socket in flight between processes, in a thread's own
// table, registered with the kernel and closed, or of unknown inode).
// The process outside found holding it is remembered, and looked at first
// for the next connections.
bool caller_inside(unsigned long socket);
// The connection over the socket of inode `socket`, judged by
// `caller_inside`, has ended: its holder's next socket may take its number.
void connection_ended(unsigned long socket);

}  // namespace velmora::sandbox_namespaces
