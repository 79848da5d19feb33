// Whether the assistant's commands run in their sandboxes, decided by a probe sandbox once.
#include "sandbox/sandbox.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include <spdlog/spdlog.h>


namespace velmora {

namespace {

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
}

// Whether the kernel allows no user namespace at all (the limit set to 0),
// where ENOSPC otherwise means the count is used up for now.
bool namespaces_switched_off() {
    std::ifstream in("/proc/sys/user/max_user_namespaces");
    long limit = -1;
    return (in >> limit) && limit == 0;
}

// The probe: a sandbox hiding the data directory and showing nothing, so no
// folder a sandbox can write takes part. Only a failure that the table of
// steps counts as the kernel's refusal decides that commands run unhidden;
// any other leaves the question open, for the next command to ask again.
SandboxState probe_sandbox() {
    SandboxState state;
    auto undecided = [&](std::string reason) {
        state.failed = true;
        state.reason = std::move(reason);
        spdlog::error("[shell] 助手沙箱无法建立, 助手启动的命令将不会运行 error={}", state.reason);
        return state;
    };
    std::optional<SandboxEntry> entry;
    try {
        entry.emplace(assistant_sandbox(SandboxKind::Command));
    } catch (const std::exception& e) {
        return undecided(e.what());
    }
    std::optional<SandboxEntry::Report> failed;
    try {
        auto started = entry->start(
            [&](int report) {
                const auto step = entry->enter(report);
                if (step != SandboxEntry::kNone) {
                    const SandboxEntry::Report r{step, errno, entry->which()};
                    (void)!::write(report, &r, sizeof r);
                }
                ::_exit(step == SandboxEntry::kNone ? 0 : 127);
            });
        int status = 0;
        while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
        }
        close_all({started.pidfd, started.status_fd});
        failed = started.failure;
    } catch (const SandboxUnavailable& e) {
        if (e.clone_errno == 0) return undecided(e.what());
        failed = SandboxEntry::Report{SandboxEntry::kNamespaces, e.clone_errno};
    }
    if (!failed) {
        spdlog::info("[shell] 助手启动的进程在沙箱中运行");
        return state;
    }
    const std::string reason = entry->failure(*failed);
    if (!sandbox_refusal(failed->step, failed->err, namespaces_switched_off())) return undecided(reason);
    state.refused = true;
    state.reason = reason;
    spdlog::warn("[shell] 内核拒绝命名空间, 数据目录未对助手启动的进程隐藏 error={}", state.reason);
    return state;
}

}  // namespace

SandboxState sandbox_state() {
    // Decided once: made, or refused by the kernel. Any other failure is the
    // asking command's, and the next one probes again.
    static std::mutex mu;
    static std::optional<SandboxState> decided;
    std::lock_guard lock(mu);
    if (decided) return *decided;
    auto state = probe_sandbox();
    if (!state.failed) decided = state;
    return state;
}

}  // namespace velmora
