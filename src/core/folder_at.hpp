// Folders reached one name at a time, each looked up in the descriptor of the
// folder before it: a link swapped in above a step taken cannot move the
// steps after it, and a missing folder is made only where it was judged.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace velmora::folder_at {

// Asked before the folder `name` is made in the folder `parent` (a
// descriptor); it refuses by throwing.
using Judge = std::function<void(int parent, const std::string& name)>;

// The folder `path` opened O_PATH (links followed, as a plain open follows
// them; a relative path from the working folder). With `make`, each missing
// folder is made (0777 less the umask) once `judge` accepted it. -errno on a
// failure of the system; what `judge` throws goes through, nothing left open.
int open(const std::filesystem::path& path, bool make, const Judge& judge = {});

// The folder `path` below the folder `base`, opened O_PATH: `base` by its
// name, every name below it with no link followed (ELOOP at a link), so a
// link planted in a folder a sandbox can write leads nowhere outside it.
// With `make`, each missing folder is made. -errno on a failure; -EXDEV when
// `path` does not lie below `base`.
int open_below(const std::filesystem::path& base, const std::filesystem::path& path, bool make);

// The entry `name` of the folder `dir` opened with `flags` (and `mode` when
// created), the name itself no link. -errno on a failure.
int open_in_below(int dir, const std::string& name, int flags, mode_t mode = 0);

}  // namespace velmora::folder_at
