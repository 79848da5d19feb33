// The resident pages of the program's own file.
#pragma once

#include <cstddef>

namespace velmora::program_pages {

// Lets go of the pages of the program's code and read-only data that are
// resident now, keeping them in the page cache: what start-up alone ran is
// then no longer counted to the process, and what runs later comes back on
// its first touch, without a read. The writable and relocated parts, which
// hold the process's own state, are left alone, and so is a traced process,
// whose debugger may have written into its code. The bytes of the ranges
// let go.
std::size_t release() noexcept;

}  // namespace velmora::program_pages
