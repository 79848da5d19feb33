// A folder of the program's own, held by a descriptor from the moment it was
// made or found and known by device and inode: where it is now is the
// kernel's name of that descriptor, whatever was renamed on the way, and the
// program reaches it through the descriptor when its path no longer does.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class HeldDir {
public:
    // `dir` opened (links followed, as the name was given) and held. Throws
    // Error "{dir}: {system's text}".
    static std::shared_ptr<const HeldDir> open(const std::filesystem::path& dir);
    ~HeldDir();
    HeldDir(const HeldDir&) = delete;
    HeldDir& operator=(const HeldDir&) = delete;

    int fd() const { return fd_; }
    dev_t dev() const { return dev_; }
    ino_t ino() const { return ino_; }
    // The kernel's name of it when it was held: no link on the way.
    const std::filesystem::path& path() const { return path_; }
    // The kernel's name of it now; none once it was removed.
    std::optional<std::filesystem::path> now() const;
    // Whether `path()` still names it: its name now is that one, and that
    // name opens this very folder.
    bool in_place() const;
    // The folder reached through the descriptor ("/proc/<pid>/fd/<n>"), for
    // this process and the helpers it starts outside a sandbox.
    std::filesystem::path through() const;

private:
    HeldDir(int fd, dev_t dev, ino_t ino, std::filesystem::path path)
        : fd_(fd), dev_(dev), ino_(ino), path_(std::move(path)) {}
    int fd_;
    dev_t dev_;
    ino_t ino_;
    std::filesystem::path path_;
};

}  // namespace velmora
