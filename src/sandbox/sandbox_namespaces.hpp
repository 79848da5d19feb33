// The user namespaces of the sandboxes this process started, so that the
// listener can tell a caller inside one of them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>

namespace velmora::sandbox_namespaces {

// Records the user namespace process `pid` is in, with `proc` (taken over,
// -1 for none): a descriptor of the /proc of its PID namespace, held with it. The namespace's number, or 0 with errno set
// when it cannot be read. Each recorded namespace is kept until `remove`.
ino_t add(pid_t pid, int proc = -1);
void remove(ino_t ns);
// Whether any is recorded: without one no caller can be inside.
bool any();
// What the listener learnt of the process holding a caller's socket while any
// namespace is recorded. Only `outside` is served in full.
enum class Caller {
    outside,        // held by a process outside them all, the number its own alone
    inside,         // held by a process inside one
    shared_number,  // another live socket carries the same inode number
    unreadable,     // held by no process whose descriptors could be read; some outside could not be
    unheld,         // held by no process: in flight between processes, in a thread's own table, or closed
    past_bound,     // not found before the look at the sandboxes' tables reached its bound
};
// The words a refusal's log line gives the caller, after "from".
const char* caller_text(Caller caller);

// Whether the inode number of `socket` is carried by another live socket
// connected to the listener too.
using SharedNumbers = std::function<bool(unsigned long socket)>;
// Called as each socket's answer is known: its place among them and the answer.
using Answered = std::function<void(std::size_t index, Caller caller)>;

// The callers of several sockets (inodes), judged together: each answer in
// `out` that is still empty is filled where the step finds it, and given to
// `answered` at once. The first step looks in the remembered holders' tables
// alone, which a sandbox cannot grow; the second answers the rest: the
// machine's processes outside every sandbox (the last numbers given, then
// those alive outside at the last listing of /proc, then the rest it lists
// now, the last started first; one link read for each process inside), then,
// for the sockets none holds, the sandboxes' own tables up to a bound, for
// the log's words.
void judge_remembered(std::span<const unsigned long> sockets, std::span<std::optional<Caller>> out,
                      const SharedNumbers& shared, const Answered& answered);
void judge_rest(std::span<const unsigned long> sockets, std::span<std::optional<Caller>> out,
                const SharedNumbers& shared, const Answered& answered);
// The connection over the socket of inode `socket`, judged `outside`, has
// ended: its holder's next socket may take its number.
void connection_ended(unsigned long socket);

}  // namespace velmora::sandbox_namespaces
