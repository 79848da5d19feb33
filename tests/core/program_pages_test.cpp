// Letting go of resident pages of the program's code: the pages leave the
// process, its state and code are the same after, and a range that is not
// code of the program's file, or a traced process, lets nothing go.
#include <gtest/gtest.h>

#include <link.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/program_pages.hpp"
#include "support/own_mappings.hpp"

// tests/support/present_pages.c
extern "C" int velmora_present_around(std::size_t (*release)(std::uintptr_t, std::uintptr_t), std::uintptr_t begin,
                                      std::uintptr_t end, std::size_t counts[2], std::size_t* released);

namespace velmora {
namespace program_pages_test {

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

// The test program's first segment mapped with `flags`, as [begin, end).
std::pair<std::uintptr_t, std::uintptr_t> segment(unsigned flags) {
    std::pair<std::uintptr_t, std::uintptr_t> out{0, 0};
    struct Want {
        unsigned flags;
        std::pair<std::uintptr_t, std::uintptr_t>* out;
    } want{flags, &out};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& w = *static_cast<Want*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD && ph.p_flags == w.flags && w.out->first == 0)
                    *w.out = {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz};
            }
            return 1;
        },
        &want);
    return out;
}

TEST(ProgramPages, only_the_programs_code_leaves_and_its_state_and_calls_stay_as_they_were) {
    const auto code = segment(PF_R | PF_X);
    const auto data = segment(PF_R | PF_W);
    ASSERT_NE(code.first, 0u);
    ASSERT_NE(data.first, 0u);
    const auto heap = std::make_unique<std::array<char, 1 << 16>>();
    const auto heap_at = reinterpret_cast<std::uintptr_t>(heap->data());
    struct Case {
        const char* what;
        std::uintptr_t begin, end;
        bool lets_go;
    };
    for (const auto& c : std::vector<Case>{
             {"the program's code", code.first, code.second, true},
             {"its writable data", data.first, data.second, false},
             {"code and the data after it", code.first, data.second, false},
             {"the heap", heap_at, heap_at + heap->size(), false},
             {"less than a page", code.first + 1, code.first + 2, false},
         }) {
        SCOPED_TRACE(c.what);
        written = 42;
        std::unique_ptr<Shape> shape = std::make_unique<Square>();
        unsigned sum_before = 0;
        for (unsigned v : kTable) sum_before += v;
        const auto before = test::own_mappings();
        ASSERT_GT(before.code_kib, 64) << "the test program's code is not resident: nothing to let go";

        // The range's mapped pages are counted right after the release, before
        // any code of this program runs again and maps some back.
        std::size_t pages[2] = {0, 0}, released = 0;
        ASSERT_EQ(velmora_present_around(program_pages::release_code, c.begin, c.end, pages, &released), 0);
        EXPECT_EQ(released > 0, c.lets_go);
        if (c.lets_go) {
            EXPECT_GT(pages[0], 16u);
            EXPECT_EQ(pages[1], 0u) << "of " << pages[0] << " pages";
        } else {
            EXPECT_EQ(pages[1], pages[0]);
        }

        const auto after = test::own_mappings();
        EXPECT_EQ(after.writable_anon_kib, before.writable_anon_kib);
        EXPECT_EQ(after.relocated_anon_kib, before.relocated_anon_kib);
        EXPECT_EQ(written, 42);
        EXPECT_EQ(shape->sides(), 4);
        unsigned sum_after = 0;
        for (unsigned v : kTable) sum_after += *static_cast<const volatile unsigned*>(&v);
        EXPECT_EQ(sum_after, sum_before);
    }
}

TEST(ProgramPages, a_traced_process_keeps_its_pages) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent becomes the tracer; the child runs on as long as no signal comes.
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(2);
        const auto code = segment(PF_R | PF_X);
        ::_exit(program_pages::release_code(code.first, code.second) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the traced child let its pages go; 2: no tracing";
}

}  // namespace program_pages_test
}  // namespace velmora
