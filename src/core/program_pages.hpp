// The resident pages of the program's own code.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::program_pages {

// Lets go of the resident pages of the code that only start-up runs, keeping
// them in the page cache: they are then no longer counted to the process,
// and a later call of such code maps its page again without a read. The
// link places that code between two markers, after the code idle and a
// request run as well (src/app/startup.order); without them in order,
// nothing is let go. The bytes of the range let go.
std::size_t release_startup_code() noexcept;

// Lets go of the resident pages inside [begin, end), rounded inward to whole
// pages, when the range lies in a segment of the program's file mapped
// without write access, whose pages still equal the file; else, or in a
// traced process (its debugger may have written into its code), nothing.
// The bytes of the range let go.
std::size_t release_code(std::uintptr_t begin, std::uintptr_t end) noexcept;

}  // namespace velmora::program_pages
