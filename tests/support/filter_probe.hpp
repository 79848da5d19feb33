// Each row of the sandbox's system call filter table tried against the
// kernel from inside a sandbox, by a python program: a line per try,
// "<call> <type>=refused" where it answered EPERM, "=passed" where it did not.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "sandbox/sandbox_filter.hpp"

namespace velmora::test {

// The socket types a row with a family is tried with.
inline constexpr int kProbedTypes[] = {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET, SOCK_RAW};

inline std::string filter_probe_python() {
    std::string tries;
    for (const auto& rule : sandbox_filter::kRules) {
        if (rule.requests[0] != 0) {
            // On no descriptor: the kernel answers EBADF where the filter lets the call through.
            for (const unsigned request : rule.requests) {
                if (request != 0) tries += fmt::format("t('{}', {}, -1, {})\n", rule.call, rule.nr, request);
            }
            continue;
        }
        if (rule.family < 0) {
            tries += fmt::format("t('{}', {}, 0, 0)\n", rule.call, rule.nr);
            continue;
        }
        for (const int type : kProbedTypes) tries += fmt::format("t('{}', {}, {}, {})\n", rule.call, rule.nr, rule.family, type);
    }
    return "import ctypes, errno\n"
           "libc = ctypes.CDLL(None, use_errno=True)\n"
           "def t(call, nr, a0, a1):\n"
           "    r = libc.syscall(nr, a0, a1, 0, ctypes.create_string_buffer(256))\n"
           "    no = r < 0 and ctypes.get_errno() == errno.EPERM\n"
           "    print('%s %d=%s' % (call, a1, 'refused' if no else 'passed'))\n" +
           tries;
}

// The lines the probe prints in a sandbox that keeps Unix sockets, or not.
inline std::vector<std::string> filter_probe_lines(bool keeps_unix) {
    std::vector<std::string> lines;
    for (const auto& rule : sandbox_filter::kRules) {
        const bool applies = !(rule.unix_rule && keeps_unix);
        if (rule.requests[0] != 0) {
            for (const unsigned request : rule.requests) {
                if (request != 0) lines.push_back(fmt::format("{} {}={}\n", rule.call, request, applies ? "refused" : "passed"));
            }
            continue;
        }
        if (rule.family < 0) {
            lines.push_back(fmt::format("{} 0={}\n", rule.call, applies ? "refused" : "passed"));
            continue;
        }
        for (const int type : kProbedTypes) {
            bool allowed = false;
            for (const int a : rule.allowed) allowed = allowed || (a != 0 && a == type);
            lines.push_back(fmt::format("{} {}={}\n", rule.call, type, applies && !allowed ? "refused" : "passed"));
        }
    }
    return lines;
}

}  // namespace velmora::test
