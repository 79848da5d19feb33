// Folders reached one name at a time, each looked up in the descriptor of the
// folder before it: a link swapped in above a step taken cannot move the
// steps after it, and a missing folder is made only where it was judged.
#pragma once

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

}  // namespace velmora::folder_at
