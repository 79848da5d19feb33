/*
 * Turns the rows of kRules into a seccomp filter, a list of classic BPF instructions. The list
 * holds a check of the architecture, a block of tests for each row taken, and two shared answers
 * at the end, allow and deny. The blocks jump forward to those answers, whose places are unknown
 * while rows are still being added, so the jumps are noted as holes and aimed last.
 */
#include "sandbox/sandbox_filter.hpp"

#include <linux/audit.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace velmora::sandbox_filter {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_RISCV64;
#else
#error "the assistant's system call filter knows no native architecture here"
#endif

}  // namespace

std::vector<sock_filter> program(bool unix_rule) {
    constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EPERM;
    constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
    constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args[0]);  // the low half, little-endian
    constexpr std::uint32_t kArg1 = offsetof(seccomp_data, args[1]);
    // The architecture is tested first because a call's number has meaning only within one; x32
    // calls report the x86-64 architecture too and are told apart by a bit in the number. Each
    // row's block then expects the call's number in the accumulator.
    std::vector<sock_filter> p = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
#if defined(__x86_64__)
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
#endif
    };
    // Jumps to the end's answers, aimed once the program's length is known:
    // where each is and whether it is taken when the value differs.
    struct Hole {
        std::size_t at;
        bool unequal;
    };
    std::vector<Hole> to_deny, to_allow;
    // The index is noted before the push, so it is the jump's own. An offset of 0 means the next
    // instruction: the outcome that is not aimed later falls through.
    auto jump = [&](std::vector<Hole>& to, std::uint32_t k, bool equal) {
        to.push_back({p.size(), !equal});
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, 0, 0));
    };
    for (const auto& rule : kRules) {
        if (rule.unix_rule && !unix_rule) continue;
        if (rule.requests[0] != 0) {
            // Another request, or another call, goes on to the next row.
            const std::size_t skip = p.size();
            p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0, 0));
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1));  // the kernel reads the request as 32 bits
            for (const unsigned request : rule.requests) {
                if (request != 0) jump(to_deny, request, true);
            }
            // Offsets count from the instruction after the jump: with one request the block is
            // test, load, test, so jf is 2 and lands on the reload below. A call whose request
            // matches nothing arrives there too.
            p[skip].jf = static_cast<std::uint8_t>(p.size() - skip - 1);
            p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
            continue;
        }
        if (rule.family < 0) {
            jump(to_deny, static_cast<std::uint32_t>(rule.nr), true);
            continue;
        }
        // Another call goes on to the next row, with the call's number loaded again.
        const std::size_t skip = p.size();
        p.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0, 0));
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg0));
        // Another family is allowed at once, so no later row for the same call is consulted.
        jump(to_allow, static_cast<std::uint32_t>(rule.family), false);
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArg1));
        p.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf));  // the type, without SOCK_NONBLOCK and SOCK_CLOEXEC
        for (const int type : rule.allowed) {
            if (type != 0) jump(to_allow, static_cast<std::uint32_t>(type), true);
        }
        to_deny.push_back({p.size(), false});
        p.push_back(BPF_STMT(BPF_JMP | BPF_JA, 0));
        p[skip].jf = static_cast<std::uint8_t>(p.size() - skip - 1);
        p.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr));
    }
    const std::size_t allow = p.size();
    // A call that no row decided falls through to here, so this answer must directly follow the
    // last block.
    p.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const std::size_t deny = p.size();
    p.push_back(BPF_STMT(BPF_RET | BPF_K, kDeny));
    auto aim = [&](const std::vector<Hole>& from, std::size_t to) {
        for (const auto& [at, unequal] : from) {
            auto& j = p[at];
            // A conditional jump's offsets are 8 bits wide, so its answer must lie within 255
            // instructions; every row added lengthens the way from the earlier ones.
            const auto offset = static_cast<std::uint8_t>(to - at - 1);
            if (BPF_OP(j.code) == BPF_JA) j.k = offset;
            else if (unequal) j.jf = offset;
            else j.jt = offset;
        }
    };
    aim(to_deny, deny);
    aim(to_allow, allow);
    return p;
}

}  // namespace velmora::sandbox_filter
