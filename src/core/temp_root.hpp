// The program's own temporary folder: remote files open for editing and drag
// transfers pass through it. It is `temp` inside the data directory, so that
// every sandbox's cover of the data directory hides it, also when it is made
// again; `velmora-<uid>` under the system's where no data directory is in use
// (a part tried alone). It is held by its descriptor.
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
// Whether it lies inside the data directory (one is in use).
bool in_data_dir();

}  // namespace velmora::temp_root
