// Letting go of the program's resident code pages: the pages leave the
// process, and its state and code are the same after.
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/program_pages.hpp"

namespace velmora {
namespace program_pages_test {

// Resident and anonymous KiB of the test program's own mappings, by access.
struct Mapped {
    long code_rss = 0;         // r-xp
    long writable_anon = 0;    // rw-p
    long relocated_anon = 0;   // r--p pages written by the loader
};

Mapped mapped() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::ifstream in("/proc/self/smaps");
    Mapped out;
    std::string line, perms, name;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string offset, dev, inode;
            words >> perms >> offset >> dev >> inode;
            name.clear();
            words >> name;
            continue;
        }
        if (name != self) continue;
        long kib = 0;
        words >> kib;
        if (first == "Rss:" && perms == "r-xp") out.code_rss += kib;
        if (first == "Anonymous:" && perms == "rw-p") out.writable_anon += kib;
        if (first == "Anonymous:" && perms == "r--p") out.relocated_anon += kib;
    }
    return out;
}

// State of each kind the program's file holds: written data, a read-only
// table, and a call through a table of the loader's relocated pointers.
int written = 1;
constexpr auto kTable = [] {
    std::array<unsigned, 4096> t{};
    for (unsigned i = 0; i < t.size(); ++i) t[i] = i * 2654435761u;
    return t;
}();
struct Shape {
    virtual ~Shape() = default;
    virtual int sides() const = 0;
};
struct Square : Shape {
    int sides() const override { return 4; }
};

TEST(ProgramPages, the_code_pages_leave_the_process_and_its_state_and_calls_stay_as_they_were) {
    written = 42;
    std::unique_ptr<Shape> shape = std::make_unique<Square>();
    unsigned sum_before = 0;
    for (unsigned v : kTable) sum_before += v;
    const auto before = mapped();
    ASSERT_GT(before.code_rss, 64) << "the test program's code is not resident: nothing to let go";

    EXPECT_GT(program_pages::release(), 0u);

    const auto after = mapped();
    // Only what ran since the release came back (each touch maps a few pages around it).
    EXPECT_LT(after.code_rss, before.code_rss / 2) << before.code_rss << " KiB before, " << after.code_rss << " after";
    EXPECT_EQ(after.writable_anon, before.writable_anon);
    EXPECT_EQ(after.relocated_anon, before.relocated_anon);
    EXPECT_EQ(written, 42);
    EXPECT_EQ(shape->sides(), 4);
    unsigned sum_after = 0;
    for (unsigned v : kTable) sum_after += *static_cast<const volatile unsigned*>(&v);
    EXPECT_EQ(sum_after, sum_before);
}

TEST(ProgramPages, a_traced_process_keeps_its_pages) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent becomes the tracer; the child runs on as long as no signal comes.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        ::_exit(program_pages::release() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the traced child let its pages go; 2: no tracing";
}

}  // namespace program_pages_test
}  // namespace velmora
