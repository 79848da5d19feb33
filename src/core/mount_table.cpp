/*
 * Walks mount table text with one cursor that the field helpers advance in place, copying into
 * buffers the caller owns. The reader takes fields in file order and then skips the rest of the
 * line, so even a failed line leaves the cursor at the following one. The layer check splits the
 * option text stored by that reader and relies on the path test for whole-component matches.
 */
#include "core/mount_table.hpp"

#include <cerrno>
#include <cstdlib>

namespace velmora::mount_table {

bool path_within(const char* path, const char* dir) noexcept {
    // Root needs its own case: with n = 1, "/a" has 'a' at path[1], neither an end nor a slash.
    if (dir[0] == '/' && dir[1] == 0) return true;
    const std::size_t n = std::strlen(dir);
    // The check on path[n] keeps "/a/bc" out of "/a/b"; it is reached only when the first n bytes
    // match, so path[n] exists.
    return std::strncmp(path, dir, n) == 0 && (path[n] == 0 || path[n] == '/');
}

namespace {

// Moves past the space-ended field at `at`; whether it was `word`.
bool skip_field(const char*& at, const char* end, const char* word) {
    const char* from = at;
    while (at < end && *at != ' ' && *at != '\n') ++at;
    const bool same = static_cast<std::size_t>(at - from) == std::strlen(word) && std::strncmp(from, word, at - from) == 0;
    if (at < end && *at == ' ') ++at;
    return same;
}

// The next space-ended field at `at` into `out` (room for `cap`), the
// kernel's octal escapes decoded; false when missing or too long.
bool field(const char*& at, const char* end, char* out, std::size_t cap) {
    std::size_t n = 0;
    while (at < end && *at != ' ' && *at != '\n') {
        char c = *at++;
        if (c == '\\' && end - at >= 3) {
            // The digits 040 give 4 << 3 = 32, a space, which could not stand raw inside a
            // space-ended field.
            c = static_cast<char>(((at[0] - '0') << 6) | ((at[1] - '0') << 3) | (at[2] - '0'));
            at += 3;
        }
        // Keeps a byte for the terminator: a cap of 24 takes at most 23 characters.
        if (n + 1 >= cap) return false;
        out[n++] = c;
    }
    out[n] = 0;
    if (at < end && *at == ' ') ++at;
    return n > 0;
}

}  // namespace

int next(const char*& at, const char* end, Line& m, std::size_t cap) noexcept {
    if (at >= end) return 0;
    char id[24], parent[24];
    const bool ok = field(at, end, id, sizeof id) && field(at, end, parent, sizeof parent) &&
                    field(at, end, m.dev, sizeof m.dev) && field(at, end, m.root, cap) && field(at, end, m.point, cap);
    if (ok && m.options) {
        // The mount's options and optional fields up to "-", then the type, the source and the filesystem's options.
        m.type[0] = m.options[0] = 0;
        bool dash = false;
        while (!dash && at < end && *at != '\n') dash = skip_field(at, end, "-");
        m.options_cut = false;
        if (dash && field(at, end, m.type, sizeof m.type)) {
            skip_field(at, end, "");
            const char* from = at;
            // An empty field also returns false but leaves the cursor where it was, so only
            // movement means the options were too long.
            m.options_cut = !field(at, end, m.options, cap) && at > from;
        }
    }
    // Also consumes the newline, at which the field helpers stop.
    while (at < end && *at++ != '\n') {
    }
    if (!ok) {
        errno = ENAMETOOLONG;
        return -1;
    }
    m.id = std::strtoull(id, nullptr, 10);
    return 1;
}

bool layers_hold(const char* options, const char* path) noexcept {
    for (const char* at = options; *at;) {
        const char* comma = std::strchr(at, ',');
        const std::size_t n = comma ? static_cast<std::size_t>(comma - at) : std::strlen(at);
        const char* value = static_cast<const char*>(std::memchr(at, '=', n));
        if (value && n < 4096) {
            ++value;
            for (const char* layer = value; layer < at + n;) {
                const char* colon = static_cast<const char*>(std::memchr(layer, ':', static_cast<std::size_t>(at + n - layer)));
                const std::size_t len = colon ? static_cast<std::size_t>(colon - layer) : static_cast<std::size_t>(at + n - layer);
                char dir[4096];
                // The option's key is not looked at; only absolute pieces of its value count as
                // layers.
                if (len > 0 && len < sizeof dir && layer[0] == '/') {
                    std::memcpy(dir, layer, len);
                    dir[len] = 0;
                    // Both directions count: for path "/a/b", layer "/a" holds it and layer
                    // "/a/b/c" lies inside it.
                    if (path_within(path, dir) || path_within(dir, path)) return true;
                }
                layer += len + 1;
            }
        }
        at += n + (comma ? 1 : 0);
    }
    return false;
}

}  // namespace velmora::mount_table
