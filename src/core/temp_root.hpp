// The program's own temporary folder, `velmora-<uid>` under the system's:
// remote files open for editing and drag transfers pass through it. It is
// held by its descriptor, as the data directory is, so that every sandbox
// covers it.
#pragma once

#include <filesystem>
#include <memory>

namespace velmora {
class HeldDir;
}

namespace velmora::temp_root {

// Its path, made (0700) when missing; the folder there held from then on, a
// new one held when the one at the path is another. Throws Error "unsafe temp
// dir: {path}" when it is not a folder of this user's alone, or a link.
std::filesystem::path path();
// The folder `path` gives, held.
std::shared_ptr<const HeldDir> held();

}  // namespace velmora::temp_root
