// The program's own temporary folder: remote files open for editing and drag
// transfers pass through it. It is `temp` inside the data directory, so that
// every sandbox's cover of the data directory hides it, also when it is made
// again; `velmora-<uid>` under the system's where no data directory is in use
// (a part tried alone). It is held by its descriptor.
#pragma once

#include <sys/types.h>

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
// Whether the folder of what `fd` is open on (itself for a folder, else the
// folder of its kernel name) is the folder `dev`/`ino` or lies below it, by
// the folders above it.
bool lies_in(int fd, dev_t dev, ino_t ino);
// Records the file open on `fd` as one the program made there, when it lies
// there now (by the folders above its name): the program knows the files of
// the folder by identity (device, inode, birth), whatever names they get.
void made(int fd);
// Whether the file `name` in the folder `dir` (not followed; `dir` itself
// when `name` is empty) is one the program recorded so.
bool holds(int dir, const char* name);

}  // namespace velmora::temp_root
