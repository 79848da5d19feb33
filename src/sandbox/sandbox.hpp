// The assistant's sandbox, the one way into it for every process the
// assistant starts: a caller asks for a kind of sandbox (assistant_sandbox)
// and starts its command in it (SandboxEntry::start_command).
//
// The confined start of a command: new user, mount, PID, network and IPC
// namespaces, its own /dev and /proc, the system read-only, chosen folders
// covered by an empty tmpfs. The read-only form makes the home read-only
// too, gives private empty temporary folders, brings no network up and sets
// no new privileges; the hiding form keeps the home and
// the temporary folders writable and reaches the network through a stack of
// its own, the tool bridge served inside.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sandbox/sandbox_network.hpp"

namespace velmora {

class HeldDir;

// A step of the sandbox's set-up failed (its text names the step and the
// system's reason); nothing ran.
class SandboxUnavailable : public Error {
public:
    using Error::Error;
    // Where the namespaces themselves were refused: the clone's errno.
    SandboxUnavailable(const std::string& text, int clone_errno) : Error(text), clone_errno(clone_errno) {}
    int clone_errno = 0;
};

// A folder the program holds by descriptor, hidden by what it is: the sandbox
// covers the folder the descriptor names now, wherever it was moved.
struct HeldHidden {
    std::string what;  // "the data directory", named so in a failure's text
    std::shared_ptr<const HeldDir> dir;
};

struct SandboxSpec {
    // Absolute folders the command must not see, held as they are when the
    // sandbox is made (one missing or reached through a link fails it).
    std::vector<std::string> hidden;
    // Existing folders inside a hidden one that stay as they are: where a
    // script's runtime and its own files live.
    std::vector<std::string> shown;
    bool read_only = true;
    // Shown as `shown` is, but read-only: what the program itself runs or
    // trusts. A `shown` folder inside one stays writable.
    std::vector<std::string> shown_read_only;
    // Whether the command may open Unix-domain sockets (a server's sandbox).
    // Either way the system call filter (sandbox_filter.hpp) refuses io_uring
    // and other system call tables, which would step around it.
    bool unix_sockets = false;
    // Hidden by identity: the data directory and the program's temporary folder.
    std::vector<HeldHidden> held;
};

// The folders that start empty and writable in every read-only sandbox, gone with it.
const std::vector<std::string>& sandbox_private_dirs();

// The kinds of sandbox the assistant's processes run in.
enum class SandboxKind : std::uint8_t {
    // The read-only shell: every mount read-only, private temporary folders, no network.
    ReadOnlyShell,
    // Commands, scripts, terminals and installers: the data directory hidden,
    // no Unix-domain socket.
    Command,
    // A stdio MCP server, chosen by the user: as a command, but it keeps Unix
    // sockets for the database and container servers that need them.
    Server,
};

// A sandbox of `kind`: the data directory and the program's temporary folder
// hidden by identity, `shown` left visible. Throws SandboxUnavailable with
// `data_dir::moved`'s text once the data directory is no longer at its path,
// and naming the folder that cannot be held.
SandboxSpec assistant_sandbox(SandboxKind kind, std::vector<std::string> shown = {});

// Whether the assistant's commands run in their sandboxes, decided by a probe
// sandbox (hiding the data directory, showing nothing) before the first
// command. Only where the kernel refuses it do commands run as before,
// unhidden, and the log says so once; a probe that fails otherwise fails
// the command that asked (`failed`) and is made again for the next one.
struct SandboxState {
    bool refused = false;
    bool failed = false;  // not decided: the probe failed, not by the kernel's refusal
    std::string reason;   // the probe's failure, when refused or failed
};
SandboxState sandbox_state();

// Whether a probe's failure at `step` with `err` is the kernel refusing user
// namespaces (the table of steps in sandbox.cpp), with `limit_zero` when the kernel's
// user.max_user_namespaces is 0.
bool sandbox_refusal(int step, int err, bool limit_zero);

// How a sandbox is entered, prepared before its process starts: the process
// is made in new user, mount, PID, network and IPC namespaces, where it is
// the first process and later the command's
// init; then only system calls on this data are made. Its mounts are locked under a nested user and mount
// namespace, it holds no capabilities, and it is killed when the program ends.
class SandboxEntry {
public:
    // The set-up's steps; what counts as the kernel's refusal is the table
    // in sandbox.cpp, not this order.
    enum Step : int {
        kNone = 0, kNamespaces, kIdMaps, kReadOnly, kTmpfs, kShown, kProc, kLock, kNoNewPrivs, kCaps,
        kWorkDir, kExec, kReady, kFilter, kHidden, kPathLock, kOtherNames, kCover,
        kWritable, kDev, kMask, kNetwork, kResolver, kSession
    };
    // The devices of the sandbox's own /dev.
    static constexpr std::size_t kDeviceCount = 6;
    // Where a child stopped, reported through a pipe before exec; `which`
    // is the hidden or shown folder a kHidden or kShown failure met.
    struct Report {
        int step = kNone;
        int err = 0;
        int which = -1;
    };
    // A started child: its pid, pidfd and recorded user namespace; `failure`
    // when it stopped before exec (it is then still to be reaped).
    struct Started {
        pid_t pid = -1;
        int pidfd = -1;
        // The sandbox's own network (its pasta and its bridge listener), ended when released.
        std::shared_ptr<void> network;
        int status_fd = -1;  // the command's wait status, written by its init as it ends
        std::optional<Report> failure;
    };

    explicit SandboxEntry(const SandboxSpec& spec);
    ~SandboxEntry();
    SandboxEntry(const SandboxEntry&) = delete;
    SandboxEntry& operator=(const SandboxEntry&) = delete;

    // Starts `body` in a new process inside the namespaces; the body calls
    // `enter` with its report pipe, then execs or reports and exits. Throws
    // SandboxUnavailable naming the step that failed.
    Started start(const std::function<void(int report)>& body) const;
    // In the child: kNone once inside (in the folder the parent was in when
    // no working directory is set later), else the failed step with errno set
    // (and `which` the folder it met).
    Step enter(int report) const noexcept;
    int which() const noexcept { return which_; }
    // Starts a command under the init (`init_argv`, with `envp`), in
    // `work_dir` when given, its standard input `in` (/dev/null when -1), its
    // output and errors `out` and `err`; as `start` does.
    Started start_command(const std::vector<char*>& init_argv, const std::vector<char*>& envp, const char* work_dir,
                          int in, int out, int err) const;
    // The arguments of the init that runs `file` with `argv`.
    static std::vector<std::string> init_argv(const std::string& file, const std::vector<std::string>& argv);
    // In the child, once inside: executes the init (velmora-sandbox-init,
    // beside the program) with `init_argv`, which runs the command as the
    // namespace's second process. The init reaps every orphan, holds none of
    // the command's descriptors and ends with the command, with its exit code
    // (128 plus the signal's number after a signal, as a shell reports it).
    // The command, not being the first process, gets the signals the first
    // one would ignore: a Ctrl-C, a SIGTERM or SIGHUP sent to its group; the
    // SIGTERM, SIGHUP, SIGINT and SIGQUIT sent to the init reach every
    // process inside, whatever group or session it is in.
    // Returns only when the init could not be executed (errno set); a
    // command that cannot be executed is reported through `report`.
    // The command's own wait status reaches the parent through `Started::status_fd`.
    void exec_under_init(char* const init_argv[], char* const envp[], int report) const noexcept;
    // Whether the step is one of the set-up's, not the command's own start.
    static bool setup_step(int step) { return step != kNone && step != kExec && step != kWorkDir; }
    static const char* step_text(int step);
    // Why a child that stopped at `r` did not run, for the start's error.
    static std::string failure_text(const Report& r);
    // The same, naming the hidden or shown folder a failure met.
    std::string failure(const Report& r) const;
    // The reason a working directory that exists out here cannot be entered
    // inside: it lies in a covered folder. Nothing for any other failure.
    std::optional<std::string> hidden_work_dir(const std::string& dir) const;

private:
    // Covers every other name the sandbox's mounts give a hidden folder,
    // read from its own mount table; kNone, or the failed step with errno set.
    Step cover_other_names() const noexcept;
    // Covers whole every mount that may show a second view of a hidden folder
    // (a FUSE filesystem, an overlay with a layer holding one), read from `table`.
    Step cover_second_views(const char* table, const char* end) const noexcept;
    // Covers what `path` names (a folder, or a file bound there).
    bool cover_at(const char* path) const noexcept;
    // Makes each folder above `path`, but the root, a mount point of itself.
    bool lock_above(char* path) const noexcept;
    void note(const char* path) const noexcept;
    bool read_only_;
    std::string here_;
    struct Hidden {
        std::string what;
        std::string path;  // where its descriptor names it now
        dev_t dev;
        ino_t ino;
        std::shared_ptr<const HeldDir> keep;
    };
    std::vector<Hidden> hidden_;
    std::string hidden_error_;  // a hidden folder that cannot be held: nothing starts
    // Every folder above a hidden one, a folder before those inside it: each
    // a mount point inside, which no process there can rename or replace.
    std::vector<std::string> locks_;
    std::vector<std::string> covered_;  // the read-only form's private folders
    // What stays writable in a command's sandbox, where all else is read-only:
    // the home and the temporary folders, an outer folder before those inside it.
    std::vector<std::string> writable_;
    // Copies taken before the system is made read-only: the writable folders
    // (by writable_'s order) and the devices of the sandbox's own /dev.
    mutable std::vector<int> writable_trees_;
    mutable int device_trees_[kDeviceCount] = {-1, -1, -1, -1, -1, -1};
    // Mounts the sandbox's /dev and masks the kernel's interfaces in /proc and /sys.
    Step make_dev() const noexcept;
    Step mask_kernel() const noexcept;
    // In the child: its loopback up and the tool bridge's listener made, then
    // the parent's word once it has started the sandbox's network.
    Step open_network(int report) const noexcept;
    std::uint16_t bridge_port_ = 0;
    // Its network as the plan decided it (none for the read-only form), its resolver file among it.
    sandbox_network::Plan network_;
    Step place_resolver() const noexcept;
    mutable std::string network_error_;  // the parent's: why the network did not start
    struct Made {
        std::size_t under;
        std::string rel;
    };
    std::vector<Made> make_dirs_;  // below a hidden folder's cover, for the shown ones
    struct Shown {
        std::string path;
        std::size_t under;  // the hidden folder it lies in
        std::string rel;    // its path below that folder, opened with no link followed
        bool writable;
    };
    std::vector<Shown> shown_;  // a folder before those inside it
    mutable std::vector<int> trees_;  // filled in the child only
    mutable std::vector<int> held_fds_;  // each hidden folder as the child opened it
    mutable std::vector<int> covers_;    // each hidden folder's cover
    mutable int which_ = -1;
    std::vector<sock_filter> filter_;
    int init_ = -1;  // the init's file, opened once per process
    std::string init_error_;
    mutable int go_[2] = {-1, -1};    // the parent's word to exec, read in the child
    mutable int status_[2] = {-1, -1};  // the init's word of how the command ended
    std::string uid_map_;
    std::string gid_map_;
    // Memory the child shares with the parent: the folder a failure met (its
    // text), and room to read the mount table in without allocating.
    char* shared_ = nullptr;
    static constexpr std::size_t kPathRoom = 4096;  // the note, and each path the child builds
    static constexpr std::size_t kSharedSize = std::size_t{8} << 20;
};

}  // namespace velmora
