// Lines of /proc/self/mountinfo read without allocating (the sandbox's first
// process reads them between clone and exec), and the rule that says which
// mounts may show a second view of a folder: the sandbox covers those, the
// program's own file tools refuse what lies on them.
#pragma once

#include <cstddef>
#include <cstring>

namespace velmora::mount_table {

// `path` is `dir` or lies below it (both absolute and normal).
bool path_within(const char* path, const char* dir) noexcept;

// A line of the mount table: its id, its device, and its root in the
// filesystem and mount point, decoded into the room each points to.
struct Line {
    unsigned long long id = 0;
    char dev[32] = {};
    char* root;
    char* point;
    // Read only where `options` has room: the filesystem's type and its own
    // options, `options_cut` when they did not fit.
    char type[32] = {};
    char* options = nullptr;
    bool options_cut = false;
};

// Reads the line at `at` into `m` (room for `cap` in each field) and moves
// past it: 1, 0 at the end, or -1 with errno set to ENAMETOOLONG for a line
// that does not fit.
int next(const char*& at, const char* end, Line& m, std::size_t cap) noexcept;

// Whether an overlay's options name a layer that holds `path` or lies inside it.
bool layers_hold(const char* options, const char* path) noexcept;

// Whether the mount `m` (read with its type and options) may show a second
// view of one of `folders` (`path(f)` the absolute name of each): a FUSE
// filesystem may show any folder, an overlay what its layers hold; one whose
// options did not fit is taken to hold them.
template <class Folders, class Path>
bool may_show_second_view(const Line& m, const Folders& folders, Path path) noexcept {
    if (std::strcmp(m.type, "fuse") == 0 || std::strcmp(m.type, "fuseblk") == 0 || std::strncmp(m.type, "fuse.", 5) == 0) {
        return true;
    }
    if (std::strcmp(m.type, "overlay") != 0) return false;
    if (m.options_cut) return true;
    for (const auto& f : folders) {
        if (layers_hold(m.options, path(f))) return true;
    }
    return false;
}

}  // namespace velmora::mount_table
