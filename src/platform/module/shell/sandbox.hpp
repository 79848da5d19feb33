// The confined start of a command: new user and mount namespaces, chosen
// folders covered by an empty tmpfs. The read-only form also makes every
// mount read-only, gives private empty temporary folders, brings no network
// interface up and sets no new privileges; the hiding form changes nothing
// but the covered folders, so the assistant's commands keep the network, the
// tool bridge and the rest of the file system.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora {

// The kernel refused a namespace or mount the sandbox needs; nothing ran.
class SandboxUnavailable : public Error {
public:
    using Error::Error;
};

struct SandboxSpec {
    // Absolute folders the command must not see (the data directory).
    std::vector<std::string> hidden;
    // Existing folders inside a hidden one that stay as they are: where a
    // script's runtime and its own files live.
    std::vector<std::string> shown;
    bool read_only = true;
};

// The folders that start empty and writable in every read-only sandbox, gone with it.
const std::vector<std::string>& sandbox_private_dirs();

// The data directory hidden, `shown` left visible; no folder hidden when the
// data directory cannot be determined.
SandboxSpec assistant_sandbox(bool read_only, std::vector<std::string> shown = {});

// Logs, once per start, that the assistant's commands see the data directory
// because the kernel refused the namespaces.
void note_not_hidden(const SandboxUnavailable& refusal);

// What a forked child does to enter the sandbox, prepared before the fork:
// after it only system calls on this data are made.
class SandboxEntry {
public:
    enum Step : int { kNone = 0, kNamespaces, kIdMaps, kReadOnly, kTmpfs, kShown, kNoNewPrivs, kWorkDir, kExec };
    // Where a child stopped, reported through a pipe before exec.
    struct Report {
        int step = kNone;
        int err = 0;
    };

    explicit SandboxEntry(const SandboxSpec& spec);
    SandboxEntry(const SandboxEntry&) = delete;
    SandboxEntry& operator=(const SandboxEntry&) = delete;

    // In the child: kNone once inside (in the folder the parent was in when
    // no working directory is set later), else the failed step with errno set.
    Step enter() const noexcept;
    // Whether the step failed is the kernel's refusal of the sandbox.
    static bool refused(int step) { return step >= kNamespaces && step <= kNoNewPrivs; }
    static const char* step_text(int step);
    // The reason a working directory that exists out here cannot be entered
    // inside: it lies in a covered folder. Nothing for any other failure.
    std::optional<std::string> hidden_work_dir(const std::string& dir) const;

private:
    bool read_only_;
    std::string here_;
    std::vector<std::string> hidden_;
    std::vector<std::string> covered_;
    std::vector<std::string> make_dirs_;
    std::vector<std::string> shown_;
    mutable std::vector<int> trees_;  // filled in the child only
    std::string uid_map_;
    std::string gid_map_;
};

}  // namespace velmora
