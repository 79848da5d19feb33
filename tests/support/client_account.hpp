// The account the process tests' clients connect as: the program serves only
// its own user's connections, so a test that runs it as another account has
// its clients connect as that one too.
#pragma once

#include <grp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <optional>
#include <utility>

namespace velmora::test {

struct ClientAccount {
    uid_t uid;
    gid_t gid;
};
// This process's own account unless a test sets another.
inline std::optional<ClientAccount>& client_account() {
    static std::optional<ClientAccount> account;
    return account;
}

// A socket belongs to the file-system user of the thread that makes it: this
// thread's is the client account's while `make` runs.
template <class Make>
void as_client_account(Make&& make) {
    const auto& account = client_account();
    if (!account) {
        make();
        return;
    }
    const auto before = static_cast<uid_t>(::syscall(SYS_setfsuid, account->uid));
    struct Back {
        uid_t uid;
        ~Back() { ::syscall(SYS_setfsuid, uid); }
    } back{before};
    make();
}

// In a forked child before it executes its client: the client account's
// ids, with no group of this process's. False where they cannot be taken.
inline bool become_client_account() {
    const auto& account = client_account();
    if (!account) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(account->gid) == 0 && ::setuid(account->uid) == 0;
}

}  // namespace velmora::test
